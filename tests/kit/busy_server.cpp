// kit-busy-server: the class-based generic server with the requests of
// busy_protocol.h.
#include <stdio.h>
#include <string.h>

#include <msgkit/server/SServer.h>
#include <msgkit/server/ServerMain.h>

#include "busy_protocol.h"

namespace {

class SBusy : public SServer {
public:
    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override {
        // The base runs first, so the name set after it stands whatever default the base put
        // there.
        SServer::Initialization(argc, argv, path, flags, r_size, p_size);
        *path = kBusyName;
    }

    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                   ipc::_msg_info* info) override {
        msg_busy_t request;
        // Copied whole before the type is known; the assertion in busy_protocol.h makes sure this
        // stays within the generic receive buffer.
        memcpy(&request, msg, sizeof request);
        if (request.type == MSG_HOLD) {
            Say("held");
            // The client stays blocked in its send, which lets a test run into its timeout.
            return STATUS_NO_REPLY;
        }
        if (request.type != MSG_BUSY)
            return SServer::ProcessMsg(rcvid, msg, reply, reply_len, info);
        // Printed before blocking, because tests wait for this line to know the server is
        // occupied.
        Say("busy");
        BlockFor(request.value);
        *reply_len = 0;
        return STATUS_OK;
    }

    void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) override {
        // Taken before the base handles the pulse, so the line does not depend on what happens to
        // it there.
        const int code = pulse->code;
        SServer::ProcessPulse(pulse, info);
        char line[32];
        snprintf(line, sizeof line, "pulse %d", code);
        Say(line);
    }

private:
    static void Say(const char* line) {
        puts(line);
        // Output to a pipe is buffered in blocks, so an unflushed line would not reach the waiting
        // test.
        fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) { return ServerMain<SBusy>(argc, argv); }
