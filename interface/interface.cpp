// The description as a model: finding fields, messages, pulses and status
// names in what Parse built.
#include "interface.h"
#include "number.h"

namespace msgkit::iface {

// Compares the full name, dots included. The pointer refers into `fields` and is valid only while
// that vector is unchanged.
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

// The number is tried first, so text that parses as an integer is not looked up as a name. The
// range check precedes the cast because 65537 would otherwise wrap to 1 and find the wrong
// message.
const Message* Interface::FindMessage(const std::string& name_or_number) const {
    int64_t n = 0;
    if (ParseInteger(name_or_number, &n))
        return n >= 0 && n <= UINT16_MAX ? FindMessage(static_cast<uint16_t>(n)) : nullptr;
    for (const Section& s : sections)
        for (const Message& m : s.messages)
            if (m.name == name_or_number) return &m;
    return nullptr;
}

// The first match in section order wins, so an earlier section's message hides a later one with
// the same number.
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

// The message's own statuses come first and so override a section status of the same value. After
// them all sections are searched in order.
std::string Interface::StatusName(const Message& message, int64_t status) const {
    for (const Status& s : message.statuses)
        if (s.value == status) return s.name;
    for (const Section& sec : sections)
        for (const Status& s : sec.statuses)
            if (s.value == status) return s.name;
    return "";
}

}  // namespace msgkit::iface
