// The requests of the kit's busy servers (kit-busy-server, class-based, and
// kit-procedural-busy-server): generic servers that attach "busy" and let
// tests make service code block, or hold a message, and see the pulses the
// generic layer handled.
//
// Each prints one line on standard output, flushed at once:
//   MSG_BUSY  "busy", then blocks for `value` ms and replies status 0;
//   MSG_HOLD  "held", and never replies;
//   a pulse   "pulse <code>", after the generic layer has handled it (so any
//             warning about it is already on standard error).
#pragma once

#include <stdint.h>
#include <time.h>

#include <msgkit/server/protocol.h>

constexpr const char* kBusyName = "busy";

constexpr msg_type_t MSG_BUSY = 0x3F1;
constexpr msg_type_t MSG_HOLD = 0x3F2;

struct msg_busy_t {
    msg_type_t type;
    uint16_t reserved;
    int32_t value;  // MSG_BUSY: how long to block, in ms
};
static_assert(sizeof(msg_busy_t) <= GENERIC_RECEIVE_SIZE, "fits the generic receive buffer");

// Blocks the calling thread for `ms`, whatever signals come (the servers
// defer them anyway).
inline void BlockFor(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1) {
    }
}
