// The book-keeping server of the stress suite (stress-count-server): the
// generic server, attached as "count", that counts the disconnect pulses it
// receives so that a test can check one pulse per client that went away.
#pragma once

#include <stdint.h>

#include <msgkit/server/protocol.h>

constexpr const char* kCountName = "count";

// Replies with a count_reply_t.
constexpr msg_type_t MSG_COUNT_QUERY = 0x3f0;
// Never answered: the sender stays blocked until it, or the server, dies.
constexpr msg_type_t MSG_COUNT_HOLD = 0x3f1;

struct count_reply_t {
    int32_t seen;        // client connections (scoids) that sent a message
    int32_t pulses;      // disconnect pulses, one per scoid at most
    int32_t unseen;      // of those, for a scoid that never sent a message
    int32_t duplicates;  // a second disconnect pulse for the same scoid
    int32_t unreleased;  // scoids the generic layer left attached
    int32_t held;        // senders of MSG_COUNT_HOLD still waiting
};
