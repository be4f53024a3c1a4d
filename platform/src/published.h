// What a server publishes about a name it holds, beside the name's lock:
// the file ".NAME.status", one small fixed record.  The server maps it and
// stores into it (no system call on accept or close); readers read it with
// pread and never connect, so a wedged server holds up nobody.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace ipc::names::published {

constexpr uint32_t kMagic = 0x4d4b5331;  // "MKS1"

// The file's layout; fields a later version adds go after these, and
// `size` tells how far a file's record goes.
struct Record {
    uint32_t magic;  // kMagic once the rest is filled in
    uint32_t size;   // sizeof(Record) of the writer
    int32_t pid;     // the server that holds the name (as its lock says)
    uint32_t reserved;
    int64_t attached_ns;               // CLOCK_REALTIME at attach
    std::atomic<int32_t> connections;  // its clients' connections now (ConnectAttach ones not)
    uint32_t reserved2;
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the count is stored without a lock");
static_assert(sizeof(Record) == 32, "the record is 32 bytes");

// ".NAME.status" of `socket_path`'s directory ("DIR/NAME").
std::string PathFor(const std::string& dir, const char* name);

// The server's side: replaces whatever stands at `path` by a fresh record
// of this process (owned by it, mode `mode`).  Null and errno when it
// cannot: the name then works without one.
Record* Create(const std::string& path, mode_t mode);
// Unmaps the record (the file stays).
void Release(Record* record);
inline void SetConnections(Record* record, int n) {
    if (record != nullptr) record->connections.store(n, std::memory_order_relaxed);
}

// The reader's side: what the file at `path` says, when it is a record of
// server `pid` that the name's lock owner `owner` wrote.
struct Facts {
    uid_t uid = static_cast<uid_t>(-1);  // the file's owner: the server's user
    int64_t attached_ns = 0;
    int connections = -1;
};
bool Read(const std::string& path, pid_t pid, uid_t owner, Facts* facts);

}  // namespace ipc::names::published
