// kit-procedural-busy-server: the procedural generic server with the
// requests of busy_protocol.h.
#include <stdio.h>
#include <string.h>

#include <msgkit/server/procedural_main.h>
#include <msgkit/server/server_ser.h>

#include "busy_protocol.h"

namespace {

// Flushes each line because stdout is fully buffered when it is not a terminal, and tests read the
// output while the server is still running.
void Say(const char* line) {
    puts(line);
    fflush(stdout);
}

void BusyInitialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) {
    se_Initialization(argc, argv, path, flags, r_size, p_size);
    *path = kBusyName;
}

int BusyProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
    msg_busy_t request;
    memcpy(&request, msg, sizeof request);
    // The sender stays blocked after this; the line tells a test that its message has arrived.
    if (request.type == MSG_HOLD) {
        Say("held");
        return STATUS_NO_REPLY;
    }
    if (request.type != MSG_BUSY) return se_ProcessMsg(rcvid, msg, reply, reply_len, info);
    // Printed before blocking, so a reader knows the handler has begun.
    Say("busy");
    BlockFor(request.value);
    *reply_len = 0;
    return STATUS_OK;
}

// The line appears only after the generic handling has returned, so seeing "pulse -32" means the
// unblock pulse has been dealt with.
void BusyProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) {
    const int code = pulse->code;
    se_ProcessPulse(pulse, info);
    char line[32];
    snprintf(line, sizeof line, "pulse %d", code);
    Say(line);
}

}  // namespace

int main(int argc, char** argv) {
    return RunProceduralServer(
        argc, argv,
        {BusyInitialization, se_Completing, se_ChannelDepended, BusyProcessMsg, BusyProcessPulse});
}
