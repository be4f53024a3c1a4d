// Parsing a description, line by line, within the bounds of interface.h.
#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include "internal.h"
#include "number.h"

namespace msgkit::iface {
namespace {

// Builds an Interface from lines given in order: Line() for each, then Finish() once. What a line
// means depends on what is open: message_ and layout_ point at the message and the request or
// reply being filled, and Close() works out and checks a layout once a later line ends it. The
// first false ends the parse, so no method puts the state back after an error.
class Parser {
public:
    explicit Parser(Interface* out) : out_(out) {}

    // Splits a line into words and the text after " -- ", then picks the handler by the first
    // word. "status 3 busy -- try later" gives the words status, 3 and busy and the doc "try
    // later".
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
        // The words come from >>, which yields no empty ones, so words[0][0] exists. A '#' starts
        // a comment only at the first word.
        if (words.empty() || words[0][0] == '#') return true;
        const std::string& key = words[0];
        // Runs before the keys are told apart, so the words of a doc line are bounded too. Only
        // the path of a header gets the larger bound.
        for (size_t i = 0; i < words.size(); ++i) {
            const size_t most = key == "header" && i == 1 ? size_t{4096} : kMaxNameLength;
            if (words[i].size() > most)
                return Fail("'" + words[i].substr(0, 16) + "...' is longer than " +
                                std::to_string(most) + " bytes",
                            error);
        }
        // Cut from the text rather than joined from the words, so the spacing inside the doc is
        // kept; substr(3) drops the key itself.
        if (key == "doc") return Doc(Trim(Trim(text).substr(3)), error);
        if (key == "interface") return InterfaceLine(words, doc, error);
        if (out_->sections.empty())
            return Fail("a description begins with 'interface NAME'", error);
        // This reference holds for the rest of the call: only InterfaceLine adds a section, and
        // that key has returned above.
        Section& s = out_->sections.back();
        if (key == "header") {
            if (words.size() != 2) return Fail("header takes one path", error);
            s.header = words[1];
            return true;
        }
        if (key == "extends") {
            if (words.size() < 2) return Fail("extends names one interface or more", error);
            // Room takes the count before the last new item, and words also holds the key, hence
            // the 2. With 3 names there, "extends a b" asks for 3 + 3 - 2 = 4, the count before
            // the fifth.
            if (!Room(s.extends.size() + words.size() - 2, "interfaces extended", error))
                return false;
            s.extends.insert(s.extends.end(), words.begin() + 1, words.end());
            return true;
        }
        // A status or error ends the open layout, so a field after it is refused, but message_
        // stays: a reply may still follow the errors of its message.
        if ((key == "status" || key == "error") && !Close(error)) return false;
        if (key == "status") return StatusLine(words, doc, error);
        if (key == "error") {
            if (message_ == nullptr) return Fail("error belongs to a message", error);
            if (words.size() != 2 || words[1][0] != 'E' || !Identifier(words[1]))
                return Fail("error takes an errno name such as EPERM", error);
            if (!Room(message_->errors.size(), "errors of a message", error)) return false;
            message_->errors.push_back({words[1], doc});
            // Points into a vector that push_back may move, so it is taken after the push. Each
            // handler that adds an item with a doc sets it anew.
            last_doc_ = &message_->errors.back().doc;
            return true;
        }
        if (key == "message") return MessageLine(words, doc, error);
        if (key == "request" || key == "reply") return LayoutLine(words, doc, error);
        if (key == "pulse") return PulseLine(words, doc, error);
        if (key == "event") {
            if (words.size() != 2 || !Identifier(words[1]))
                return Fail("event takes a name", error);
            if (!Room(s.events.size(), "events", error)) return false;
            if (!Close(error)) return false;
            // From here a status belongs to the interface again, as StatusLine picks its list by
            // message_. Close comes first because it still needs the message for the max check.
            message_ = nullptr;
            s.events.push_back({words[1], doc});
            last_doc_ = &s.events.back().doc;
            return true;
        }
        Type type;
        // Only the kind of line is decided here; FieldLine reads the type again, after an offset
        // if there is one. An '@' alone is enough to get there, so a bad offset gets its own
        // error.
        if (TypeNamed(key, &type) || key[0] == '@') return FieldLine(words, doc, error);
        return Fail("unknown word '" + key + "'", error);
    }

    // Closes the last layout, which no later line ends, then makes the checks that need the whole
    // text. `whole` false leaves out only the check that extended interfaces are present.
    bool Finish(bool whole, std::string* error) {
        line_ = 0;
        if (!Close(error)) return false;
        if (out_->sections.empty()) return Fail("no interface in the description", error);
        // Every interface extended is in the text, and names are unique.
        std::set<std::string> sections, messages, pulses;
        std::set<uint16_t> numbers;
        std::set<int> codes;
        for (const Section& s : out_->sections) {
            if (!sections.insert(s.name).second)
                return Fail("interface " + s.name + " twice", error);
            for (const Message& m : s.messages) {
                line_ = m.line;
                if (!messages.insert(m.name).second)
                    return Fail("message " + m.name + " twice", error);
                if (!numbers.insert(m.number).second)
                    return Fail("message number " + Hex16(m.number) + " twice", error);
            }
            for (const Pulse& p : s.pulses) {
                line_ = p.line;
                if (!pulses.insert(p.name).second || !codes.insert(p.code).second)
                    return Fail("pulse " + p.name + " (code " + std::to_string(p.code) + ") twice",
                                error);
            }
        }
        line_ = 0;
        if (!whole) return true;
        // A second pass, once all names are gathered, so an interface may extend one that stands
        // further down.
        for (const Section& s : out_->sections)
            for (const std::string& e : s.extends)
                if (sections.count(e) == 0)
                    return Fail("interface " + s.name + " extends " + e +
                                    ", which the description does not hold",
                                error);
        return true;
    }

private:
    // Also drops the '\r' that getline leaves at the end of a CRLF line. Text of blanks alone
    // becomes empty before the length is computed from two positions.
    static std::string Trim(const std::string& text) {
        const size_t a = text.find_first_not_of(" \t\r");
        if (a == std::string::npos) return "";
        return text.substr(a, text.find_last_not_of(" \t\r") - a + 1);
    }

    // Returns false in every case so that callers can return it directly. A line_ of 0 leaves out
    // the line number.
    bool Fail(const std::string& what, std::string* error) const {
        *error = line_ > 0 ? "line " + std::to_string(line_) + ": " + what : what;
        return false;
    }

    // Another item fits beside the `count` there are.
    bool Room(size_t count, const char* what, std::string* error) const {
        return count < kMaxItems ||
               Fail("more than " + std::to_string(kMaxItems) + " " + what, error);
    }

    // Successive doc lines join with a space: "doc a" and then "doc b" give "a b", also after a
    // doc begun with " -- " on the item's own line.
    bool Doc(const std::string& text, std::string* error) {
        if (last_doc_ == nullptr) return Fail("doc follows the item it describes", error);
        *last_doc_ += last_doc_->empty() ? text : " " + text;
        return true;
    }

    // "NAME [= CONSTANT]" from words[at].
    bool NameAndConstant(const std::vector<std::string>& words, size_t at, std::string* name,
                         std::string* cpp, std::string* error) {
        // Takes exactly one word or three from `at` on. In "message 0x100 open = IO_OPEN" the name
        // is at 2 and 5 words equal 2 + 3; without a constant there are 3, and *cpp is left as it
        // was.
        if (words.size() <= at || !Identifier(words[at])) return Fail("a name is needed", error);
        *name = words[at];
        if (words.size() == at + 1) return true;
        if (words.size() != at + 3 || words[at + 1] != "=" || !CppName(words[at + 2]))
            return Fail("after the name only '= CONSTANT' may follow", error);
        *cpp = words[at + 2];
        return true;
    }

    bool InterfaceLine(const std::vector<std::string>& words, const std::string& doc,
                       std::string* error) {
        if (words.size() != 2 || !Identifier(words[1]))
            return Fail("interface takes a name", error);
        if (!Room(out_->sections.size(), "interfaces", error)) return false;
        // The open layout and message lie inside the last section, so they are finished and
        // message_ dropped before push_back may move the sections.
        if (!Close(error)) return false;
        message_ = nullptr;
        out_->sections.push_back({});
        out_->sections.back().name = words[1];
        out_->sections.back().doc = doc;
        last_doc_ = &out_->sections.back().doc;
        return true;
    }

    bool StatusLine(const std::vector<std::string>& words, const std::string& doc,
                    std::string* error) {
        Status st;
        st.line = line_;
        // Parsed as 64 bits and then compared, so that 0x100000000 is refused rather than cut to
        // 0. The value is read only once ParseInteger has succeeded.
        if (words.size() < 3 || !ParseInteger(words[1], &st.value) || st.value < INT32_MIN ||
            st.value > INT32_MAX)
            return Fail("status takes a number and a name", error);
        if (!NameAndConstant(words, 2, &st.name, &st.cpp, error)) return false;
        st.doc = doc;
        std::vector<Status>& to =
            message_ != nullptr ? message_->statuses : out_->sections.back().statuses;
        if (!Room(to.size(), "statuses", error)) return false;
        to.push_back(st);
        last_doc_ = &to.back().doc;
        return true;
    }

    bool MessageLine(const std::vector<std::string>& words, const std::string& doc,
                     std::string* error) {
        // Must come before the push below: layout_ points into a message, and push_back may move
        // the messages. Close sets it to null.
        if (!Close(error)) return false;
        Message m;
        m.line = line_;
        int64_t n = 0;
        if (words.size() < 3 || !ParseInteger(words[1], &n) || n < 0 || n > UINT16_MAX)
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

    bool PulseLine(const std::vector<std::string>& words, const std::string& doc,
                   std::string* error) {
        if (!Close(error)) return false;
        message_ = nullptr;
        Pulse p;
        p.line = line_;
        int64_t n = 0;
        if (words.size() < 3 || !ParseInteger(words[1], &n) || n < -128 || n > 127)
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
    bool LayoutLine(const std::vector<std::string>& words, const std::string& doc,
                    std::string* error) {
        if (message_ == nullptr) return Fail(words[0] + " belongs to a message", error);
        // Ends the request when the reply begins, or the other way round, while message_ stays the
        // same.
        if (!Close(error)) return false;
        const bool request = words[0] == "request";
        Layout& l = request ? message_->request : message_->reply;
        if (l.present) return Fail("the message has one " + words[0], error);
        l.present = true;
        l.line = line_;
        size_t at = 1;
        // Both parts are optional. "request foo size 16" has the name at 1 and size at 2, and 2 +
        // 2 equals its 4 words, so nothing follows the number. A struct cannot be named "size", as
        // that word starts the second part.
        if (at < words.size() && words[at] != "size") {
            if (!CppName(words[at]))
                return Fail("'" + words[at] + "' is not a C++ struct name", error);
            l.cpp = words[at++];
        }
        if (at < words.size()) {
            int64_t n = 0;
            if (words[at] != "size" || at + 2 != words.size() || !ParseInteger(words[at + 1], &n) ||
                n < 0)
                return Fail(words[0] + " takes a C++ struct name, then 'size N'", error);
            // Only kept here, since the real size is known once all fields are in; Close compares
            // the two.
            stated_size_ = n;
        }
        // Each request starts with its message number as a u16 at offset 0, without the text
        // naming it, so a u32 written first lands at offset 4. It is marked implicit because it
        // has no entry in stated_offsets_.
        if (request) {
            Field type;
            type.name = "type";
            type.type = Type::kU16;
            type.implicit = true;
            type.value = message_->number;
            type.line = line_;
            l.fields.push_back(type);
        }
        // Stays valid while the layout is open: messages are added only by MessageLine, which
        // closes the layout first.
        layout_ = &l;
        layout_request_ = request;
        (void)doc;  // the layout's line carries no doc of its own
        // A doc line is refused after a request, a reply or its fields. A field takes its doc only
        // from " -- " on its own line.
        last_doc_ = nullptr;
        return true;
    }

    // "[@OFFSET] TYPE NAME[ [N|FIELD] ] [max FIELD] [= VALUE]"
    bool FieldLine(const std::vector<std::string>& words, const std::string& doc,
                   std::string* error) {
        // `at` steps over each part as it is read, so the order of the parts is fixed and whatever
        // remains at the end is an error.
        if (layout_ == nullptr) return Fail("a field belongs to a request or a reply", error);
        size_t at = 0;
        Field f;
        f.line = line_;
        f.doc = doc;
        // -1 stands for no offset written; a written one cannot be negative.
        int64_t stated = -1;
        if (words[0][0] == '@') {
            if (!ParseInteger(words[0].substr(1), &stated) || stated < 0)
                return Fail("bad offset '" + words[0] + "'", error);
            ++at;
        }
        if (at + 1 >= words.size() || !TypeNamed(words[at], &f.type))
            return Fail("a field is TYPE NAME, with TYPE one of i8 u8 i16 u16 i32 u32 i64 u64 char",
                        error);
        std::string name = words[at + 1];
        at += 2;
        const size_t bracket = name.find('[');
        if (bracket != std::string::npos) {
            if (name.back() != ']') return Fail("bad array '" + name + "'", error);
            // For "data[16]" the bracket is at 4 and the size is 8, so the inside is 8 - 4 - 2 = 2
            // characters from 5. The closing ']' checked above keeps that length from going below
            // 0.
            const std::string inside = name.substr(bracket + 1, name.size() - bracket - 2);
            name = name.substr(0, bracket);
            f.array = true;
            int64_t n = 0;
            // A number is tried first, then a field name. A number too large for int64_t fails
            // both, as a name cannot begin with a digit.
            if (ParseInteger(inside, &n)) {
                if (n < 1 || static_cast<size_t>(n) > kMaxArrayElements)
                    return Fail("array '" + name + "' needs 1 to " +
                                    std::to_string(kMaxArrayElements) + " elements",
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
        // A name with n dots has n + 1 levels, so "a.b.c" has 2 dots and 3 levels; hence >= and
        // not >.
        if (static_cast<size_t>(std::count(name.begin(), name.end(), '.')) >= kMaxNesting)
            return Fail(
                "'" + name + "' nests deeper than " + std::to_string(kMaxNesting) + " levels",
                error);
        f.name = name;
        if (at + 1 < words.size() && words[at] == "max") {
            if (!f.Variable() || layout_request_)
                return Fail("max bounds the variable data of a reply", error);
            // Only the name is stored here; CloseMessage looks it up in the request.
            f.max = words[at + 1];
            at += 2;
        }
        // Accepted only while the request holds nothing but its implicit type. The field exists
        // already, so this adds the doc and returns without a push; in any other place the '=' is
        // reported as unexpected below.
        if (at + 1 < words.size() && words[at] == "=" && name == "type" && layout_request_ &&
            layout_->fields.size() == 1) {
            // The message type, written out as the canonical form does.
            int64_t v = 0;
            if (!ParseInteger(words[at + 1], &v) || v != message_->number || f.type != Type::kU16 ||
                stated > 0)
                return Fail("the type field is u16 type = the message number, at offset 0", error);
            layout_->fields[0].doc = doc;
            return at + 2 == words.size() ? true
                                          : Fail("unexpected '" + words[at + 2] + "'", error);
        }
        if (at != words.size()) return Fail("unexpected '" + words[at] + "'", error);
        // A layout thus has at most one variable field, and Close can place it after all the fixed
        // ones.
        if (!layout_->fields.empty() && layout_->fields.back().Variable())
            return Fail("variable data ('" + layout_->fields.back().name + "') comes last", error);
        // The implicit type does not count towards the bound. A request always has it, so the
        // subtraction cannot wrap.
        if (layout_->fields.size() - (layout_request_ ? 1 : 0) >= kMaxFields)
            return Fail("more than " + std::to_string(kMaxFields) + " fields in a layout", error);
        for (const Field& other : layout_->fields)
            if (other.name == f.name) return Fail("field '" + f.name + "' twice", error);
        if (f.Variable()) {
            // Looked up before f is added, so a field cannot be its own length and the counter
            // stands before the data.
            const Field* counter = layout_->Find(f.length);
            if (counter == nullptr || counter->array || !IsInteger(counter->type))
                return Fail("the length of '" + f.name + "' must be an integer field before it",
                            error);
        }
        f.offset = static_cast<size_t>(stated);  // checked when the layout closes
        // Pushed together with the field, even when it is -1, because Close pairs offsets and
        // fields by position.
        stated_offsets_.push_back(stated);
        layout_->fields.push_back(f);
        return true;
    }

    // Computes the offsets and size of the open layout and checks what the
    // text stated about them.
    bool Close(std::string* error) {
        // Close may run several times for one message; with no layout open only the max check is
        // repeated.
        if (layout_ == nullptr) return CloseMessage(error);
        Layout& l = *layout_;
        // Fixed fields come first, variable data in a second pass, as it starts after the padded
        // size. In a request with u32 id, u8 n and u8 data[n], type is at 0, id at 4 and n at 8;
        // the end, 9, is padded to 12, and data starts at 12, not 9.
        size_t at = 0, align = 1;
        size_t stated = 0;
        for (Field& f : l.fields) {
            const size_t size = TypeSize(f.type);
            // Variable data counts too: with u64 elements a fixed part that ends at 12 is padded
            // to 16.
            align = std::max(align, size);
            // Read before variable data is skipped, so that the index moves on with each written
            // field.
            const int64_t said = f.implicit ? -1 : stated_offsets_[stated++];
            if (f.Variable()) continue;
            f.offset = Align(at, size);
            at = f.offset + size * f.count;
            // Checked after each field, so that a sum already too large is not carried into the
            // next one.
            if (at > kMaxLayoutSize) {
                line_ = f.line;
                return Fail("field '" + f.name + "' ends beyond the " +
                                std::to_string(kMaxLayoutSize) + " bytes a message holds",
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
        // Padding can pass the limit even when the last field ended within it.
        if (l.size > kMaxLayoutSize) {
            line_ = l.line;
            return Fail("the fixed part, padded, is beyond the " + std::to_string(kMaxLayoutSize) +
                            " bytes a message holds",
                        error);
        }
        for (size_t i = 0; i < l.fields.size(); ++i) {
            Field& f = l.fields[i];
            // A request's field 1 has entry 0, as its implicit type has none. The test on
            // f.implicit comes first, so i - 1 is not computed for i = 0.
            const int64_t said =
                f.implicit ? -1 : stated_offsets_[i - (l.fields[0].implicit ? 1 : 0)];
            if (!f.Variable()) continue;
            f.offset = Align(l.size, TypeSize(f.type));
            if (said >= 0 && static_cast<size_t>(said) != f.offset) {
                line_ = f.line;
                return Fail("variable data '" + f.name + "' follows the fixed part at offset " +
                                std::to_string(f.offset) + ", not " + std::to_string(said),
                            error);
            }
        }
        // The stated size includes the padding at the end but not the variable data.
        if (stated_size_ >= 0 && static_cast<size_t>(stated_size_) != l.size) {
            line_ = l.line;
            return Fail("the fixed part is " + std::to_string(l.size) +
                            " bytes by natural alignment, not " + std::to_string(stated_size_),
                        error);
        }
        layout_ = nullptr;
        // Left in place, the size and offsets of this layout would be held against the next one.
        stated_size_ = -1;
        stated_offsets_.clear();
        return CloseMessage(error);
    }

    // A reply's `max` names a field of the request.
    bool CloseMessage(std::string* error) {
        // Runs whenever Close succeeds, so a reply that uses max must come after its request: if
        // the request line came second, it would close the reply while the request still had no
        // fields.
        if (message_ == nullptr) return true;
        for (const Field& f : message_->reply.fields) {
            if (f.max.empty()) continue;
            const Field* bound = message_->request.Find(f.max);
            if (bound == nullptr || bound->array || !IsInteger(bound->type)) {
                line_ = f.line;
                return Fail("the max of '" + f.name + "' must be an integer field of the request",
                            error);
            }
        }
        return true;
    }

    ::msgkit::iface::Interface* out_;
    int line_ = 0;
    // Points into the last section's messages; null when no message is open, for instance after an
    // event or a pulse.
    Message* message_ = nullptr;
    // The request or reply of *message_ being filled; null once Close has completed it.
    Layout* layout_ = nullptr;
    bool layout_request_ = false;
    int64_t stated_size_ = -1;
    std::vector<int64_t> stated_offsets_;  // per written field, -1 where none was written
    // Where the next doc line is added; null where none may follow.
    std::string* last_doc_ = nullptr;
};

}  // namespace

bool Parse(const std::string& text, Interface* out, std::string* error, bool whole) {
    if (text.size() > kMaxTextSize) {
        *error = "the description is larger than " + std::to_string(kMaxTextSize) + " bytes";
        return false;
    }
    // Comes before the split into lines, so the parser sees neither NUL bytes nor malformed UTF-8.
    if (!IsText(text, error)) return false;
    try {
        // Filled apart from *out and moved there only at the end, so a failed parse leaves the
        // caller's Interface as it was.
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

}  // namespace msgkit::iface
