// The entry of a procedural server: everything a main() does around the
// procedural engine, once, for every service.
//
//   int main(int argc, char** argv) {
//       return RunProceduralServer(argc, argv, {sa_Initialization, sa_Completing,
//                                               sa_ChannelDepended, sa_ProcessMsg,
//                                               sa_ProcessPulse});
//   }
#pragma once

#include <msgkit/ipc.h>

struct ProceduralCallbacks {
    void (*initialization)(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                           int* p_size);
    void (*completing)();
    void (*channel_depended)(int coid);
    int (*process_msg)(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info);
    void (*process_pulse)(ipc::_pulse* pulse, ipc::_msg_info* info);
};

// Registers the exit hook that runs the Completing callback once at every
// exit, catches signals and defers them to the receive wait, sets the
// engine's five pointers and runs it.  Returns 0 after a stop (main returns
// it).
int RunProceduralServer(int argc, char** argv, const ProceduralCallbacks& callbacks);
