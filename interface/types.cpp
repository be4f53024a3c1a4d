// The field types: their names, sizes and signedness, and integers of each
// type to and from host-order bytes.
#include <string.h>

#include <limits>

#include "internal.h"
#include "number.h"

namespace msgkit::iface {
namespace {

struct TypeInfo {
    Type type;
    const char* name;
    size_t size;
    bool is_signed;
};
// One row for each type; the size is also the alignment the parser gives a field. Range and
// IntegerText have cases of their own, so a new type needs changes there as well.
constexpr TypeInfo kTypes[] = {
    {Type::kI8, "i8", 1, true},    {Type::kU8, "u8", 1, false},   {Type::kI16, "i16", 2, true},
    {Type::kU16, "u16", 2, false}, {Type::kI32, "i32", 4, true},  {Type::kU32, "u32", 4, false},
    {Type::kI64, "i64", 8, true},  {Type::kU64, "u64", 8, false}, {Type::kChar, "char", 1, true},
};

const TypeInfo& Info(Type type) {
    for (const TypeInfo& t : kTypes)
        if (t.type == type) return t;
    // Reached only by a value that has no row; the reference then still refers to a real one.
    return kTypes[0];
}

// The range of an integer type, as text and as numbers; u64 beyond int64_t
// is parsed on its own.
void Range(Type type, int64_t* min, int64_t* max) {
    switch (type) {
    case Type::kI8:
        *min = INT8_MIN;
        *max = INT8_MAX;
        break;
    case Type::kU8:
        *min = 0;
        *max = UINT8_MAX;
        break;
    case Type::kI16:
        *min = INT16_MIN;
        *max = INT16_MAX;
        break;
    case Type::kU16:
        *min = 0;
        *max = UINT16_MAX;
        break;
    case Type::kI32:
        *min = INT32_MIN;
        *max = INT32_MAX;
        break;
    case Type::kU32:
        *min = 0;
        *max = UINT32_MAX;
        break;
    case Type::kI64:
        *min = INT64_MIN;
        *max = INT64_MAX;
        break;
    default:
        *min = 0;
        *max = INT64_MAX;
        break;
    }
}

}  // namespace

// A char cannot serve as the length of an array or as the max of a reply.
bool IsInteger(Type type) { return type != Type::kChar; }

bool IsSigned(Type type) { return Info(type).is_signed; }

// Rounds up to a multiple of `to`, which must not be 0: Align(9, 4) is 12 / 4 * 4 = 12, and
// Align(8, 4) stays 8.
size_t Align(size_t at, size_t to) { return (at + to - 1) / to * to; }

// Parses one integer of `type` into its host-order bytes.
bool IntegerBytes(Type type, const std::string& text, uint8_t* out, std::string* why) {
    uint64_t bits = 0;
    if (type == Type::kU64) {
        // Beyond what an int64_t holds, so on its own.
        bool negative = false;
        // The sign alone is enough to refuse, so "-0" is an error for u64, while the signed path
        // below reads it as 0.
        if (!ParseMagnitude(text, &negative, &bits) || negative) {
            *why = "u64 takes a number from 0 to " + std::to_string(UINT64_MAX);
            return false;
        }
    } else {
        int64_t min = 0, max = 0, v = 0;
        Range(type, &min, &max);
        if (!ParseInteger(text, &v) || v < min || v > max) {
            *why = std::string(TypeName(type)) + " takes a number from " + std::to_string(min) +
                   " to " + std::to_string(max);
            return false;
        }
        // A negative number becomes its two's complement, so the low bytes are right for each
        // width: -2 ends in 0xfffe for an i16.
        bits = static_cast<uint64_t>(v);
    }
    // Narrowed to the exact width before the copy. Copying the first bytes of `bits` itself would
    // give the high ones on a big-endian host. `out` needs room for TypeSize(type) bytes.
    switch (TypeSize(type)) {
    case 1: {
        const auto v = static_cast<uint8_t>(bits);
        memcpy(out, &v, 1);
        break;
    }
    case 2: {
        const auto v = static_cast<uint16_t>(bits);
        memcpy(out, &v, 2);
        break;
    }
    case 4: {
        const auto v = static_cast<uint32_t>(bits);
        memcpy(out, &v, 4);
        break;
    }
    default: memcpy(out, &bits, 8); break;
    }
    return true;
}

// The integer of `type` at `at`, as text.
std::string IntegerText(Type type, const uint8_t* at) {
    // memcpy lets `at` have any alignment. The 8-bit values print as numbers, since to_string
    // takes them as int.
    switch (type) {
    case Type::kI8: {
        int8_t v;
        memcpy(&v, at, 1);
        return std::to_string(v);
    }
    case Type::kU8: {
        uint8_t v;
        memcpy(&v, at, 1);
        return std::to_string(v);
    }
    case Type::kI16: {
        int16_t v;
        memcpy(&v, at, 2);
        return std::to_string(v);
    }
    case Type::kU16: {
        uint16_t v;
        memcpy(&v, at, 2);
        return std::to_string(v);
    }
    case Type::kI32: {
        int32_t v;
        memcpy(&v, at, 4);
        return std::to_string(v);
    }
    case Type::kU32: {
        uint32_t v;
        memcpy(&v, at, 4);
        return std::to_string(v);
    }
    case Type::kI64: {
        int64_t v;
        memcpy(&v, at, 8);
        return std::to_string(v);
    }
    default: {
        uint64_t v;
        memcpy(&v, at, 8);
        return std::to_string(v);
    }
    }
}

// Goes through the text form, so one path serves all types. A u64 above the int64_t range fails to
// parse and gives the largest int64_t instead: 2^63 becomes 2^63 - 1.
int64_t IntegerValue(Type type, const uint8_t* at) {
    const std::string text = IntegerText(type, at);
    int64_t v = 0;
    return ParseInteger(text, &v) ? v : std::numeric_limits<int64_t>::max();
}

size_t TypeSize(Type type) { return Info(type).size; }
const char* TypeName(Type type) { return Info(type).name; }
// The word must match a name exactly, case included. On false *type is not set, so callers must
// not read it.
bool TypeNamed(const std::string& word, Type* type) {
    for (const TypeInfo& t : kTypes)
        if (word == t.name) {
            *type = t.type;
            return true;
        }
    return false;
}

}  // namespace msgkit::iface
