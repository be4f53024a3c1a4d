/*
 * Reads decimal or hex text into 64-bit integers and refuses what does not fit instead of clipping
 * it. ParseMagnitude splits off the sign and reads the digits as unsigned; the longer ParseInteger
 * joins the two into an int64_t and checks the caller's range. The short ParseInteger passes it
 * the full range.
 */
#include "number.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <limits>

namespace msgkit::iface {

bool ParseMagnitude(const std::string& text, bool* negative, uint64_t* magnitude) {
    const char* s = text.c_str();
    *negative = *s == '-';
    if (*negative) ++s;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    // strtoull alone would also take spaces and a sign of its own.
    if (*s == '\0') return false;
    for (const char* p = s; *p != '\0'; ++p)
        if (base == 16 ? !isxdigit(static_cast<unsigned char>(*p))
                       : !isdigit(static_cast<unsigned char>(*p)))
            return false;
    // strtoull does not clear errno on success, so an ERANGE left by an earlier call would look
    // like an overflow here.
    errno = 0;
    *magnitude = strtoull(s, nullptr, base);
    return errno != ERANGE;
}

bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ParseMagnitude(text, &negative, &magnitude)) return false;
    int64_t v;
    if (negative) {
        // -2^63 is the one magnitude beyond INT64_MAX that fits.
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
            return false;
        // Taking one off before negating keeps each step within int64_t: a magnitude of 2^63 gives
        // -(2^63 - 1) - 1, the smallest int64_t.
        v = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
    } else {
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        v = static_cast<int64_t>(magnitude);
    }
    if (v < min || v > max) return false;
    *value = v;
    return true;
}

bool ParseInteger(const std::string& text, int64_t* value) {
    return ParseInteger(text, std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max(), value);
}

}  // namespace msgkit::iface
