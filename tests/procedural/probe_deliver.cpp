// The procedural generic server with one request of its own, which has the
// generic processing part deliver the registered event: it stands for the
// service code that notifies a registered client.
//
// Request: u16 type PROBE_DELIVER, u16 unused, s32 value.  The reply status
// is DeliverEvent's result.
#include <stdlib.h>
#include <string.h>

#include <msgkit/server/procedural_main.h>
#include <msgkit/server/server_proc.h>
#include <msgkit/server/server_ser.h>

#include "probe_deliver.h"

namespace {

int ProbeProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
    probe_deliver_t request;
    memcpy(&request, msg, sizeof request);
    if (request.type != PROBE_DELIVER) return se_ProcessMsg(rcvid, msg, reply, reply_len, info);
    *reply_len = 0;
    return DeliverEvent(request.value);
}

}  // namespace

int main(int argc, char** argv) {
    return RunProceduralServer(
        argc, argv,
        {se_Initialization, se_Completing, se_ChannelDepended, ProbeProcessMsg, se_ProcessPulse});
}
