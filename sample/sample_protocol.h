// The "sample" service's protocol: message types, pulse codes and the byte
// layout of every request and reply.  All integers are in host byte order;
// the layouts use fixed-size fields so that they do not depend on this
// machine's int or pointer sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <msgkit/server/protocol.h>

// The name the sample server attaches.
constexpr const char* SAMPLE_NAME = "sample";

// Message types.
constexpr msg_type_t MSG_CMD = 0x300;      // command, no data either way
constexpr msg_type_t MSG_IN = 0x301;       // one int to the server
constexpr msg_type_t MSG_OUT = 0x302;      // one int from the server
constexpr msg_type_t MSG_IN_OUT = 0x303;   // one int each way
constexpr msg_type_t MSG_DELAYED = 0x304;  // one int each way, replied later
constexpr msg_type_t MSG_VECTORS = 0x305;  // variable-length data each way

// Pulse codes.
constexpr int PULSE_SELF = 16;   // sent by the server to itself
constexpr int PULSE_PULSE = 17;  // sent by clients; the value is theirs
constexpr int PULSE_TIMER = 18;  // sent by the server's timer once a second

// MSG_CMD and MSG_OUT: the header alone.
struct sample_msg_t {
    msg_type_t type;
};

// MSG_IN, MSG_IN_OUT and MSG_DELAYED.
struct sample_value_msg_t {
    msg_type_t type;
    uint16_t padding;  // not set by the client, not read by the server
    int32_t value;
};

// MSG_VECTORS: this header, then `length` data bytes.
struct sample_vectors_msg_t {
    msg_type_t type;
    uint16_t padding;  // not set by the client, not read by the server
    int32_t length;    // data bytes after the header
    int32_t capacity;  // the most data bytes the client takes back
};

// Reply of MSG_OUT, MSG_IN_OUT and MSG_DELAYED.
struct sample_value_reply_t {
    int32_t value;
};

// Reply of MSG_VECTORS: this header, then at most `capacity` data bytes.
struct sample_vectors_reply_t {
    int32_t size;
};

static_assert(sizeof(sample_msg_t) == 2, "MSG_CMD / MSG_OUT request is 2 bytes");
static_assert(sizeof(sample_value_msg_t) == 8, "value request is 8 bytes");
static_assert(offsetof(sample_value_msg_t, value) == 4, "value at offset 4");
static_assert(sizeof(sample_vectors_msg_t) == 12, "vectors header is 12 bytes");
static_assert(offsetof(sample_vectors_msg_t, length) == 4, "length at offset 4");
static_assert(offsetof(sample_vectors_msg_t, capacity) == 8, "capacity at offset 8");
static_assert(sizeof(sample_value_reply_t) == 4, "value reply is 4 bytes");
static_assert(sizeof(sample_vectors_reply_t) == 4, "vectors reply header is 4 bytes");
