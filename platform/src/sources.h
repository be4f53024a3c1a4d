// What a receive serves: the sources of a channel's traffic, each taken one
// step at a time by the receive scheduler (receive.cpp), which alone decides
// which source is served next.  None of these blocks.
#pragma once

#include <stddef.h>

#include <memory>

#include <msgkit/ipc.h>

#include "relay_calls.h"
#include "state.h"

namespace ipc::detail {

// What a step gives besides a receive id (> 0), a pulse (0) or a failure
// (-1 and errno).
enum Step : int {
    kGoOn = -2,   // nothing for the caller: look again
    kGone = -3,   // the connection is closed
    kEmpty = -4,  // its socket held nothing
    kRung = -5,   // its region holds a request: serve it from there
};

// What a receive of a pulse of `scoid` on channel `chid`, sent by `from`,
// tells.
// tells; `priority` is the pulse's.
void PulseInfo(_msg_info* info, int chid, int scoid, const PulseSender& from, int priority);
// Takes the first of the channel's queued pulses (expects St().mu held and
// a pulse queued): 0, the pulse in `msg`.
int TakeQueuedPulse(Channel& ch, void* msg, _msg_info* info);
// Takes the first queued pulse that came through connection `rcvid` (not
// the platform's own about it); false when there is none.
bool TakeQueuedPulseOf(Channel& ch, int rcvid, void* msg, _msg_info* info);

// New clients on the channel's listening socket (a few at a time).
void AcceptClients(const std::shared_ptr<Channel>& ch);
// Events servers delivered to this process, turned into pulses.
void DrainEvents(Channel& ch);
// The hello of a new connection.
void ReadHello(const std::shared_ptr<ServerConn>& c);
// One frame from a connection's socket.
int FromClient(Channel& ch, const std::shared_ptr<ServerConn>& c, bool hangup, void* msg,
               size_t bytes, _msg_info* info);
// The request posted in a connection's region, after the pulses its
// client sent before it; kGoOn when none is posted.
int FromRegion(Channel& ch, const std::shared_ptr<ServerConn>& c, void* msg, size_t bytes,
               _msg_info* info);

}  // namespace ipc::detail
