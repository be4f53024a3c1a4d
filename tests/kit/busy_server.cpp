// kit-busy-server: the class-based generic server with the requests of
// busy_protocol.h.
#include <stdio.h>
#include <string.h>

#include "busy_protocol.h"
#include "kit_test_server.h"

namespace {

// Serve handles two requests itself: MSG_HOLD gets no reply, so its sender stays blocked, and
// MSG_BUSY blocks the server before answering with an empty reply. Other types go back as kPassOn.
class SBusy : public msgkit::test::KitTestServer {
public:
    SBusy() : KitTestServer(kBusyName) {}

    void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) override {
        const int code = pulse->code;
        SServer::ProcessPulse(pulse, info);
        char line[32];
        snprintf(line, sizeof line, "pulse %d", code);
        Say(line);
    }

protected:
    int Serve(msg_type_t type, int, void* msg, void*, int* reply_len, ipc::_msg_info*) override {
        if (type == MSG_HOLD) {
            Say("held");
            return STATUS_NO_REPLY;
        }
        if (type != MSG_BUSY) return kPassOn;
        msg_busy_t request;
        memcpy(&request, msg, sizeof request);
        // Printed before blocking, so a test that reads this line knows the server has already
        // taken the request.
        Say("busy");
        BlockFor(request.value);
        *reply_len = 0;
        return STATUS_OK;
    }
};

}  // namespace

int main(int argc, char** argv) { return ServerMain<SBusy>(argc, argv); }
