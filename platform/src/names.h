// Name resolution: where an attached name lives and how it is claimed.
// Everything that turns a name into an address goes through here, so that
// other ways of resolving names can come in behind the same calls.
#pragma once

#include <string>
#include <vector>

namespace ipc::names {

// The name directory of this process (created if missing); -1 and errno.
int Directory(std::string* dir);

// 1 and a sentence in `why` (which directory, and what is wrong with it)
// when the name directory cannot be used; 0 when it can.
int DirectoryProblem(std::string* why);

// Checks a name; 0, or -1 with EINVAL / ENAMETOOLONG.
int Validate(const char* name);

// Socket address of `name` in `dir`; -1 ENAMETOOLONG when it does not fit.
int SocketPath(const std::string& dir, const char* name, std::string* path);

// A claimed name: the lock that proves ownership while the process lives,
// and the listening socket clients connect to.
struct Claim {
    int lock_fd = -1;
    int listen_fd = -1;
    std::string socket_path;
    std::string lock_path;
};

// Claims `name`: EEXIST when a live process holds it; a name left by a dead
// process is taken over.  The listening socket is non-blocking.
int Attach(const char* name, Claim* claim);

// Gives the name up (removes its socket and lock) and closes both fds.
void Detach(Claim* claim);

// Closes the fds without touching the files (a forked child).
void Forget(Claim* claim);

// The names attached in the directory, with their owner and whether a
// server answers there.
struct Entry {
    std::string name;
    int pid = 0;
    bool live = false;
};
int List(std::vector<Entry>* entries);
// The same for one name; -1 ENOENT when it is not attached.
int Query(const char* name, Entry* entry);

// Resolves `name` to the socket address a client connects to.
int Resolve(const char* name, std::string* path);

// True while the owner of `name` lives (it holds the name's lock).
bool Live(const char* name);

}  // namespace ipc::names
