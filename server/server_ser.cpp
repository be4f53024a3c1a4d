/*
 * Adapts the engine's callbacks to the generic protocol: messages and pulses pass through the
 * shared dispatch, whose lambdas hand accepted stops and registrations to the processing part.
 */
#include <msgkit/server/server_ser.h>

#include <msgkit/server/generic_dispatch.h>

bool pp = false;

void se_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size) {
    parms_t parms{};
    OptProc(argc, argv, &parms);
    InitServer();
    pp = true;
    *path = "server";
    *flags = 0;
    *r_size = GENERIC_RECEIVE_SIZE;
    *p_size = 0;  // no generic reply carries data
}

void se_Completing() {
    // Still false when OptProc exits on a bad command line, or already cleared by a service; the
    // engine is released either way.
    if (pp) {
        CloseServer();
        pp = false;
    }
    ServerFixCompleting();
}

void se_ChannelDepended(int) {}

int se_ProcessMsg(int rcvid, void* msg, void*, int* reply_len, ipc::_msg_info* info) {
    return DispatchGenericMsg(
        rcvid, msg, info, reply_len, [] { return Complete(&is_srr_running); },
        [](int sender, ipc::sigevent* event) { return EventForDelivering(sender, event); });
}

void se_ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) {
    DispatchGenericPulse(pulse, info, [] { CompleteByPulse(&is_srr_running); });
}
