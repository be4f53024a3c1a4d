#include <msgkit/engine/server_fix.h>

#include <err.h>

#include <msgkit/engine/engine_core.h>

bool is_srr_running = true;

void (*Initialization)(int, char**, const char**, unsigned*, int*, int*) = nullptr;
void (*Completing)() = nullptr;
void (*ChannelDepended)(int) = nullptr;
int (*ProcessMsg)(int, void*, void*, int*, ipc::_msg_info*) = nullptr;
void (*ProcessPulse)(ipc::_pulse*, ipc::_msg_info*) = nullptr;

namespace {

// Each resource starts empty and is stored the moment it is acquired, so
// ServerFixCompleting releases exactly what exists at any exit.
const char* path = nullptr;
unsigned flags = 0;
void* r_msg = nullptr;
void* p_msg = nullptr;
ipc::name_attach_t* attach = nullptr;
int coid = -1;

void Prepare(const char* path, unsigned flags, int r_size, int p_size, void** r_msg, void** p_msg,
             int* coid, int* chid) {
    engine_core::Prepare(path, flags, r_size, p_size, r_msg, p_msg, &attach, coid, chid);
}

// Calls through the pointers, as they stand at each call.
void MainLoop(void* r_msg, void* p_msg, int chid, int r_size) {
    engine_core::MainLoop(
        is_srr_running, r_msg, p_msg, chid, r_size,
        [](int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
            return ProcessMsg(rcvid, msg, reply, reply_len, info);
        },
        [](ipc::_pulse* pulse, ipc::_msg_info* info) { ProcessPulse(pulse, info); });
}

}  // namespace

void Run(int argc, char** argv) {
    // Checked before anything runs or is acquired, so a half-wired entry
    // leaves nothing behind.
    if (Initialization == nullptr || Completing == nullptr || ChannelDepended == nullptr ||
        ProcessMsg == nullptr || ProcessPulse == nullptr)
        err(1, "Callback is not implemented");

    int r_size;
    int p_size;
    int chid;
    Initialization(argc, argv, &path, &flags, &r_size, &p_size);
    Prepare(path, flags, r_size, p_size, &r_msg, &p_msg, &coid, &chid);
    ChannelDepended(coid);
    MainLoop(r_msg, p_msg, chid, r_size);
}

void ServerFixCompleting() { engine_core::Release(flags, &r_msg, &p_msg, &attach, &coid); }
