// What relay.cpp, the gateway's own calls (msgkit/relay.h), and the rest of
// the platform need of each other, so that relay.cpp does not reach back
// up through sources.h.
#pragma once

#include <msgkit/ipc.h>

#include "names.h"
#include "state.h"

namespace ipc::detail {

// The record and the channel behind a claimed entry; the claim is given up
// when they cannot be had (channel.cpp).
name_attach_t* AttachChannel(names::Claim* claim, unsigned extra = 0);

// What the server of a gateway's connection delivered (relay.cpp), for the
// receive scheduler.
void DrainRelayEvents(Channel& ch, int coid, bool hangup);

}  // namespace ipc::detail
