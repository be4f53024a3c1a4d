// The twice service, procedural: its own five callbacks, the generic
// server for the rest.
#include <string.h>

#include <msgkit/server/procedural_main.h>
#include <msgkit/server/server_ser.h>

#include "protocol.h"

namespace {

void tw_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size) {
    // Runs first so that the assignments below replace its name and sizes; the flags stay as it
    // leaves them.
    se_Initialization(argc, argv, path, flags, r_size, p_size);
    *path = kTwiceName;
    *r_size =
        sizeof(twice_msg_t) > GENERIC_RECEIVE_SIZE ? sizeof(twice_msg_t) : GENERIC_RECEIVE_SIZE;
    *p_size = sizeof(int32_t);
}

int tw_ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
    msg_type_t type;
    memcpy(&type, msg, sizeof type);
    // The generic handler's status passes through unchanged, including -1 for a reply sent later.
    if (type != MSG_TWICE) return se_ProcessMsg(rcvid, msg, reply, reply_len, info);
    twice_msg_t m{};
    // Copies no more than arrived; m starts zeroed, so a request holding just the type reads value
    // 0 and is answered with 0.
    memcpy(&m, msg, info->msglen < int(sizeof m) ? info->msglen : sizeof m);
    const int32_t twice = 2 * m.value;
    memcpy(reply, &twice, sizeof twice);
    *reply_len = sizeof twice;
    return STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
    // Start-up and message handling are this service's own, each building on its se_ counterpart.
    return RunProceduralServer(
        argc, argv,
        {tw_Initialization, se_Completing, se_ChannelDepended, tw_ProcessMsg, se_ProcessPulse});
}
