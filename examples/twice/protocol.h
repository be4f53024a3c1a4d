// The "twice" service's own protocol.  Its name is the kit's own
// protocol.h's on purpose: the kit's headers are reached as
// <msgkit/...>, so the two never meet.
#pragma once

#include <stdint.h>

#include <msgkit/server/protocol.h>

constexpr msg_type_t MSG_TWICE = MSG_SERVICE_FIRST;  // an int32_t in, twice it out

struct twice_msg_t {
    msg_type_t type;
    int32_t value;
};

constexpr const char* kTwiceName = "twice";
