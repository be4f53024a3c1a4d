// tool-hang-server: a kit server that attaches "hang" and misbehaves on
// purpose, so that tests see msgkit cope: it never answers type 0x300
// (printing "received 0x300" when one arrives), answers the stop message
// without stopping, and ignores the stop pulse.  Signals end it.
#include "kit_test_server.h"

namespace {

constexpr msg_type_t MSG_NEVER = 0x300;

class SHang : public msgkit::test::KitTestServer {
public:
    SHang() : KitTestServer("hang") {}

    void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) override {
        if (pulse->code != PULSE_COMPLETE) SServer::ProcessPulse(pulse, info);
    }

protected:
    int Serve(msg_type_t type, int, void*, void*, int* reply_len, ipc::_msg_info*) override {
        if (type == MSG_NEVER) {
            Say("received 0x300");
            return STATUS_NO_REPLY;  // and never later either
        }
        if (type == MSG_COMPLETE) {
            *reply_len = 0;
            return STATUS_OK;  // yet keeps running
        }
        return kPassOn;
    }
};

}  // namespace

int main(int argc, char** argv) { return ServerMain<SHang>(argc, argv); }
