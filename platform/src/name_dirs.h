// What attaching and looking names up (names.cpp) need of the directory
// checks (name_dirs.cpp).
#pragma once

#include <string>

#include "names.h"

namespace ipc::names {

// The directory of `scope` in `*dir`, checked as safe (with `attach`, to
// attach in: root creates a missing system directory); -1 with errno, and
// `why` (may be null) telling what is wrong.
int FindScopeDirectory(Scope scope, bool attach, std::string* dir, std::string* why);

}  // namespace ipc::names
