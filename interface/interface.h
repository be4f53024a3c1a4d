// Interface descriptions: the text a service publishes about its messages
// (docs/interfaces.md), parsed, printed, checked against the C++ protocol
// header, and used to encode requests and decode replies by field name.
// Pure: no IPC happens here, so the tool, the monitor and the build-time
// generator share it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace msgkit::iface {

// Bounds on what a description may ask of its reader, so that a hostile
// one cannot make a tool allocate without limit.
constexpr size_t kMaxTextSize = 1 << 20;       // the text, as name_interface takes it
constexpr size_t kMaxLayoutSize = 0x7fffffff;  // a layout's fixed part: one message on the platform
constexpr size_t kMaxArrayElements = 65536;    // of one fixed array
constexpr size_t kMaxFields = 4096;            // of one layout
constexpr size_t kMaxItems = 4096;  // interfaces, messages, statuses, errors, pulses, events, each
constexpr size_t kMaxNesting = 8;   // levels of a field name ("a.b.c": 3)
constexpr size_t kMaxNameLength = 255;          // of a name, a field name or a C++ name
constexpr size_t kMaxReplyElements = 16 << 20;  // of variable reply data, whatever its bound asks

enum class Type { kI8, kU8, kI16, kU16, kI32, kU32, kI64, kU64, kChar };

size_t TypeSize(Type type);
const char* TypeName(Type type);
bool TypeNamed(const std::string& word, Type* type);

struct Field {
    std::string name;  // may hold dots: a member of a member ("event.sigev_code")
    Type type = Type::kU8;
    size_t count = 1;       // elements of a fixed array, 1 for a scalar
    bool array = false;     // declared with [N] or [FIELD]
    std::string length;     // variable data: the field of the same layout that counts its elements
    std::string max;        // variable reply data: the request field that bounds its elements
    size_t offset = 0;      // natural alignment, from the start of the layout
    bool implicit = false;  // the message type, filled in by the sender
    uint16_t value = 0;     // the implicit type's value
    std::string doc;
    int line = 0;
    bool Variable() const { return !length.empty(); }
};

struct Layout {
    bool present = false;  // the description has this request or reply
    std::string cpp;       // the C++ struct it is checked against ("" for none)
    std::vector<Field> fields;
    size_t size = 0;  // the fixed part, padded to its alignment
    int line = 0;
    const Field* Find(const std::string& name) const;
    const Field* VariableField() const;  // the one variable field, or null
};

struct Status {
    int64_t value = 0;
    std::string name, cpp, doc;
    int line = 0;
};

// An errno the server may fail the send with (MsgError): the send returns -1.
struct Error {
    std::string name;  // "EPERM"
    std::string doc;
};

struct Message {
    uint16_t number = 0;
    std::string name, cpp, doc;
    Layout request, reply;
    std::vector<Status> statuses;
    std::vector<Error> errors;
    int line = 0;
};

struct Pulse {
    int code = 0;
    std::string name, cpp, doc;
    int line = 0;
};

struct Event {
    std::string name, doc;
};

// One `interface` block: a service's own, or one it extends.
struct Section {
    std::string name, doc, header;
    std::vector<std::string> extends;
    std::vector<Status> statuses;  // any message of this section may return them
    std::vector<Message> messages;
    std::vector<Pulse> pulses;
    std::vector<Event> events;
};

struct Interface {
    std::vector<Section> sections;  // the service's own first, then those it extends

    // By name, or by number ("0x303", "771"); null when there is none.
    const Message* FindMessage(const std::string& name_or_number) const;
    const Message* FindMessage(uint16_t number) const;
    const Pulse* FindPulse(int code) const;
    // The name of a status `message` may return, or "".
    std::string StatusName(const Message& message, int64_t status) const;
};

// Whether `text` is text a description may be: no NUL byte, only
// well-formed UTF-8.  False with "line N: ..." in `error`.
bool IsText(const std::string& text, std::string* error);

// Parses a description: one or more `interface` blocks.  False with
// "line N: what is wrong" in `error`, also for a text beyond the bounds
// above, binary text (IsText) or a failed allocation.  Unless `whole` is
// false (one file of several), every interface extended must be in the text.
bool Parse(const std::string& text, Interface* out, std::string* error, bool whole = true);

// The description in its canonical form, offsets and sizes written out:
// itself a description that parses to the same, but for control
// characters in docs and paths, which are shown as \xHH so that printing
// it cannot drive a terminal.
std::string FormatText(const Interface& iface);
std::string FormatJson(const Interface& iface);

// C++ source that includes each section's header and asserts, for every
// layout with a C++ struct, the offset, size and signedness of each field
// and the size of the struct, and each named constant's value; the message
// of a failing assertion names `source`, the line and the field.
std::string GenerateCheck(const Interface& iface, const std::string& source);

// One `field=value` of a request.
struct Argument {
    std::string name, value;
};

// Encodes the request of `message`: fields at their offsets in host order,
// 0 where no argument gives a value, the type filled in, variable data
// after the fixed part with its length field set from it.  `*reply_size`
// is the reply buffer the exchange needs (variable reply data bounded by
// its `max` field, at most kMaxReplyElements of them, and never beyond
// kMaxLayoutSize).  False with a sentence in `error` for an unknown field,
// a value that does not parse or is out of range, a request larger than a
// message may be, or a failed allocation.
bool Encode(const Message& message, const std::vector<Argument>& args,
            std::vector<uint8_t>* request, size_t* reply_size, std::string* error);

// One decoded field.
struct Value {
    std::string name;
    std::string text;      // as printed: a number, the text of a char array, hex of a u8 array
    std::string json;      // as a JSON value
    bool missing = false;  // beyond the bytes there are
};
// Decodes `bytes` as `layout`: each field that the bytes reach, variable
// data by its length field and what the bytes hold.  Bytes beyond the
// layout are left to the caller (`*used` tells how many were read).
std::vector<Value> Decode(const Layout& layout, const std::vector<uint8_t>& bytes,
                          size_t* used = nullptr);

std::string JsonString(const std::string& text);

}  // namespace msgkit::iface
