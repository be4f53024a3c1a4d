// tool-hang-server: a kit server that attaches "hang" and misbehaves on
// purpose, so that tests see msgkit cope: it never answers type 0x300
// (printing "received 0x300" when one arrives), answers the stop message
// without stopping, and ignores the stop pulse.  Signals end it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <msgkit/server/SServer.h>
#include <msgkit/server/ServerMain.h>
#include <msgkit/server/protocol.h>

namespace {

constexpr msg_type_t MSG_NEVER = 0x300;

class SHang : public SServer {
public:
    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override {
        SServer::Initialization(argc, argv, path, flags, r_size, p_size);
        *path = "hang";
    }

    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                   ipc::_msg_info* info) override {
        msg_header_t header;
        memcpy(&header, msg, sizeof header);
        if (header.type == MSG_NEVER) {
            printf("received 0x300\n");
            fflush(stdout);
            return STATUS_NO_REPLY;  // and never later either
        }
        if (header.type == MSG_COMPLETE) {
            *reply_len = 0;
            return STATUS_OK;  // yet keeps running
        }
        return SServer::ProcessMsg(rcvid, msg, reply, reply_len, info);
    }

    void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) override {
        if (pulse->code != PULSE_COMPLETE) SServer::ProcessPulse(pulse, info);
    }
};

}  // namespace

int main(int argc, char** argv) { return ServerMain<SHang>(argc, argv); }
