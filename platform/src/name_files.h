// What attaching and looking names up (names.cpp) and publishing their
// descriptions (publish.cpp) need of each other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "names.h"

namespace ipc::names {

// Creates `path` new (never opens what stands there) with `flags` and
// `mode`; -1 EEXIST when something is there.
int CreateNew(const std::string& path, int flags, mode_t mode);
// A file of this user's own that nothing else names.
bool OwnFile(const struct stat& st, uid_t owner);
// Describes the name `name` of `dir`; false when no socket stands there.
bool Describe(const std::string& dir, const char* name, Entry* entry);
// The scopes a lookup can use now, in order.
std::vector<Scope> LookupScopes();

// Where the description of `name` of `dir` lies.
std::string InterfacePath(const std::string& dir, const char* name);
// Writes this process's description to `path` (publish.cpp); `*published`
// gets the path when there is one.
int PublishInterface(const std::string& path, mode_t mode, std::string* published);

}  // namespace ipc::names
