// Printing a description: the canonical text form and JSON.
#include "internal.h"

namespace msgkit::iface {

// Shared by the canonical text, the encoder's errors and the generated assertions, so all of them
// show a field the same way, for example "u8 data[len] max limit".
std::string FieldDecl(const Field& f) {
    std::string text = std::string(TypeName(f.type)) + " " + f.name;
    // Variable data is declared with brackets too, so it is tested before `array`; the other way
    // round its element count would be printed in place of the name of its length field.
    if (f.Variable())
        text += "[" + f.length + "]";
    else if (f.array)
        text += "[" + std::to_string(f.count) + "]";
    if (!f.max.empty()) text += " max " + f.max;
    if (f.implicit) text += " = " + Hex16(f.value);
    return text;
}

namespace {

// The separator belongs to the doc, so an undocumented item ends cleanly after its name. Shown
// escapes control characters before the text can reach a terminal.
std::string Doc(const std::string& doc) { return doc.empty() ? "" : " -- " + Shown(doc); }

// Yields nothing for an item without a C++ name, so callers can append it unconditionally.
std::string Constant(const std::string& cpp) { return cpp.empty() ? "" : " = " + cpp; }

// Writes nothing for an absent layout, whereas LayoutJson writes null for it. A present one gets a
// line such as "  request foo size 8", then one line a field, led by its offset as in "@4".
void LayoutText(const char* what, const Layout& l, std::string* out) {
    if (!l.present) return;
    *out += std::string("  ") + what + (l.cpp.empty() ? "" : " " + l.cpp) + " size " +
            std::to_string(l.size) + "\n";
    for (const Field& f : l.fields)
        *out += "    @" + std::to_string(f.offset) + " " + FieldDecl(f) + Doc(f.doc) + "\n";
}

// `indent` shows whose status it is: none for a section's, two spaces for one that belongs to the
// message above it.
void StatusText(const char* indent, const Status& s, std::string* out) {
    *out += std::string(indent) + "status " + std::to_string(s.value) + " " + s.name +
            Constant(s.cpp) + Doc(s.doc) + "\n";
}

// An absent layout becomes null, so a message object has its request and reply keys in either
// case. "struct" is likewise null when no C++ struct is named.
std::string LayoutJson(const Layout& l) {
    if (!l.present) return "null";
    std::string out = "{\"struct\":" + (l.cpp.empty() ? std::string("null") : JsonString(l.cpp)) +
                      ",\"size\":" + std::to_string(l.size) + ",\"fields\":[";
    for (size_t i = 0; i < l.fields.size(); ++i) {
        const Field& f = l.fields[i];
        // The comma goes before each element but the first, the pattern all the lists here use, so
        // no trailing comma has to be removed. Sizes are in bytes for the whole field: u32 with
        // count 4 gives 16.
        out += std::string(i ? "," : "") + "{\"name\":" + JsonString(f.name) + ",\"type\":\"" +
               TypeName(f.type) + "\",\"offset\":" + std::to_string(f.offset) +
               ",\"size\":" + std::to_string(TypeSize(f.type) * f.count);
        // The keys tell the kinds of field apart: "count" marks a fixed array, "length" variable
        // data, and a scalar has neither.
        if (f.array && !f.Variable()) out += ",\"count\":" + std::to_string(f.count);
        if (f.Variable()) out += ",\"length\":" + JsonString(f.length);
        if (!f.max.empty()) out += ",\"max\":" + JsonString(f.max);
        if (f.implicit) out += ",\"value\":" + std::to_string(f.value);
        if (!f.doc.empty()) out += ",\"doc\":" + JsonString(f.doc);
        out += "}";
    }
    return out + "]}";
}

// Serves both a section's statuses and a message's own. An empty list gives [], and the C++
// constant of a status is not written.
std::string StatusesJson(const std::vector<Status>& statuses) {
    std::string out = "[";
    for (size_t i = 0; i < statuses.size(); ++i) {
        const Status& s = statuses[i];
        out += std::string(i ? "," : "") + "{\"value\":" + std::to_string(s.value) +
               ",\"name\":" + JsonString(s.name);
        if (!s.doc.empty()) out += ",\"doc\":" + JsonString(s.doc);
        out += "}";
    }
    return out + "]";
}

// The result starts with its own comma, so it may only follow another member of the object. An
// empty value leaves the key out altogether rather than writing an empty string.
std::string Optional(const char* key, const std::string& value) {
    return value.empty() ? "" : std::string(",\"") + key + "\":" + JsonString(value);
}

}  // namespace

// Prints sections in the order of the model, and within each the shared statuses, the messages
// with their details, then pulses and events. Both the text helpers and this function append to
// the same string.
std::string FormatText(const Interface& iface) {
    std::string out;
    for (const Section& s : iface.sections) {
        // `out` is empty only before the first section, so blank lines separate sections without
        // one leading the text.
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
            out +=
                "\nmessage " + Hex16(m.number) + " " + m.name + Constant(m.cpp) + Doc(m.doc) + "\n";
            LayoutText("request", m.request, &out);
            LayoutText("reply", m.reply, &out);
            for (const Status& st : m.statuses) StatusText("  ", st, &out);
            for (const Error& e : m.errors) out += "  error " + e.name + Doc(e.doc) + "\n";
        }
        // One blank line sets pulses and events off from the messages as a single group; with
        // neither there is none.
        if (!s.pulses.empty() || !s.events.empty()) out += "\n";
        for (const Pulse& p : s.pulses)
            out += "pulse " + std::to_string(p.code) + " " + p.name + Constant(p.cpp) + Doc(p.doc) +
                   "\n";
        for (const Event& e : s.events) out += "event " + e.name + Doc(e.doc) + "\n";
    }
    return out;
}

// Writes everything on one line, ended by a newline. The list keys of a section and a message
// appear even when empty, so a reader can iterate without testing for them. Message numbers are
// decimal here: 0x303 in the text form is 771.
std::string FormatJson(const Interface& iface) {
    std::string out = "{\"interfaces\":[";
    for (size_t i = 0; i < iface.sections.size(); ++i) {
        const Section& s = iface.sections[i];
        // "name" comes first unconditionally, which gives the optional members after it something
        // for their leading comma to follow.
        out += std::string(i ? "," : "") + "{\"name\":" + JsonString(s.name) +
               Optional("doc", s.doc) + Optional("header", s.header) + ",\"extends\":[";
        for (size_t e = 0; e < s.extends.size(); ++e)
            out += std::string(e ? "," : "") + JsonString(s.extends[e]);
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
                   ",\"name\":" + JsonString(s.pulses[j].name) + Optional("doc", s.pulses[j].doc) +
                   "}";
        out += "],\"events\":[";
        for (size_t j = 0; j < s.events.size(); ++j)
            out += std::string(j ? "," : "") + "{\"name\":" + JsonString(s.events[j].name) +
                   Optional("doc", s.events[j].doc) + "}";
        out += "]}";
    }
    return out + "]}\n";
}

}  // namespace msgkit::iface
