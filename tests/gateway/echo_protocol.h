// The protocol of gateway-echo-server, the test server of the gateway suite:
// it echoes tagged requests with the node they came from, holds senders on
// request, reads whole messages, answers with a chosen errno, and counts
// what it saw, so that a test on another node can tell every request's fate.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <msgkit/server/protocol.h>

// MSG_ECHO: echo_request_t -> echo_reply_t.
constexpr msg_type_t MSG_ECHO = 0x3e0;
// MSG_HOLD: never answered; the sender stays blocked until it, its
// connection or the server goes away.
constexpr msg_type_t MSG_HOLD = 0x3e1;
// MSG_QUERY: the header alone -> echo_counts_t.
constexpr msg_type_t MSG_QUERY = 0x3e2;
// MSG_BULK: echo_bulk_t and any number of bytes after it; the server reads
// the whole message with MsgRead, writes `reply_bytes` of a pattern into
// the reply buffer with MsgWrite, and replies echo_bulk_reply_t at offset 0.
constexpr msg_type_t MSG_BULK = 0x3e3;
// MSG_FAIL: echo_request_t; answered with MsgError(rcvid, seq).
constexpr msg_type_t MSG_FAIL = 0x3e4;

struct echo_request_t {
    msg_type_t type;
    uint16_t padding;
    int32_t client;  // who sent it, as the test numbers its clients
    int32_t seq;     // the client's sequence number (MSG_FAIL: the errno)
};

struct echo_reply_t {
    int32_t client;   // echoed
    int32_t seq;      // echoed
    uint32_t nd;      // _msg_info.nd of the request
    int32_t node_rc;  // node_name's result for nd (-1: its errno in node_errno)
    int32_t node_errno;
    char node[64];     // node_name of nd
    char label[32];    // the server's label, from its command line
    int32_t priority;  // _msg_info.priority of the request
    int32_t
        handler_priority;  // the SCHED_FIFO/SCHED_RR priority it was handled at (0: another policy)
};

struct echo_counts_t {
    int32_t messages;               // requests of any type
    int32_t echoes;                 // MSG_ECHO requests
    int32_t repeated;               // MSG_ECHO with a (client, seq) seen before
    int32_t held;                   // senders of MSG_HOLD still waiting
    int32_t disconnects;            // disconnect pulses, one per connection
    int32_t duplicate_disconnects;  // a disconnect of a connection that had gone
    int32_t pulses;                 // other pulses
    int32_t last_pulse_value;
};

struct echo_bulk_t {
    msg_type_t type;
    uint16_t padding;
    uint32_t reply_bytes;  // how much of the reply buffer to fill
};

struct echo_bulk_reply_t {
    uint32_t length;  // bytes of the whole message
    uint32_t sum;     // Fnv1a of the whole message
};

// The checksum both sides compute.
inline uint32_t Fnv1a(const void* data, size_t bytes, uint32_t hash = 2166136261u) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 16777619u;
    return hash;
}

// Byte `i` of what MSG_BULK writes into the reply buffer.
inline char BulkPattern(size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }
