// The build-time check: static_asserts that tie a description to the C++
// structs and constants of its header.
#include "internal.h"

namespace msgkit::iface {
namespace {

// Builds the quoted C++ literal that each assertion carries as its message. Quotes and backslashes
// get a backslash, so a"b becomes "a\"b", and control characters are dropped because a raw newline
// would end the literal in the middle of the generated line.
std::string CString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as
        // negative, fall below 0x20 and vanish from the message.
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// Appends the assertions for one layout to `out`: offset, size and, for integers, signedness of
// each fixed field, then the size of the whole struct. `what` is "request" or "reply" and serves
// only the messages.
void CheckLayout(const std::string& where, const Message& m, const char* what, const Layout& l,
                 std::string* out) {
    if (!l.present || l.cpp.empty()) return;
    const std::string& s = l.cpp;
    for (const Field& f : l.fields) {
        // Variable data has a length known only at run time, so there is no fixed sizeof to
        // compare with.
        if (f.Variable()) continue;
        const std::string at =
            where + std::to_string(f.line) + ": " + m.name + " " + what + " field '" + f.name + "'";
        // declval gives an lvalue of the struct in an unevaluated context, so the member can be
        // measured without constructing an object. A dotted name simply continues the member
        // access.
        const std::string member = "std::declval<" + s + "&>()." + f.name;
        // The whole array in bytes: a u32 field with count 4 must have sizeof 16. A scalar has
        // count 1.
        const size_t size = TypeSize(f.type) * f.count;
        *out += "static_assert(offsetof(" + s + ", " + f.name + ") == " + std::to_string(f.offset) +
                ", " +
                CString(at + ": " + s + " does not have it at offset " + std::to_string(f.offset)) +
                ");\n";
        *out += "static_assert(sizeof(" + member + ") == " + std::to_string(size) + ", " +
                CString(at + ": " + s + " does not make it " + std::to_string(size) + " bytes (" +
                        FieldDecl(f) + ")") +
                ");\n";
        // is_signed is false for an array type, so the extents are stripped first; otherwise a
        // matching array of signed integers would fail its assertion.
        if (IsInteger(f.type))
            *out +=
                "static_assert(std::is_signed<std::remove_all_extents_t<std::remove_reference_t<"
                "decltype(" +
                member + ")>>>::value == " + (IsSigned(f.type) ? "true" : "false") + ", " +
                CString(at + ": " + s + " does not make it " +
                        (IsSigned(f.type) ? "signed" : "unsigned")) +
                ");\n";
    }
    *out += "static_assert(sizeof(" + s + ") == " + std::to_string(l.size) + ", " +
            CString(where + std::to_string(l.line) + ": " + m.name + " " + what + ": " + s +
                    " is not " + std::to_string(l.size) + " bytes") +
            ");\n";
}

}  // namespace

std::string GenerateCheck(const Interface& iface, const std::string& source) {
    std::string out = "// Generated from " + source +
                      " by msgkit-interface: the description and its C++ protocol header agree.\n"
                      "#include <stddef.h>\n\n#include <type_traits>\n#include <utility>\n\n";
    // All headers are included ahead of the first assertion, since the asserted structs and
    // constants have to be declared by then. A section without a header adds no include.
    for (const Section& s : iface.sections)
        if (!s.header.empty()) out += "#include <" + s.header + ">\n";
    const std::string where = source + ":";
    for (const Section& s : iface.sections) {
        out += "\n// interface " + s.name + "\n";
        // Emits one assertion that a C++ constant has the described value; a description entry
        // that names no constant is skipped. With `cpp` kBusy and value 3 it writes
        // static_assert(kBusy == 3, ...), the message leading with source and line.
        auto constant = [&](const std::string& cpp, int64_t value, int line,
                            const std::string& what) {
            if (cpp.empty()) return;
            out += "static_assert(" + cpp + " == " + std::to_string(value) + ", " +
                   CString(where + std::to_string(line) + ": " + what + " is " +
                           std::to_string(value) + ", " + cpp + " is not") +
                   ");\n";
        };
        for (const Status& st : s.statuses)
            constant(st.cpp, st.value, st.line, "status " + st.name);
        for (const Message& m : s.messages) {
            constant(m.cpp, m.number, m.line, "message " + m.name);
            for (const Status& st : m.statuses)
                constant(st.cpp, st.value, st.line, "status " + st.name);
            CheckLayout(where, m, "request", m.request, &out);
            CheckLayout(where, m, "reply", m.reply, &out);
        }
        for (const Pulse& p : s.pulses) constant(p.cpp, p.code, p.line, "pulse " + p.name);
    }
    return out;
}

}  // namespace msgkit::iface
