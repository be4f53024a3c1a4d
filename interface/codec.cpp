// Requests encoded from `field=value` arguments, replies decoded by field.
#include <string.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include "internal.h"

namespace msgkit::iface {
namespace {

// Works on local buffers and sets `*request` and `*reply_size` only at the very end, so a refused
// argument leaves both as they were and changes only `*error`.
bool EncodeRequest(const Message& message, const std::vector<Argument>& args,
                   std::vector<uint8_t>* request, size_t* reply_size, std::string* error) {
    const Layout& req = message.request;
    // Zero filling gives padding and fields without an argument a defined value of 0.
    std::vector<uint8_t> bytes(req.size, 0);
    // Bytes of the variable field are kept apart here until the fixed part is complete, because
    // arguments may come in any order.
    std::vector<uint8_t> data;
    std::map<std::string, int64_t> values;  // integer fields, for lengths and bounds
    std::set<std::string> given;
    std::string names;
    for (const Field& f : req.fields)
        if (!f.implicit) names += (names.empty() ? "" : ", ") + f.name;
    for (const Argument& a : args) {
        const Field* f = req.Find(a.name);
        if (f == nullptr || f->implicit) {
            *error = f != nullptr
                         ? "field 'type' is the message's own (" + Hex16(message.number) + ")"
                         : "no field '" + a.name + "' in the request of " + message.name +
                               (names.empty() ? " (it has none)" : " (its fields: " + names + ")");
            return false;
        }
        // insert reports false for a name already present. `given` is used again below to tell
        // whether the caller set the length field.
        if (!given.insert(a.name).second) {
            *error = "field '" + a.name + "' given twice";
            return false;
        }
        const std::string bad =
            "bad value '" + a.value + "' for " + FieldDecl(*f) + " of " + message.name + ": ";
        std::vector<uint8_t> value;
        std::string why;
        if (!f->array) {
            value.resize(TypeSize(f->type));
            if (!IntegerBytes(f->type, a.value, value.data(), &why)) {
                *error = bad + why;
                return false;
            }
            values[f->name] = IntegerValue(f->type, value.data());
        } else if (f->type == Type::kChar) {
            // The characters are taken as they are, with no terminator added. In a fixed array a
            // shorter text is followed by the zeros already there; one that fills the array has no
            // NUL.
            value.assign(a.value.begin(), a.value.end());
        } else if (f->type == Type::kU8) {
            // Checking for an even count and hex digits first means that strtoul below cannot
            // fail: "0aff" becomes the bytes 0x0a and 0xff. An empty value passes and gives no
            // bytes.
            if (a.value.size() % 2 != 0 || !std::all_of(a.value.begin(), a.value.end(), [](char c) {
                    return isxdigit(static_cast<unsigned char>(c)) != 0;
                })) {
                *error = bad + "u8 data is hex digits, two a byte";
                return false;
            }
            for (size_t i = 0; i < a.value.size(); i += 2)
                value.push_back(
                    static_cast<uint8_t>(strtoul(a.value.substr(i, 2).c_str(), nullptr, 16)));
        } else {
            std::istringstream in(a.value);
            // getline yields no item for an empty value, nor after a trailing comma: "1,2," is two
            // elements. An empty item in the middle, as in "1,,2", does reach IntegerBytes.
            for (std::string item; std::getline(in, item, ',');) {
                std::vector<uint8_t> one(TypeSize(f->type));
                if (!IntegerBytes(f->type, item, one.data(), &why)) {
                    *error = bad + why + ", comma-separated";
                    return false;
                }
                value.insert(value.end(), one.begin(), one.end());
            }
        }
        // Variable data has no element count to check here; its limits are the range of its length
        // field and the largest layout size, both tested after the loop.
        if (f->Variable()) {
            data = value;
            continue;
        }
        // Fewer elements than declared are accepted and the rest stay 0. For a u32 array of 4 the
        // limit is 16 bytes.
        if (value.size() > TypeSize(f->type) * f->count) {
            *error = bad + "more than its " + std::to_string(f->count) + " elements";
            return false;
        }
        std::copy(value.begin(), value.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(f->offset));
    }
    uint16_t type = message.number;
    // The message number takes the first two bytes in host order. An empty fixed part has no
    // storage to copy into.
    if (!bytes.empty()) memcpy(bytes.data(), &type, sizeof type);
    if (const Field* v = req.VariableField()) {
        // The length follows the data unless the caller set it.
        const Field* counter = req.Find(v->length);
        // A length given by the caller is kept even when it differs from the data. Otherwise it is
        // counted in elements, not bytes: 6 bytes of u16 data give 3. A count that the length
        // field's type cannot hold, such as 300 in a u8, is an error.
        if (given.count(counter->name) == 0) {
            const size_t n = data.size() / TypeSize(v->type);
            std::vector<uint8_t> length(TypeSize(counter->type));
            std::string why;
            if (!IntegerBytes(counter->type, std::to_string(n), length.data(), &why)) {
                *error = "too much data for '" + v->name + "': " + why;
                return false;
            }
            std::copy(length.begin(), length.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(counter->offset));
            // Recorded like a given argument, so that a reply bound naming this length field finds
            // its value.
            values[counter->name] = static_cast<int64_t>(n);
        }
        // Comparing against the remaining space, rather than adding offset and size, keeps the sum
        // from overflowing. It relies on the offset itself being within kMaxLayoutSize.
        if (data.size() > kMaxLayoutSize - v->offset) {
            *error = "the request of " + message.name + " would be larger than the " +
                     std::to_string(kMaxLayoutSize) + " bytes a message holds";
            return false;
        }
        // The fixed part may end in alignment padding beyond the place where the data starts. With
        // size 8 and data at offset 6 the buffer is cut to 6, so the data lands exactly at its
        // offset.
        bytes.resize(v->offset, 0);
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    size_t reply = message.reply.present ? message.reply.size : 0;
    if (const Field* v = message.reply.VariableField()) {
        int64_t elements = 4096;  // no bound named: room enough for a look
        // A named bound without a recorded integer counts as 0, the value an omitted field has in
        // the request. A negative bound also gives no elements.
        if (!v->max.empty())
            elements = values.count(v->max) != 0 ? std::max<int64_t>(values[v->max], 0) : 0;
        // Elements are limited before the multiplication and the total after it. A bound of 100
        // for u32 data at offset 8 asks for 8 + 100 * 4 = 408 bytes.
        const auto most = static_cast<int64_t>(kMaxReplyElements);
        reply = std::min(kMaxLayoutSize, v->offset + static_cast<size_t>(std::min(elements, most)) *
                                                         TypeSize(v->type));
    }
    *request = std::move(bytes);
    *reply_size = reply;
    return true;
}

}  // namespace

// Turns a failed allocation into an ordinary error. That is a real case, since the fixed part
// alone may be described as nearly 2 GiB and is allocated in full.
bool Encode(const Message& message, const std::vector<Argument>& args,
            std::vector<uint8_t>* request, size_t* reply_size, std::string* error) {
    try {
        return EncodeRequest(message, args, request, reply_size, error);
    } catch (const std::bad_alloc&) {
        *error = "out of memory for the request of " + message.name + " (" +
                 std::to_string(message.request.size) + " bytes and its data)";
        return false;
    }
}

// Walks the fields once in layout order and returns one Value for each, missing ones included.
// Integers are remembered as they are read, so a length field has to come before the data it
// counts.
std::vector<Value> Decode(const Layout& layout, const std::vector<uint8_t>& bytes, size_t* used) {
    std::vector<Value> out;
    std::map<std::string, int64_t> values;
    size_t end = 0;
    for (const Field& f : layout.fields) {
        Value v;
        v.name = f.name;
        size_t count = f.count;
        if (f.Variable()) {
            // A length field that was missing, or has not been read yet, counts as 0 elements.
            const int64_t n = values.count(f.length) != 0 ? values[f.length] : 0;
            // Whole elements that fit in the remaining bytes. The comparison comes first because
            // the unsigned subtraction would wrap when the bytes end before the field.
            const size_t room =
                bytes.size() > f.offset ? (bytes.size() - f.offset) / TypeSize(f.type) : 0;
            // The claimed length is never trusted beyond the room: length 10 for u32 data with 6
            // bytes left gives 1 element. A negative length gives 0.
            count = static_cast<size_t>(
                std::max<int64_t>(0, std::min<int64_t>(n, static_cast<int64_t>(room))));
        }
        const size_t size = TypeSize(f.type) * count;
        // Empty variable data that starts exactly at the end of the bytes is present and empty; if
        // it starts beyond the end, it is missing.
        if (f.offset + size > bytes.size()) {
            v.missing = true;
            v.text = "(missing)";
            v.json = "null";
            out.push_back(v);
            continue;
        }
        const uint8_t* at = bytes.data() + f.offset;
        end = std::max(end, f.offset + size);
        if (!f.array) {
            v.text = v.json = IntegerText(f.type, at);
            values[f.name] = IntegerValue(f.type, at);
        } else if (f.type == Type::kChar) {
            std::string text(reinterpret_cast<const char*>(at), size);
            // A fixed array is cut at its first NUL; without one, find returns npos and the whole
            // array is kept. Variable text keeps its NULs, as its length was given explicitly.
            if (!f.Variable()) text = text.substr(0, text.find('\0'));
            v.text = text;
            v.json = JsonString(text);
        } else if (f.type == Type::kU8) {
            v.text = HexBytes(at, size);
            v.json = "\"" + v.text + "\"";
        } else {
            v.json = "[";
            for (size_t i = 0; i < count; ++i) {
                const std::string one = IntegerText(f.type, at + i * TypeSize(f.type));
                v.text += (i ? "," : "") + one;
                v.json += (i ? "," : "") + one;
            }
            v.json += "]";
        }
        out.push_back(v);
    }
    // Tail padding counts as read as far as it arrived. If the fields end at 6 and the layout size
    // is 8, 12 bytes give 8 and 7 bytes give 7.
    if (used != nullptr) *used = std::max(end, std::min(layout.size, bytes.size()));
    return out;
}

}  // namespace msgkit::iface
