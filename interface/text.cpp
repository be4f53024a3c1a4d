// Names and free text: identifiers, C++ names, UTF-8, and text shown
// escaped or as JSON so that it cannot drive a terminal.
#include <ctype.h>
#include <stdio.h>

#include <algorithm>

#include "internal.h"

namespace msgkit::iface {

std::string Hex16(uint16_t n) {
    char text[8];
    snprintf(text, sizeof text, "0x%x", n);
    return text;
}

bool Identifier(const std::string& word, bool dotted) {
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
        if (!Identifier(
                word.substr(at, colons == std::string::npos ? std::string::npos : colons - at)))
            return false;
        if (colons == std::string::npos) return true;
        at = colons + 2;
    }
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
