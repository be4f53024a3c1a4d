// The request of kit-deliver-server, a generic server for tests that lets a
// client make it call DeliverEvent.
#pragma once

#include <stdint.h>

#include <msgkit/server/protocol.h>

// Attached name of kit-deliver-server.
constexpr const char* kDeliverName = "deliver";

// MSG_DELIVER: the server calls DeliverEvent(value) and replies status 0
// with DeliverEvent's result as the reply data (an int): -1 is a result
// here, not a reply status.
constexpr msg_type_t MSG_DELIVER = 0x3F0;

struct msg_deliver_t {
    msg_type_t type;
    uint16_t reserved;
    int32_t value;
};
static_assert(sizeof(msg_deliver_t) <= GENERIC_RECEIVE_SIZE, "fits the generic receive buffer");
