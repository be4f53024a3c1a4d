#include <msgkit/server/SServer.h>

#include <msgkit/server/OServer.h>
#include <msgkit/server/generic_dispatch.h>

SServer::SServer() : pp(nullptr) {}

SServer::~SServer() = default;

void SServer::Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                             int* p_size) {
    OServer opt;
    OServer::parms_t parms;
    opt.OptProc(argc, argv, &parms);
    pp = new PServer;
    *path = "server";
    *flags = 0;
    *r_size = GENERIC_RECEIVE_SIZE;
    *p_size = 1;
}

void SServer::Completing() {
    if (pp != nullptr) {
        delete pp;
        pp = nullptr;
    }
    ServerFixCompleting();
}

void SServer::ChannelDepended(int) {}

int SServer::ProcessMsg(int rcvid, void* msg, void*, int* reply_len, ipc::_msg_info* info) {
    // Passing the address of is_srr_running lets a stop request reach the engine's own flag.
    return DispatchGenericMsg(
        rcvid, msg, info, reply_len, [this] { return pp->Complete(&is_srr_running); },
        [this](int sender, ipc::sigevent* event) { return pp->EventForDelivering(sender, event); });
}

void SServer::ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) {
    DispatchGenericPulse(pulse, info, [this] { pp->CompleteByPulse(&is_srr_running); });
}
