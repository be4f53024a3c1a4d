// What every command of the msgkit tool writes: an error as one line on
// standard error, its output on standard output unless --quiet.
#pragma once

#include <string>

#include "cli.h"

namespace msgkit::cli {

// "msgkit: TEXT" on standard error; returns `status`, the exit status.
// Callers build the text, so no varargs.
int Fail(int status, const std::string& text);

// `text` on standard output, flushed, unless the command is quiet.
void Print(const Command& c, const std::string& text);

}  // namespace msgkit::cli
