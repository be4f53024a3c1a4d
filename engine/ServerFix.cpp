#include "ServerFix.h"

#include <err.h>
#include <stdlib.h>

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
    // Results are ignored: at exit there is nothing left to do about them.
    // Each member goes back to empty, so a second call releases nothing.
    if (coid != -1) ipc::ConnectDetach(coid);
    coid = -1;
    if (attach != nullptr) ipc::name_detach(attach, flags);
    attach = nullptr;
    if (p_msg != nullptr) free(p_msg);
    p_msg = nullptr;
    if (r_msg != nullptr) free(r_msg);
    r_msg = nullptr;
}

void ServerFix::Prepare(const char* path, unsigned flags, int r_size, int p_size, void** r_msg,
                        void** p_msg, int* coid, int* chid) {
    *r_msg = malloc(r_size);
    if (*r_msg == nullptr) err(1, "Can not allocate memory for a message");
    *p_msg = malloc(p_size);
    if (*p_msg == nullptr) err(1, "Can not allocate memory for a message");
    attach = ipc::name_attach(nullptr, path, flags);
    if (attach == nullptr) err(1, "Can not attach the name '%s'", path);
    *coid = ipc::ConnectAttach(0, 0, attach->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    if (*coid == -1) err(1, "Can not establish a connection to self");
    *chid = attach->chid;
}

void ServerFix::MainLoop(void* r_msg, void* p_msg, int chid, int r_size) {
    ipc::_msg_info info;
    int reply_len;
    while (is_srr_running) {
        int rcvid = ipc::MsgReceive(chid, r_msg, r_size, &info);
        if (rcvid == -1) {
            warn("MsgReceive error");
            continue;
        }
        if (rcvid == 0) {
            ProcessPulse(static_cast<ipc::_pulse*>(r_msg), &info);
            continue;
        }
        int status = ProcessMsg(rcvid, r_msg, p_msg, &reply_len, &info);
        if (status == -1) continue;  // the service replies later by itself
        if (ipc::MsgReply(rcvid, status, p_msg, reply_len) == -1) warn("MsgReply error");
    }
}
