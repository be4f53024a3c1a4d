// A small strict JSON reader for the tests: enough to check that the tool's
// --json output is well-formed and to look at its fields.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool {

struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;                           // array
    std::vector<std::pair<std::string, Json>> fields;  // object, in order

    // The field `key` of an object, or null when there is none.
    const Json* Find(const std::string& key) const {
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
    bool Eat(char c) {
        Space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        const std::string w = word;
        if (s_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }

    bool String(std::string* out) {
        if (!Eat('"')) return false;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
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
                const long code = strtol(s_.substr(at_, 4).c_str(), nullptr, 16);
                at_ += 4;
                if (code > 0x7f) return false;  // the tool only escapes control bytes
                *out += static_cast<char>(code);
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
        if (Word("null")) return true;
        // strtod alone would also take hex, "inf" and a leading '+'.
        size_t end = at_;
        while (end < s_.size() && strchr("-+.eE0123456789", s_[end]) != nullptr) ++end;
        if (end == at_ || !(c == '-' || (c >= '0' && c <= '9'))) return false;
        const std::string number = s_.substr(at_, end - at_);
        char* stop = nullptr;
        v->kind = Json::kNumber;
        v->number = strtod(number.c_str(), &stop);
        if (*stop != '\0') return false;
        at_ = end;
        return true;
    }

    const std::string& s_;
    size_t at_ = 0;
};

}  // namespace tool
