// Finding the usage text that an executable carries in its QNX_usage
// section (ELF64 and ELF32, either byte order).
//
// The file is untrusted: every offset and size it states is checked against
// the real size before anything is read, nothing is allocated beyond the
// text itself, and the text is capped at kMaxUsageText bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace msgkit::usage {

// Far above any real usage text, small enough to hold in memory at once.
constexpr std::size_t kMaxUsageText = 1 << 20;

enum class Result {
    Found,
    NotElf,         // no ELF magic
    NotExecutable,  // an ELF file, but an object file, core dump, ...
    Malformed,      // headers that contradict themselves or the file's size
    NoUsage,        // no QNX_usage section
    TooLarge,       // QNX_usage larger than kMaxUsageText
    ReadError,      // the file could not be read where its size says it can
};

// A short text for the user: "not an ELF file", ...
const char* Describe(Result result);

// Reads exactly `len` bytes at `offset` into `buf`; false if it cannot.
// Only called with ranges inside the size handed to FindUsage.
using ReadAt = std::function<bool(std::uint64_t offset, void* buf, std::size_t len)>;

// Looks for the usage text in a file of `size` bytes that `read` reads.
// On Found, `*text` holds exactly the section's bytes; otherwise it is
// left empty.
Result FindUsage(std::uint64_t size, const ReadAt& read, std::string* text);
// The same for a file image in memory.
Result FindUsage(const void* data, std::size_t size, std::string* text);

// The text as shown: each "%C" replaced by `command`.
std::string ExpandUsage(const std::string& text, const std::string& command);

}  // namespace msgkit::usage
