// The kit's generic protocol, shared by every server and client built with it.
#pragma once

#include <stdint.h>

#include <msgkit/ipc.h>

// Every message begins with this 16-bit type, in host byte order.
using msg_type_t = uint16_t;

// The platform's own messages: a server answers both with status 0.
constexpr msg_type_t MSG_IO_CONNECT = ipc::_IO_CONNECT;  // 0x100
constexpr msg_type_t MSG_IO_CLOSE = ipc::_IO_CLOSE;      // 0x116

// The kit's generic messages.
constexpr msg_type_t MSG_COMPLETE = 0x200;              // stop the server
constexpr msg_type_t MSG_EVENT_FOR_DELIVERING = 0x201;  // register an event

// A server that other users reach takes its control messages only from
// its administrators: its own user, root, and whom MSGKIT_ADMIN names
// (ipc::MSG_INFO_ADMIN).  From anyone else:
//   - MSG_COMPLETE fails with EPERM (the send returns -1) and the server
//     goes on; PULSE_COMPLETE is dropped;
//   - MSG_EVENT_FOR_DELIVERING fails with EBUSY while the client of
//     another user holds a registration and is still connected; the
//     registration stays with it.  One of the same user, or after that
//     client has gone, is taken as always.
// The server's log names each refused process once.  A server of one user
// refuses nothing.

// Services use types from here on.
constexpr msg_type_t MSG_SERVICE_FIRST = 0x300;

// The kit's stop pulse.
constexpr int PULSE_COMPLETE = 0;

// Reply statuses.
constexpr int STATUS_OK = 0;
constexpr int STATUS_NOT_SUPPORTED = 89;  // the protocol's value, not Linux's ENOSYS
constexpr int STATUS_NO_REPLY = -1;       // from ProcessMsg only: reply later
constexpr int STATUS_NOT_REGISTERED = 3;  // DeliverEvent with no registered client

// Buffer sizes of the generic server.
constexpr int GENERIC_RECEIVE_SIZE = 20;  // the longest generic message

struct msg_header_t {
    msg_type_t type;
};

// MSG_EVENT_FOR_DELIVERING: the event that the server delivers later.
struct msg_event_for_delivering_t {
    msg_type_t type;
    uint16_t reserved;  // not read: aligns the event
    ipc::sigevent event;
};
static_assert(sizeof(msg_event_for_delivering_t) == 20, "the registration record is 20 bytes");
static_assert(offsetof(msg_event_for_delivering_t, event) == 4, "the event sits at offset 4");
