// Server layer of the "program" service: attaches "program", answers
// MSG_FUNC through its PProgram and leaves everything else to SServer.
#pragma once

#include <msgkit/ipc.h>

#include <msgkit/server/SServer.h>

class SProgram : public SServer {
public:
    SProgram() = default;
    ~SProgram() override = default;

    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override;
    void Completing() override;
    void ChannelDepended(int coid) override;
    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                   ipc::_msg_info* info) override;
    void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) override;
};
