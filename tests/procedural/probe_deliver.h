// The request of probe-deliver (see probe_deliver.cpp).
#pragma once

#include <stdint.h>

constexpr uint16_t PROBE_DELIVER = 0x3F0;

struct probe_deliver_t {
    uint16_t type;
    uint16_t unused;
    int32_t value;
};
