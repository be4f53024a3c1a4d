// Numbers as the kit's tools and descriptions write them: decimal, or hex
// after 0x, with an optional '-' before; no spaces and no '+', which
// strtoll alone would take.
#pragma once

#include <stdint.h>

#include <string>

namespace msgkit::iface {

// The digits of `text` and whether a '-' came first; false for anything
// else or a magnitude beyond uint64_t.
bool ParseMagnitude(const std::string& text, bool* negative, uint64_t* magnitude);

// `text` as a number from `min` to `max`, both included.
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value);

// `text` as any int64_t.
bool ParseInteger(const std::string& text, int64_t* value);

}  // namespace msgkit::iface
