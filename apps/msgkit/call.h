// `msgkit describe` and `msgkit call`: a server's interface description,
// and messages encoded and replies decoded by it.
#pragma once

#include <string>
#include <vector>

#include <msgkit/interface/interface.h>

#include "cli.h"

namespace msgkit::cli {

// Reads and parses the description `name` publishes.  False with a
// sentence in `why` and the exit status in `*status`.
bool ReadInterface(const std::string& name, iface::Interface* out, std::string* why, int* status);

// "field=value" words as arguments.
std::vector<iface::Argument> Arguments(const std::vector<std::string>& fields);

// The decoded reply of `call`: "name: value" lines, text made printable,
// and after them the bytes beyond the layout, if any.
std::string FormatCallReply(const std::vector<iface::Value>& values,
                            const std::vector<uint8_t>& rest);
std::string FormatCallReplyJson(const std::string& name, const iface::Message& message, int status,
                                const std::string& status_name,
                                const std::vector<iface::Value>& values, size_t reply_bytes,
                                const std::vector<uint8_t>& rest);

int Describe(const Command& c);
int Call(const Command& c);

}  // namespace msgkit::cli
