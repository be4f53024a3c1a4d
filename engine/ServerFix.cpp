/*
 * Binds the shared start-up, loop and release of engine_core to the members of one object. Run
 * asks the service for its settings, acquires the resources, hands over the self connection and
 * then loops. Resources are stored through the members' addresses, so ServerFixCompleting can
 * release them even when start-up ends the process halfway.
 */
#include <msgkit/engine/ServerFix.h>

#include <msgkit/engine/engine_core.h>

ServerFix::ServerFix()
    : is_srr_running(true),
      path(nullptr),
      flags(0),
      r_msg(nullptr),
      p_msg(nullptr),
      attach(nullptr),
      coid(-1) {}

void ServerFix::Run(int argc, char** argv) {
    int r_size;
    int p_size;
    int chid;
    Initialization(argc, argv, &path, &flags, &r_size, &p_size);
    Prepare(path, flags, r_size, p_size, &r_msg, &p_msg, &coid, &chid);
    ChannelDepended(coid);
    MainLoop(r_msg, p_msg, chid, r_size);
}

void ServerFix::CompletingEnv() { Completing(); }

void ServerFix::ServerFixCompleting() {
    engine_core::Release(flags, &r_msg, &p_msg, &attach, &coid);
}

void ServerFix::Prepare(const char* path, unsigned flags, int r_size, int p_size, void** r_msg,
                        void** p_msg, int* coid, int* chid) {
    engine_core::Prepare(path, flags, r_size, p_size, r_msg, p_msg, &attach, coid, chid);
}

void ServerFix::MainLoop(void* r_msg, void* p_msg, int chid, int r_size) {
    // The flag goes in by reference, so clearing it in a callback stops the loop before the next
    // receive; the current message can still get its reply.
    engine_core::MainLoop(
        is_srr_running, r_msg, p_msg, chid, r_size,
        [this](int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
            return ProcessMsg(rcvid, msg, reply, reply_len, info);
        },
        [this](ipc::_pulse* pulse, ipc::_msg_info* info) { ProcessPulse(pulse, info); });
}
