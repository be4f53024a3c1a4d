// What the parts of the interface library share: type facts, integers in
// host order, names and free text.  Not installed: the library's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "interface.h"

namespace msgkit::iface {

// --- Types and their bytes (types.cpp)
bool IsInteger(Type type);
bool IsSigned(Type type);
size_t Align(size_t at, size_t to);
// Parses one integer of `type` into its host-order bytes.
bool IntegerBytes(Type type, const std::string& text, uint8_t* out, std::string* why);
// The integer of `type` at `at`, as text.
std::string IntegerText(Type type, const uint8_t* at);
int64_t IntegerValue(Type type, const uint8_t* at);

// --- Names and text (text.cpp)
std::string Hex16(uint16_t n);
bool Identifier(const std::string& word, bool dotted = false);
// A C++ name, qualified or not ("ipc::_io_connect").
bool CppName(const std::string& word);
// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII), or 0.
size_t Utf8Length(const std::string& text, size_t at);
// A control character (C0 but tab, DEL, or C1 as UTF-8) starts at `at`.
bool Control(const std::string& text, size_t at, size_t length);
// Free text as the canonical form prints it, control characters escaped.
std::string Shown(const std::string& text);
std::string HexBytes(const uint8_t* at, size_t n);

// --- Printing (format.cpp)
// A field as a description declares it ("u16 type = 0x2").
std::string FieldDecl(const Field& f);

}  // namespace msgkit::iface
