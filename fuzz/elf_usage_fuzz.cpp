// Any byte string handed to the ELF reader of `use`: it must answer without
// reading outside the input, and a text it finds must be bytes of the input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "elf_usage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace msgkit::usage;
    std::string text;
    Result result = FindUsage(data, size, &text);
    if (result != Result::Found) {
        if (!text.empty()) __builtin_trap();
        return 0;
    }
    if (text.size() > kMaxUsageText || text.size() > size) __builtin_trap();
    if (!text.empty() && memmem(data, size, text.data(), text.size()) == nullptr) __builtin_trap();
    std::string shown = ExpandUsage(text, "cmd");
    if (shown.size() < text.size()) __builtin_trap();  // "%C" -> "cmd" only grows
    return 0;
}
