// A small strict JSON reader for the tests: enough to check that the tool's
// --json output is well-formed (UTF-8 text included) and to look at its
// fields.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// Turns one JSON text into a tree of values that a test can walk. JsonReader::Parse runs a
// recursive descent over the text: Value looks at the next character, picks the form, and calls
// itself for array elements and object members. The helpers share one position, at_, which moves
// forward as input is accepted. A failure returns false up through every level, and Parse then
// drops the partly filled tree. In the result, kind tells which of the other members holds the
// value.
struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;                           // array
    std::vector<std::pair<std::string, Json>> fields;  // object, in order

    // The field `key` of an object, or null when there is none.
    const Json* Find(const std::string& key) const {
        // With a duplicate key the first one wins, since fields keeps both. The pointer leads into
        // this object, so it lasts only as long as fields stays unchanged.
        for (const auto& f : fields)
            if (f.first == key) return &f.second;
        return nullptr;
    }
};

class JsonReader {
public:
    // The one value that `text` holds (surrounding white space allowed), or
    // nothing when it is not valid JSON.
    static std::optional<Json> Parse(const std::string& text) {
        JsonReader r(text);
        Json value;
        if (!r.Value(&value)) return std::nullopt;
        r.Space();
        // Anything left after the value makes the text invalid: "1 2" stops at the 2 and gives
        // nothing.
        if (r.at_ != text.size()) return std::nullopt;
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    void Space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r'))
            ++at_;
    }
    // Skips white space first, and that stays skipped even when c is not there.
    bool Eat(char c) {
        Space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Compares without skipping space and without checking where the word ends. In "truex" it
    // takes "true", and the caller then fails on the x.
    bool Word(const char* word) {
        const std::string w = word;
        if (s_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }

    // One well-formed UTF-8 character from the input, copied to `out`.
    bool Utf8(std::string* out) {
        const unsigned char lead = static_cast<unsigned char>(s_[at_]);
        // A continuation byte (0x80 to 0xBF) cannot start a character, so it gets length 0 and is
        // refused.
        const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || at_ + length > s_.size()) return false;
        // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. E2
        // 82 AC starts as 2, becomes 0x82, then 0x20AC.
        long code = lead & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(s_[at_ + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        // Smallest code that needs each length. C0 80 decodes to 0, below 0x80, so this overlong
        // form is refused.
        static const long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        out->append(s_, at_, length);
        at_ += length;
        return true;
    }

    // Three bytes are enough at most, as code comes from four hex digits. For example, 0xE9
    // becomes C3 A9.
    static void AppendUtf8(long code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | code >> 6);
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | code >> 12);
            *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Appends to out, so callers pass an empty string.
    bool String(std::string* out) {
        if (!Eat('"')) return false;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (static_cast<unsigned char>(c) >= 0x80) {
                // Utf8 expects at_ on the lead byte, which was already consumed.
                --at_;
                if (!Utf8(out)) return false;
                continue;
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/': *out += e; break;
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u': {
                if (at_ + 4 > s_.size()) return false;
                const std::string digits = s_.substr(at_, 4);
                // strtol alone would also take a sign, leading space or "0x".
                if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return false;
                const long code = strtol(digits.c_str(), nullptr, 16);
                at_ += 4;
                if (code >= 0xD800 && code <= 0xDFFF) return false;  // the tool writes no pairs
                AppendUtf8(code, out);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    bool Value(Json* v) {
        Space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '"') {
            v->kind = Json::kString;
            return String(&v->text);
        }
        if (c == '{') {
            v->kind = Json::kObject;
            ++at_;
            // Only here may the brace follow directly. After a comma the loop demands another
            // member, so a trailing comma fails.
            if (Eat('}')) return true;
            do {
                std::string key;
                Json item;
                Space();
                if (!String(&key) || !Eat(':') || !Value(&item)) return false;
                v->fields.emplace_back(key, item);
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            v->kind = Json::kArray;
            ++at_;
            if (Eat(']')) return true;
            do {
                Json item;
                if (!Value(&item)) return false;
                v->items.push_back(item);
            } while (Eat(','));
            return Eat(']');
        }
        if (Word("true") || Word("false")) {
            v->kind = Json::kBool;
            v->boolean = c == 't';
            return true;
        }
        // kind is already kNull in a fresh Json.
        if (Word("null")) return true;
        // strtod alone would also take hex, "inf" and a leading '+'.
        size_t end = at_;
        while (end < s_.size() && strchr("-+.eE0123456789", s_[end]) != nullptr) ++end;
        if (end == at_ || !(c == '-' || (c >= '0' && c <= '9'))) return false;
        const std::string number = s_.substr(at_, end - at_);
        char* stop = nullptr;
        v->kind = Json::kNumber;
        v->number = strtod(number.c_str(), &stop);
        // The scan above gathers characters in any order, so "1-2" arrives whole; strtod stops at
        // the second sign and the number is refused.
        if (*stop != '\0') return false;
        at_ = end;
        return true;
    }

    // A reference, not a copy: the text must outlive the reader, which Parse ensures by keeping
    // the reader local.
    const std::string& s_;
    size_t at_ = 0;
};

}  // namespace tool
