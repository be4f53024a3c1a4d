// The fairness suite's server (fairness-server): one receiving thread that
// answers every message at once and keeps the arrival time of each pulse of
// its own 50 ms timer, so that a test can ask afterwards how many arrived
// while its clients were busy.
#pragma once

#include <stdint.h>

constexpr const char* kFairnessName = "fairness";
constexpr int kTickMs = 50;

// Every message starts with a type; anything else than the types below (a
// busy client's 2 bytes) gets an empty reply with status 0, after the
// server has read the whole message when it was longer than its receive
// buffer.
constexpr uint16_t kTicksQuery = 0x7401;

// How many timer pulses arrived within [from_ns, to_ns] (CLOCK_MONOTONIC):
// the reply's status.
struct ticks_query_t {
    uint16_t type;  // kTicksQuery
    uint16_t zero[3];
    uint64_t from_ns;
    uint64_t to_ns;
};
