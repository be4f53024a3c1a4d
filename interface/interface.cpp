#include "interface.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <sstream>

namespace msgkit::iface {
namespace {

struct TypeInfo {
    Type type;
    const char* name;
    size_t size;
    bool is_signed;
};
constexpr TypeInfo kTypes[] = {
    {Type::kI8, "i8", 1, true},    {Type::kU8, "u8", 1, false},   {Type::kI16, "i16", 2, true},
    {Type::kU16, "u16", 2, false}, {Type::kI32, "i32", 4, true},  {Type::kU32, "u32", 4, false},
    {Type::kI64, "i64", 8, true},  {Type::kU64, "u64", 8, false}, {Type::kChar, "char", 1, true},
};

const TypeInfo& Info(Type type) {
    for (const TypeInfo& t : kTypes)
        if (t.type == type) return t;
    return kTypes[0];
}

bool IsInteger(Type type) { return type != Type::kChar; }

size_t Align(size_t at, size_t to) { return (at + to - 1) / to * to; }

std::string Hex16(uint16_t n) {
    char text[8];
    snprintf(text, sizeof text, "0x%x", n);
    return text;
}

bool Identifier(const std::string& word, bool dotted = false) {
    if (word.empty()) return false;
    bool start = true;
    for (char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (dotted && c == '.' && !start) {
            start = true;
            continue;
        }
        if (!(isalpha(u) || c == '_' || (!start && isdigit(u)))) return false;
        start = false;
    }
    return !start;
}

// A C++ name, qualified or not ("ipc::_io_connect").
bool CppName(const std::string& word) {
    size_t at = 0;
    for (;;) {
        const size_t colons = word.find("::", at);
        if (!Identifier(word.substr(at, colons == std::string::npos ? std::string::npos : colons - at))) return false;
        if (colons == std::string::npos) return true;
        at = colons + 2;
    }
}

// Decimal or 0x hex after an optional '-', within int64_t.
bool Number(const std::string& text, int64_t* value) {
    const char* s = text.c_str();
    const bool negative = *s == '-';
    if (negative) ++s;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (*s == '\0') return false;
    for (const char* p = s; *p != '\0'; ++p)
        if (base == 16 ? !isxdigit(static_cast<unsigned char>(*p)) : !isdigit(static_cast<unsigned char>(*p)))
            return false;
    errno = 0;
    const unsigned long long magnitude = strtoull(s, nullptr, base);
    if (errno == ERANGE) return false;
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
    if (magnitude > limit + (negative ? 1 : 0)) return false;
    *value = negative ? (magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1) : static_cast<int64_t>(magnitude);
    return true;
}

// The range of an integer type, as text and as numbers; u64 beyond int64_t
// is parsed on its own.
void Range(Type type, int64_t* min, int64_t* max) {
    switch (type) {
    case Type::kI8: *min = INT8_MIN; *max = INT8_MAX; break;
    case Type::kU8: *min = 0; *max = UINT8_MAX; break;
    case Type::kI16: *min = INT16_MIN; *max = INT16_MAX; break;
    case Type::kU16: *min = 0; *max = UINT16_MAX; break;
    case Type::kI32: *min = INT32_MIN; *max = INT32_MAX; break;
    case Type::kU32: *min = 0; *max = UINT32_MAX; break;
    case Type::kI64: *min = INT64_MIN; *max = INT64_MAX; break;
    default: *min = 0; *max = INT64_MAX; break;
    }
}

// Parses one integer of `type` into its host-order bytes.
bool IntegerBytes(Type type, const std::string& text, uint8_t* out, std::string* why) {
    uint64_t bits = 0;
    if (type == Type::kU64) {
        const char* s = text.c_str();
        int base = 10;
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s += 2;
        }
        bool ok = *s != '\0';
        for (const char* p = s; ok && *p != '\0'; ++p)
            ok = base == 16 ? isxdigit(static_cast<unsigned char>(*p)) != 0 : isdigit(static_cast<unsigned char>(*p)) != 0;
        errno = 0;
        if (ok) bits = strtoull(s, nullptr, base);
        if (!ok || errno == ERANGE) {
            *why = "u64 takes a number from 0 to " + std::to_string(UINT64_MAX);
            return false;
        }
    } else {
        int64_t min = 0, max = 0, v = 0;
        Range(type, &min, &max);
        if (!Number(text, &v) || v < min || v > max) {
            *why = std::string(TypeName(type)) + " takes a number from " + std::to_string(min) + " to " +
                   std::to_string(max);
            return false;
        }
        bits = static_cast<uint64_t>(v);
    }
    switch (TypeSize(type)) {
    case 1: { const auto v = static_cast<uint8_t>(bits); memcpy(out, &v, 1); break; }
    case 2: { const auto v = static_cast<uint16_t>(bits); memcpy(out, &v, 2); break; }
    case 4: { const auto v = static_cast<uint32_t>(bits); memcpy(out, &v, 4); break; }
    default: memcpy(out, &bits, 8); break;
    }
    return true;
}

// The integer of `type` at `at`, as text.
std::string IntegerText(Type type, const uint8_t* at) {
    switch (type) {
    case Type::kI8: { int8_t v; memcpy(&v, at, 1); return std::to_string(v); }
    case Type::kU8: { uint8_t v; memcpy(&v, at, 1); return std::to_string(v); }
    case Type::kI16: { int16_t v; memcpy(&v, at, 2); return std::to_string(v); }
    case Type::kU16: { uint16_t v; memcpy(&v, at, 2); return std::to_string(v); }
    case Type::kI32: { int32_t v; memcpy(&v, at, 4); return std::to_string(v); }
    case Type::kU32: { uint32_t v; memcpy(&v, at, 4); return std::to_string(v); }
    case Type::kI64: { int64_t v; memcpy(&v, at, 8); return std::to_string(v); }
    default: { uint64_t v; memcpy(&v, at, 8); return std::to_string(v); }
    }
}

int64_t IntegerValue(Type type, const uint8_t* at) {
    const std::string text = IntegerText(type, at);
    int64_t v = 0;
    return Number(text, &v) ? v : std::numeric_limits<int64_t>::max();
}

// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII), or 0;
// as strict as Python's decoder: no overlong forms, surrogates or code
// points beyond U+10FFFF.
size_t Utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) -> unsigned {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U;
    };
    const unsigned first = byte(0);
    if (first < 0x80) return 1;
    size_t n = 0;
    unsigned low = 0x80, high = 0xbf;  // of the second byte
    if (first >= 0xc2 && first <= 0xdf) {
        n = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        n = 3;
        if (first == 0xe0) low = 0xa0;
        if (first == 0xed) high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        n = 4;
        if (first == 0xf0) low = 0x90;
        if (first == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        const unsigned b = byte(i);
        if (b < (i == 1 ? low : 0x80U) || b > (i == 1 ? high : 0xbfU)) return 0;
    }
    return n;
}

// A control character (C0 but tab, DEL, or C1 as UTF-8) starts at `at`.
bool Control(const std::string& text, size_t at, size_t length) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (length == 1) return (c < 0x20 && c != '\t') || c == 0x7f;
    return length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
}

// Free text of a description as the canonical form prints it: control
// characters (and bytes that are not UTF-8) as \xHH, so that a
// description cannot drive a terminal.
std::string Shown(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t utf8 = Utf8Length(text, at);
        const size_t length = std::max<size_t>(utf8, 1);
        if (utf8 == 0 || Control(text, at, length)) {
            for (size_t i = 0; i < length; ++i) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[at + i]));
                out += esc;
            }
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string HexBytes(const uint8_t* at, size_t n) {
    std::string text;
    char byte[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(byte, sizeof byte, "%02x", at[i]);
        text += byte;
    }
    return text;
}

// --- Parsing

class Parser {
public:
    explicit Parser(Interface* out) : out_(out) {}

    bool Line(int number, const std::string& raw, std::string* error) {
        line_ = number;
        std::string text = raw;
        std::string doc;
        const size_t dashes = text.find(" -- ");
        if (dashes != std::string::npos) {
            doc = Trim(text.substr(dashes + 4));
            text = text.substr(0, dashes);
        }
        std::istringstream in(text);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty() || words[0][0] == '#') return true;
        const std::string& key = words[0];
        for (size_t i = 0; i < words.size(); ++i) {
            const size_t most = key == "header" && i == 1 ? size_t{4096} : kMaxNameLength;
            if (words[i].size() > most)
                return Fail("'" + words[i].substr(0, 16) + "...' is longer than " + std::to_string(most) + " bytes",
                            error);
        }
        if (key == "doc") return Doc(Trim(Trim(text).substr(3)), error);
        if (key == "interface") return InterfaceLine(words, doc, error);
        if (out_->sections.empty()) return Fail("a description begins with 'interface NAME'", error);
        Section& s = out_->sections.back();
        if (key == "header") {
            if (words.size() != 2) return Fail("header takes one path", error);
            s.header = words[1];
            return true;
        }
        if (key == "extends") {
            if (words.size() < 2) return Fail("extends names one interface or more", error);
            if (!Room(s.extends.size() + words.size() - 2, "interfaces extended", error)) return false;
            s.extends.insert(s.extends.end(), words.begin() + 1, words.end());
            return true;
        }
        if ((key == "status" || key == "error") && !Close(error)) return false;
        if (key == "status") return StatusLine(words, doc, error);
        if (key == "error") {
            if (message_ == nullptr) return Fail("error belongs to a message", error);
            if (words.size() != 2 || words[1][0] != 'E' || !Identifier(words[1]))
                return Fail("error takes an errno name such as EPERM", error);
            if (!Room(message_->errors.size(), "errors of a message", error)) return false;
            message_->errors.push_back({words[1], doc});
            last_doc_ = &message_->errors.back().doc;
            return true;
        }
        if (key == "message") return MessageLine(words, doc, error);
        if (key == "request" || key == "reply") return LayoutLine(words, doc, error);
        if (key == "pulse") return PulseLine(words, doc, error);
        if (key == "event") {
            if (words.size() != 2 || !Identifier(words[1])) return Fail("event takes a name", error);
            if (!Room(s.events.size(), "events", error)) return false;
            if (!Close(error)) return false;
            message_ = nullptr;
            s.events.push_back({words[1], doc});
            last_doc_ = &s.events.back().doc;
            return true;
        }
        Type type;
        if (TypeNamed(key, &type) || key[0] == '@') return FieldLine(words, doc, error);
        return Fail("unknown word '" + key + "'", error);
    }

    bool Finish(bool whole, std::string* error) {
        line_ = 0;
        if (!Close(error)) return false;
        if (out_->sections.empty()) return Fail("no interface in the description", error);
        // Every interface extended is in the text, and names are unique.
        std::set<std::string> sections, messages, pulses;
        std::set<uint16_t> numbers;
        std::set<int> codes;
        for (const Section& s : out_->sections) {
            if (!sections.insert(s.name).second) return Fail("interface " + s.name + " twice", error);
            for (const Message& m : s.messages) {
                line_ = m.line;
                if (!messages.insert(m.name).second) return Fail("message " + m.name + " twice", error);
                if (!numbers.insert(m.number).second) return Fail("message number " + Hex16(m.number) + " twice", error);
            }
            for (const Pulse& p : s.pulses) {
                line_ = p.line;
                if (!pulses.insert(p.name).second || !codes.insert(p.code).second)
                    return Fail("pulse " + p.name + " (code " + std::to_string(p.code) + ") twice", error);
            }
        }
        line_ = 0;
        if (!whole) return true;
        for (const Section& s : out_->sections)
            for (const std::string& e : s.extends)
                if (sections.count(e) == 0)
                    return Fail("interface " + s.name + " extends " + e + ", which the description does not hold", error);
        return true;
    }

private:
    static std::string Trim(const std::string& text) {
        const size_t a = text.find_first_not_of(" \t\r");
        if (a == std::string::npos) return "";
        return text.substr(a, text.find_last_not_of(" \t\r") - a + 1);
    }

    bool Fail(const std::string& what, std::string* error) const {
        *error = line_ > 0 ? "line " + std::to_string(line_) + ": " + what : what;
        return false;
    }

    // Another item fits beside the `count` there are.
    bool Room(size_t count, const char* what, std::string* error) const {
        return count < kMaxItems || Fail("more than " + std::to_string(kMaxItems) + " " + what, error);
    }

    bool Doc(const std::string& text, std::string* error) {
        if (last_doc_ == nullptr) return Fail("doc follows the item it describes", error);
        *last_doc_ += last_doc_->empty() ? text : " " + text;
        return true;
    }

    // "NAME [= CONSTANT]" from words[at].
    bool NameAndConstant(const std::vector<std::string>& words, size_t at, std::string* name, std::string* cpp,
                         std::string* error) {
        if (words.size() <= at || !Identifier(words[at])) return Fail("a name is needed", error);
        *name = words[at];
        if (words.size() == at + 1) return true;
        if (words.size() != at + 3 || words[at + 1] != "=" || !CppName(words[at + 2]))
            return Fail("after the name only '= CONSTANT' may follow", error);
        *cpp = words[at + 2];
        return true;
    }

    bool InterfaceLine(const std::vector<std::string>& words, const std::string& doc, std::string* error) {
        if (words.size() != 2 || !Identifier(words[1])) return Fail("interface takes a name", error);
        if (!Room(out_->sections.size(), "interfaces", error)) return false;
        if (!Close(error)) return false;
        message_ = nullptr;
        out_->sections.push_back({});
        out_->sections.back().name = words[1];
        out_->sections.back().doc = doc;
        last_doc_ = &out_->sections.back().doc;
        return true;
    }

    bool StatusLine(const std::vector<std::string>& words, const std::string& doc, std::string* error) {
        Status st;
        st.line = line_;
        if (words.size() < 3 || !Number(words[1], &st.value) || st.value < INT32_MIN || st.value > INT32_MAX)
            return Fail("status takes a number and a name", error);
        if (!NameAndConstant(words, 2, &st.name, &st.cpp, error)) return false;
        st.doc = doc;
        std::vector<Status>& to = message_ != nullptr ? message_->statuses : out_->sections.back().statuses;
        if (!Room(to.size(), "statuses", error)) return false;
        to.push_back(st);
        last_doc_ = &to.back().doc;
        return true;
    }

    bool MessageLine(const std::vector<std::string>& words, const std::string& doc, std::string* error) {
        if (!Close(error)) return false;
        Message m;
        m.line = line_;
        int64_t n = 0;
        if (words.size() < 3 || !Number(words[1], &n) || n < 0 || n > UINT16_MAX)
            return Fail("message takes a type number (0 to 0xffff) and a name", error);
        m.number = static_cast<uint16_t>(n);
        if (!NameAndConstant(words, 2, &m.name, &m.cpp, error)) return false;
        m.doc = doc;
        Section& s = out_->sections.back();
        if (!Room(s.messages.size(), "messages", error)) return false;
        s.messages.push_back(m);
        message_ = &s.messages.back();
        last_doc_ = &message_->doc;
        return true;
    }

    bool PulseLine(const std::vector<std::string>& words, const std::string& doc, std::string* error) {
        if (!Close(error)) return false;
        message_ = nullptr;
        Pulse p;
        p.line = line_;
        int64_t n = 0;
        if (words.size() < 3 || !Number(words[1], &n) || n < -128 || n > 127)
            return Fail("pulse takes a code (-128 to 127) and a name", error);
        p.code = static_cast<int>(n);
        if (!NameAndConstant(words, 2, &p.name, &p.cpp, error)) return false;
        p.doc = doc;
        if (!Room(out_->sections.back().pulses.size(), "pulses", error)) return false;
        out_->sections.back().pulses.push_back(p);
        last_doc_ = &out_->sections.back().pulses.back().doc;
        return true;
    }

    // "request|reply [STRUCT] [size N]"
    bool LayoutLine(const std::vector<std::string>& words, const std::string& doc, std::string* error) {
        if (message_ == nullptr) return Fail(words[0] + " belongs to a message", error);
        if (!Close(error)) return false;
        const bool request = words[0] == "request";
        Layout& l = request ? message_->request : message_->reply;
        if (l.present) return Fail("the message has one " + words[0], error);
        l.present = true;
        l.line = line_;
        size_t at = 1;
        if (at < words.size() && words[at] != "size") {
            if (!CppName(words[at])) return Fail("'" + words[at] + "' is not a C++ struct name", error);
            l.cpp = words[at++];
        }
        if (at < words.size()) {
            int64_t n = 0;
            if (words[at] != "size" || at + 2 != words.size() || !Number(words[at + 1], &n) || n < 0)
                return Fail(words[0] + " takes a C++ struct name, then 'size N'", error);
            stated_size_ = n;
        }
        if (request) {
            Field type;
            type.name = "type";
            type.type = Type::kU16;
            type.implicit = true;
            type.value = message_->number;
            type.line = line_;
            l.fields.push_back(type);
        }
        layout_ = &l;
        layout_request_ = request;
        (void)doc;  // the layout's line carries no doc of its own
        last_doc_ = nullptr;
        return true;
    }

    // "[@OFFSET] TYPE NAME[ [N|FIELD] ] [max FIELD] [= VALUE]"
    bool FieldLine(const std::vector<std::string>& words, const std::string& doc, std::string* error) {
        if (layout_ == nullptr) return Fail("a field belongs to a request or a reply", error);
        size_t at = 0;
        Field f;
        f.line = line_;
        f.doc = doc;
        int64_t stated = -1;
        if (words[0][0] == '@') {
            if (!Number(words[0].substr(1), &stated) || stated < 0) return Fail("bad offset '" + words[0] + "'", error);
            ++at;
        }
        if (at + 1 >= words.size() || !TypeNamed(words[at], &f.type))
            return Fail("a field is TYPE NAME, with TYPE one of i8 u8 i16 u16 i32 u32 i64 u64 char", error);
        std::string name = words[at + 1];
        at += 2;
        const size_t bracket = name.find('[');
        if (bracket != std::string::npos) {
            if (name.back() != ']') return Fail("bad array '" + name + "'", error);
            const std::string inside = name.substr(bracket + 1, name.size() - bracket - 2);
            name = name.substr(0, bracket);
            f.array = true;
            int64_t n = 0;
            if (Number(inside, &n)) {
                if (n < 1 || static_cast<size_t>(n) > kMaxArrayElements)
                    return Fail("array '" + name + "' needs 1 to " + std::to_string(kMaxArrayElements) + " elements",
                                error);
                f.count = static_cast<size_t>(n);
            } else if (Identifier(inside, true)) {
                f.length = inside;
                f.count = 0;
            } else {
                return Fail("bad array '" + words[at - 1] + "'", error);
            }
        }
        if (!Identifier(name, true)) return Fail("'" + name + "' is not a field name", error);
        if (static_cast<size_t>(std::count(name.begin(), name.end(), '.')) >= kMaxNesting)
            return Fail("'" + name + "' nests deeper than " + std::to_string(kMaxNesting) + " levels", error);
        f.name = name;
        if (at + 1 < words.size() && words[at] == "max") {
            if (!f.Variable() || layout_request_) return Fail("max bounds the variable data of a reply", error);
            f.max = words[at + 1];
            at += 2;
        }
        if (at + 1 < words.size() && words[at] == "=" && name == "type" && layout_request_ &&
            layout_->fields.size() == 1) {
            // The message type, written out as the canonical form does.
            int64_t v = 0;
            if (!Number(words[at + 1], &v) || v != message_->number || f.type != Type::kU16 || stated > 0)
                return Fail("the type field is u16 type = the message number, at offset 0", error);
            layout_->fields[0].doc = doc;
            return at + 2 == words.size() ? true : Fail("unexpected '" + words[at + 2] + "'", error);
        }
        if (at != words.size()) return Fail("unexpected '" + words[at] + "'", error);
        if (!layout_->fields.empty() && layout_->fields.back().Variable())
            return Fail("variable data ('" + layout_->fields.back().name + "') comes last", error);
        if (layout_->fields.size() - (layout_request_ ? 1 : 0) >= kMaxFields)
            return Fail("more than " + std::to_string(kMaxFields) + " fields in a layout", error);
        for (const Field& other : layout_->fields)
            if (other.name == f.name) return Fail("field '" + f.name + "' twice", error);
        if (f.Variable()) {
            const Field* counter = layout_->Find(f.length);
            if (counter == nullptr || counter->array || !IsInteger(counter->type))
                return Fail("the length of '" + f.name + "' must be an integer field before it", error);
        }
        f.offset = static_cast<size_t>(stated);  // checked when the layout closes
        stated_offsets_.push_back(stated);
        layout_->fields.push_back(f);
        return true;
    }

    // Computes the offsets and size of the open layout and checks what the
    // text stated about them.
    bool Close(std::string* error) {
        if (layout_ == nullptr) return CloseMessage(error);
        Layout& l = *layout_;
        size_t at = 0, align = 1;
        size_t stated = 0;
        for (Field& f : l.fields) {
            const size_t size = TypeSize(f.type);
            align = std::max(align, size);
            const int64_t said = f.implicit ? -1 : stated_offsets_[stated++];
            if (f.Variable()) continue;
            f.offset = Align(at, size);
            at = f.offset + size * f.count;
            if (at > kMaxLayoutSize) {
                line_ = f.line;
                return Fail("field '" + f.name + "' ends beyond the " + std::to_string(kMaxLayoutSize) +
                                " bytes a message holds",
                            error);
            }
            if (said >= 0 && static_cast<size_t>(said) != f.offset) {
                line_ = f.line;
                return Fail("field '" + f.name + "' is at offset " + std::to_string(f.offset) +
                                " by natural alignment, not " + std::to_string(said),
                            error);
            }
        }
        l.size = Align(at, align);
        if (l.size > kMaxLayoutSize) {
            line_ = l.line;
            return Fail("the fixed part, padded, is beyond the " + std::to_string(kMaxLayoutSize) +
                            " bytes a message holds",
                        error);
        }
        for (size_t i = 0; i < l.fields.size(); ++i) {
            Field& f = l.fields[i];
            const int64_t said = f.implicit ? -1 : stated_offsets_[i - (l.fields[0].implicit ? 1 : 0)];
            if (!f.Variable()) continue;
            f.offset = Align(l.size, TypeSize(f.type));
            if (said >= 0 && static_cast<size_t>(said) != f.offset) {
                line_ = f.line;
                return Fail("variable data '" + f.name + "' follows the fixed part at offset " +
                                std::to_string(f.offset) + ", not " + std::to_string(said),
                            error);
            }
        }
        if (stated_size_ >= 0 && static_cast<size_t>(stated_size_) != l.size) {
            line_ = l.line;
            return Fail("the fixed part is " + std::to_string(l.size) + " bytes by natural alignment, not " +
                            std::to_string(stated_size_),
                        error);
        }
        layout_ = nullptr;
        stated_size_ = -1;
        stated_offsets_.clear();
        return CloseMessage(error);
    }

    // A reply's `max` names a field of the request.
    bool CloseMessage(std::string* error) {
        if (message_ == nullptr) return true;
        for (const Field& f : message_->reply.fields) {
            if (f.max.empty()) continue;
            const Field* bound = message_->request.Find(f.max);
            if (bound == nullptr || bound->array || !IsInteger(bound->type)) {
                line_ = f.line;
                return Fail("the max of '" + f.name + "' must be an integer field of the request", error);
            }
        }
        return true;
    }

    ::msgkit::iface::Interface* out_;
    int line_ = 0;
    Message* message_ = nullptr;
    Layout* layout_ = nullptr;
    bool layout_request_ = false;
    int64_t stated_size_ = -1;
    std::vector<int64_t> stated_offsets_;  // per written field, -1 where none was written
    std::string* last_doc_ = nullptr;
};

// --- Printing

std::string FieldDecl(const Field& f) {
    std::string text = std::string(TypeName(f.type)) + " " + f.name;
    if (f.Variable()) text += "[" + f.length + "]";
    else if (f.array) text += "[" + std::to_string(f.count) + "]";
    if (!f.max.empty()) text += " max " + f.max;
    if (f.implicit) text += " = " + Hex16(f.value);
    return text;
}

std::string Doc(const std::string& doc) { return doc.empty() ? "" : " -- " + Shown(doc); }

std::string Constant(const std::string& cpp) { return cpp.empty() ? "" : " = " + cpp; }

void LayoutText(const char* what, const Layout& l, std::string* out) {
    if (!l.present) return;
    *out += std::string("  ") + what + (l.cpp.empty() ? "" : " " + l.cpp) + " size " + std::to_string(l.size) + "\n";
    for (const Field& f : l.fields)
        *out += "    @" + std::to_string(f.offset) + " " + FieldDecl(f) + Doc(f.doc) + "\n";
}

void StatusText(const char* indent, const Status& s, std::string* out) {
    *out += std::string(indent) + "status " + std::to_string(s.value) + " " + s.name + Constant(s.cpp) + Doc(s.doc) + "\n";
}

std::string LayoutJson(const Layout& l) {
    if (!l.present) return "null";
    std::string out = "{\"struct\":" + (l.cpp.empty() ? std::string("null") : JsonString(l.cpp)) +
                      ",\"size\":" + std::to_string(l.size) + ",\"fields\":[";
    for (size_t i = 0; i < l.fields.size(); ++i) {
        const Field& f = l.fields[i];
        out += std::string(i ? "," : "") + "{\"name\":" + JsonString(f.name) + ",\"type\":\"" + TypeName(f.type) +
               "\",\"offset\":" + std::to_string(f.offset) + ",\"size\":" + std::to_string(TypeSize(f.type) * f.count);
        if (f.array && !f.Variable()) out += ",\"count\":" + std::to_string(f.count);
        if (f.Variable()) out += ",\"length\":" + JsonString(f.length);
        if (!f.max.empty()) out += ",\"max\":" + JsonString(f.max);
        if (f.implicit) out += ",\"value\":" + std::to_string(f.value);
        if (!f.doc.empty()) out += ",\"doc\":" + JsonString(f.doc);
        out += "}";
    }
    return out + "]}";
}

std::string StatusesJson(const std::vector<Status>& statuses) {
    std::string out = "[";
    for (size_t i = 0; i < statuses.size(); ++i) {
        const Status& s = statuses[i];
        out += std::string(i ? "," : "") + "{\"value\":" + std::to_string(s.value) + ",\"name\":" + JsonString(s.name);
        if (!s.doc.empty()) out += ",\"doc\":" + JsonString(s.doc);
        out += "}";
    }
    return out + "]";
}

std::string Optional(const char* key, const std::string& value) {
    return value.empty() ? "" : std::string(",\"") + key + "\":" + JsonString(value);
}

// --- Checking

std::string CString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

void CheckLayout(const std::string& where, const Message& m, const char* what, const Layout& l, std::string* out) {
    if (!l.present || l.cpp.empty()) return;
    const std::string& s = l.cpp;
    for (const Field& f : l.fields) {
        if (f.Variable()) continue;
        const std::string at = where + std::to_string(f.line) + ": " + m.name + " " + what + " field '" + f.name + "'";
        const std::string member = "std::declval<" + s + "&>()." + f.name;
        const size_t size = TypeSize(f.type) * f.count;
        *out += "static_assert(offsetof(" + s + ", " + f.name + ") == " + std::to_string(f.offset) + ", " +
                CString(at + ": " + s + " does not have it at offset " + std::to_string(f.offset)) + ");\n";
        *out += "static_assert(sizeof(" + member + ") == " + std::to_string(size) + ", " +
                CString(at + ": " + s + " does not make it " + std::to_string(size) + " bytes (" + FieldDecl(f) + ")") +
                ");\n";
        if (IsInteger(f.type))
            *out += "static_assert(std::is_signed<std::remove_all_extents_t<std::remove_reference_t<decltype(" + member +
                    ")>>>::value == " + (Info(f.type).is_signed ? "true" : "false") + ", " +
                    CString(at + ": " + s + " does not make it " + (Info(f.type).is_signed ? "signed" : "unsigned")) +
                    ");\n";
    }
    *out += "static_assert(sizeof(" + s + ") == " + std::to_string(l.size) + ", " +
            CString(where + std::to_string(l.line) + ": " + m.name + " " + what + ": " + s + " is not " +
                    std::to_string(l.size) + " bytes") +
            ");\n";
}

}  // namespace

size_t TypeSize(Type type) { return Info(type).size; }
const char* TypeName(Type type) { return Info(type).name; }
bool TypeNamed(const std::string& word, Type* type) {
    for (const TypeInfo& t : kTypes)
        if (word == t.name) {
            *type = t.type;
            return true;
        }
    return false;
}

const Field* Layout::Find(const std::string& name) const {
    for (const Field& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

const Field* Layout::VariableField() const {
    for (const Field& f : fields)
        if (f.Variable()) return &f;
    return nullptr;
}

const Message* Interface::FindMessage(const std::string& name_or_number) const {
    int64_t n = 0;
    if (Number(name_or_number, &n)) return n >= 0 && n <= UINT16_MAX ? FindMessage(static_cast<uint16_t>(n)) : nullptr;
    for (const Section& s : sections)
        for (const Message& m : s.messages)
            if (m.name == name_or_number) return &m;
    return nullptr;
}

const Message* Interface::FindMessage(uint16_t number) const {
    for (const Section& s : sections)
        for (const Message& m : s.messages)
            if (m.number == number) return &m;
    return nullptr;
}

const Pulse* Interface::FindPulse(int code) const {
    for (const Section& s : sections)
        for (const Pulse& p : s.pulses)
            if (p.code == code) return &p;
    return nullptr;
}

std::string Interface::StatusName(const Message& message, int64_t status) const {
    for (const Status& s : message.statuses)
        if (s.value == status) return s.name;
    for (const Section& sec : sections)
        for (const Status& s : sec.statuses)
            if (s.value == status) return s.name;
    return "";
}

bool IsText(const std::string& text, std::string* error) {
    int line = 1;
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8Length(text, at);
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '\0' || length == 0) {
            char byte[8];
            snprintf(byte, sizeof byte, "0x%02x", c);
            *error = "line " + std::to_string(line) + ": byte " + byte +
                     (c == '\0' ? "" : " is not UTF-8") + ": the description is binary, not text";
            return false;
        }
        if (c == '\n') ++line;
        at += length;
    }
    return true;
}

bool Parse(const std::string& text, Interface* out, std::string* error, bool whole) {
    if (text.size() > kMaxTextSize) {
        *error = "the description is larger than " + std::to_string(kMaxTextSize) + " bytes";
        return false;
    }
    if (!IsText(text, error)) return false;
    try {
        Interface parsed;
        Parser parser(&parsed);
        std::istringstream in(text);
        int number = 0;
        for (std::string line; std::getline(in, line);)
            if (!parser.Line(++number, line, error)) return false;
        if (!parser.Finish(whole, error)) return false;
        *out = std::move(parsed);
        return true;
    } catch (const std::bad_alloc&) {
        *error = "out of memory for the description";
        return false;
    }
}

std::string FormatText(const Interface& iface) {
    std::string out;
    for (const Section& s : iface.sections) {
        if (!out.empty()) out += "\n";
        out += "interface " + s.name + Doc(s.doc) + "\n";
        if (!s.header.empty()) out += "header " + Shown(s.header) + "\n";
        if (!s.extends.empty()) {
            out += "extends";
            for (const std::string& e : s.extends) out += " " + e;
            out += "\n";
        }
        for (const Status& st : s.statuses) StatusText("", st, &out);
        for (const Message& m : s.messages) {
            out += "\nmessage " + Hex16(m.number) + " " + m.name + Constant(m.cpp) + Doc(m.doc) + "\n";
            LayoutText("request", m.request, &out);
            LayoutText("reply", m.reply, &out);
            for (const Status& st : m.statuses) StatusText("  ", st, &out);
            for (const Error& e : m.errors) out += "  error " + e.name + Doc(e.doc) + "\n";
        }
        if (!s.pulses.empty() || !s.events.empty()) out += "\n";
        for (const Pulse& p : s.pulses)
            out += "pulse " + std::to_string(p.code) + " " + p.name + Constant(p.cpp) + Doc(p.doc) + "\n";
        for (const Event& e : s.events) out += "event " + e.name + Doc(e.doc) + "\n";
    }
    return out;
}

std::string FormatJson(const Interface& iface) {
    std::string out = "{\"interfaces\":[";
    for (size_t i = 0; i < iface.sections.size(); ++i) {
        const Section& s = iface.sections[i];
        out += std::string(i ? "," : "") + "{\"name\":" + JsonString(s.name) + Optional("doc", s.doc) +
               Optional("header", s.header) + ",\"extends\":[";
        for (size_t e = 0; e < s.extends.size(); ++e) out += std::string(e ? "," : "") + JsonString(s.extends[e]);
        out += "],\"statuses\":" + StatusesJson(s.statuses) + ",\"messages\":[";
        for (size_t j = 0; j < s.messages.size(); ++j) {
            const Message& m = s.messages[j];
            out += std::string(j ? "," : "") + "{\"number\":" + std::to_string(m.number) +
                   ",\"name\":" + JsonString(m.name) + Optional("doc", m.doc) +
                   ",\"request\":" + LayoutJson(m.request) + ",\"reply\":" + LayoutJson(m.reply) +
                   ",\"statuses\":" + StatusesJson(m.statuses) + ",\"errors\":[";
            for (size_t e = 0; e < m.errors.size(); ++e)
                out += std::string(e ? "," : "") + "{\"name\":" + JsonString(m.errors[e].name) +
                       Optional("doc", m.errors[e].doc) + "}";
            out += "]}";
        }
        out += "],\"pulses\":[";
        for (size_t j = 0; j < s.pulses.size(); ++j)
            out += std::string(j ? "," : "") + "{\"code\":" + std::to_string(s.pulses[j].code) +
                   ",\"name\":" + JsonString(s.pulses[j].name) + Optional("doc", s.pulses[j].doc) + "}";
        out += "],\"events\":[";
        for (size_t j = 0; j < s.events.size(); ++j)
            out += std::string(j ? "," : "") + "{\"name\":" + JsonString(s.events[j].name) +
                   Optional("doc", s.events[j].doc) + "}";
        out += "]}";
    }
    return out + "]}\n";
}

std::string GenerateCheck(const Interface& iface, const std::string& source) {
    std::string out = "// Generated from " + source +
                      " by msgkit-interface: the description and its C++ protocol header agree.\n"
                      "#include <stddef.h>\n\n#include <type_traits>\n#include <utility>\n\n";
    for (const Section& s : iface.sections)
        if (!s.header.empty()) out += "#include <" + s.header + ">\n";
    const std::string where = source + ":";
    for (const Section& s : iface.sections) {
        out += "\n// interface " + s.name + "\n";
        auto constant = [&](const std::string& cpp, int64_t value, int line, const std::string& what) {
            if (cpp.empty()) return;
            out += "static_assert(" + cpp + " == " + std::to_string(value) + ", " +
                   CString(where + std::to_string(line) + ": " + what + " is " + std::to_string(value) + ", " + cpp +
                           " is not") +
                   ");\n";
        };
        for (const Status& st : s.statuses) constant(st.cpp, st.value, st.line, "status " + st.name);
        for (const Message& m : s.messages) {
            constant(m.cpp, m.number, m.line, "message " + m.name);
            for (const Status& st : m.statuses) constant(st.cpp, st.value, st.line, "status " + st.name);
            CheckLayout(where, m, "request", m.request, &out);
            CheckLayout(where, m, "reply", m.reply, &out);
        }
        for (const Pulse& p : s.pulses) constant(p.cpp, p.code, p.line, "pulse " + p.name);
    }
    return out;
}

namespace {

bool EncodeRequest(const Message& message, const std::vector<Argument>& args, std::vector<uint8_t>* request,
                   size_t* reply_size, std::string* error) {
    const Layout& req = message.request;
    std::vector<uint8_t> bytes(req.size, 0);
    std::vector<uint8_t> data;
    std::map<std::string, int64_t> values;  // integer fields, for lengths and bounds
    std::set<std::string> given;
    std::string names;
    for (const Field& f : req.fields)
        if (!f.implicit) names += (names.empty() ? "" : ", ") + f.name;
    for (const Argument& a : args) {
        const Field* f = req.Find(a.name);
        if (f == nullptr || f->implicit) {
            *error = f != nullptr ? "field 'type' is the message's own (" + Hex16(message.number) + ")"
                                  : "no field '" + a.name + "' in the request of " + message.name +
                                        (names.empty() ? " (it has none)" : " (its fields: " + names + ")");
            return false;
        }
        if (!given.insert(a.name).second) {
            *error = "field '" + a.name + "' given twice";
            return false;
        }
        const std::string bad = "bad value '" + a.value + "' for " + FieldDecl(*f) + " of " + message.name + ": ";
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
            value.assign(a.value.begin(), a.value.end());
        } else if (f->type == Type::kU8) {
            if (a.value.size() % 2 != 0 ||
                !std::all_of(a.value.begin(), a.value.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; })) {
                *error = bad + "u8 data is hex digits, two a byte";
                return false;
            }
            for (size_t i = 0; i < a.value.size(); i += 2)
                value.push_back(static_cast<uint8_t>(strtoul(a.value.substr(i, 2).c_str(), nullptr, 16)));
        } else {
            std::istringstream in(a.value);
            for (std::string item; std::getline(in, item, ',');) {
                std::vector<uint8_t> one(TypeSize(f->type));
                if (!IntegerBytes(f->type, item, one.data(), &why)) {
                    *error = bad + why + ", comma-separated";
                    return false;
                }
                value.insert(value.end(), one.begin(), one.end());
            }
        }
        if (f->Variable()) {
            data = value;
            continue;
        }
        if (value.size() > TypeSize(f->type) * f->count) {
            *error = bad + "more than its " + std::to_string(f->count) + " elements";
            return false;
        }
        std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(f->offset));
    }
    uint16_t type = message.number;
    if (!bytes.empty()) memcpy(bytes.data(), &type, sizeof type);
    if (const Field* v = req.VariableField()) {
        // The length follows the data unless the caller set it.
        const Field* counter = req.Find(v->length);
        if (given.count(counter->name) == 0) {
            const size_t n = data.size() / TypeSize(v->type);
            std::vector<uint8_t> length(TypeSize(counter->type));
            std::string why;
            if (!IntegerBytes(counter->type, std::to_string(n), length.data(), &why)) {
                *error = "too much data for '" + v->name + "': " + why;
                return false;
            }
            std::copy(length.begin(), length.end(), bytes.begin() + static_cast<std::ptrdiff_t>(counter->offset));
            values[counter->name] = static_cast<int64_t>(n);
        }
        if (data.size() > kMaxLayoutSize - v->offset) {
            *error = "the request of " + message.name + " would be larger than the " +
                     std::to_string(kMaxLayoutSize) + " bytes a message holds";
            return false;
        }
        bytes.resize(v->offset, 0);
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    size_t reply = message.reply.present ? message.reply.size : 0;
    if (const Field* v = message.reply.VariableField()) {
        int64_t elements = 4096;  // no bound named: room enough for a look
        if (!v->max.empty()) elements = values.count(v->max) != 0 ? std::max<int64_t>(values[v->max], 0) : 0;
        const auto most = static_cast<int64_t>(kMaxReplyElements);
        reply = std::min(kMaxLayoutSize,
                         v->offset + static_cast<size_t>(std::min(elements, most)) * TypeSize(v->type));
    }
    *request = std::move(bytes);
    *reply_size = reply;
    return true;
}

}  // namespace

bool Encode(const Message& message, const std::vector<Argument>& args, std::vector<uint8_t>* request,
            size_t* reply_size, std::string* error) {
    try {
        return EncodeRequest(message, args, request, reply_size, error);
    } catch (const std::bad_alloc&) {
        *error = "out of memory for the request of " + message.name + " (" + std::to_string(message.request.size) +
                 " bytes and its data)";
        return false;
    }
}

std::vector<Value> Decode(const Layout& layout, const std::vector<uint8_t>& bytes, size_t* used) {
    std::vector<Value> out;
    std::map<std::string, int64_t> values;
    size_t end = 0;
    for (const Field& f : layout.fields) {
        Value v;
        v.name = f.name;
        size_t count = f.count;
        if (f.Variable()) {
            const int64_t n = values.count(f.length) != 0 ? values[f.length] : 0;
            const size_t room = bytes.size() > f.offset ? (bytes.size() - f.offset) / TypeSize(f.type) : 0;
            count = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(n, static_cast<int64_t>(room))));
        }
        const size_t size = TypeSize(f.type) * count;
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
    if (used != nullptr) *used = std::max(end, std::min(layout.size, bytes.size()));
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Only well-formed UTF-8 passes, C1 controls escaped; anything
            // else becomes U+FFFD.
            const size_t n = Utf8Length(text, i);
            if (n == 0) {
                out += "\\ufffd";
            } else if (Control(text, i, n)) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
                out += esc;
                i += n - 1;
            } else {
                out += text.substr(i, n);
                i += n - 1;
            }
        }
    }
    return out + "\"";
}

}  // namespace msgkit::iface
