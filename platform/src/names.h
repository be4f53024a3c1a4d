// Name resolution: where an attached name lives and how it is claimed.
// Everything that turns a name into an address goes through here, so that
// other ways of resolving names can come in behind the same calls.
#pragma once

#include <string>
#include <vector>

#include "access.h"
#include "published.h"

namespace ipc::names {

// Where names live: the user's own directory, or the system directory
// ($MSGKIT_SYSTEM_DIR, else /run/msgkit), which privileged services
// attach in and every local user looks names up in.
enum class Scope { kUser, kSystem, kRemote };  // kRemote: only in listings

// The scopes this process's calls work in (see name_scope): kAny attaches
// in the user scope and looks names up in the user scope, then the system
// scope.
enum class Choice { kAny, kUser, kSystem };
void SetChoice(Choice choice);
Choice CurrentChoice();

// The name directory of `scope` (the user directory is created if
// missing); -1 and errno.
int Directory(Scope scope, std::string* dir);
inline int Directory(std::string* dir) { return Directory(Scope::kUser, dir); }

// 1 and a sentence in `why` (which directory, and what is wrong with it)
// when the directory of `scope` cannot be used (with `attach`, for
// attaching a name); 0 when it can.
int DirectoryProblem(Scope scope, bool attach, std::string* why);
inline int DirectoryProblem(std::string* why) { return DirectoryProblem(Scope::kUser, false, why); }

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
    std::string interface_path;  // the published description, or "" for none
    std::string name;
    access::Policy policy;  // who beside the owner may connect
    access::Policy admins;  // who beside the owner and root administers it
    access::RefusedLog refused;
    bool inherited = false;  // the listening socket came from the service manager
    // What the server publishes beside the lock (null: nothing), and where.
    published::Record* record = nullptr;
    std::string status_path;
};

// Claims `name` in `scope`: EEXIST when a live process holds it; a name
// left by a dead process is taken over.  The listening socket is
// non-blocking, its file's mode and group follow `policy`; when the
// service manager passed a listening socket at the name's address
// (LISTEN_FDS), that one is taken instead of a new one.  In the system
// scope: EPERM when this process may not attach names there.
int Attach(const char* name, Scope scope, const access::Policy& policy, Claim* claim);

// The entry a node's gateway holds in a name directory (no name can be
// called so), and the file where it lists the names of other nodes.
constexpr const char* kGatewayEntry = ".gateway";
constexpr const char* kRemoteNamesFile = ".gateway.names";
constexpr long kRemoteNamesMax = 4 * 1024 * 1024;
constexpr size_t kNodeMax = 64;         // a node's name, with its NUL
constexpr size_t kRoutedNameMax = 108;  // "NODE/NAME", with its NUL

// The description this process publishes with every name it attaches
// from now on ("" for none); the text is copied.
void SetInterface(const char* text, size_t size);
constexpr size_t kInterfaceMax = 1024 * 1024;

// The description that the live owner of `name` published with it, found
// where name_open would find the name.  -1: ENOENT not attached or not
// live, ENODATA its owner published none, EINVAL/ENAMETOOLONG a bad name,
// ENOTSUP a name of another node.
int ReadInterface(const char* name, std::string* text);

// Claims the gateway entry of `scope`, as Attach.
int AttachGateway(Scope scope, const access::Policy& policy, Claim* claim);

// Replaces the names of other nodes that listings show ("NODE\tNAME\t0|1"
// lines) beside the gateway's entry.
int PublishRemote(const Claim& gateway, const std::string& text);

// Gives the name up (removes its socket and lock) and closes both fds.
void Detach(Claim* claim);

// Closes the fds without touching the files (a forked child).
void Forget(Claim* claim);

// The names attached in the directory, with their owner and whether a
// server answers there.
struct Entry {
    std::string name;
    int pid = 0;       // the owner as this process's pid namespace sees it (0: unseen)
    int lock_pid = 0;  // as its lock says: in the owner's own pid namespace
    bool live = false;
    // Not live, but a listener (a service manager's socket) holds the
    // name's socket: the first connection starts its server.
    bool activatable = false;
    Scope scope = Scope::kUser;
    uid_t owner = static_cast<uid_t>(-1);  // the lock's owner: whose word the name's files are
    bool forged = false;                   // its lock is held, but the socket is someone else's
    // kRemote: a global name, served by the nodes that export it as such
    // ("NODE/NAME" the one node's entry of it, "NAME" the name itself).
    bool global = false;
};
// The names of the chosen scopes (both for kAny: the user's first).
int List(std::vector<Entry>* entries);
// The plain global name `name` as another node's gateway told ours (its
// entry of scope kRemote); false when none tells it.
bool FindGlobal(const char* name, Entry* entry);
// The same for one name, where name_open would find it; -1 ENOENT when it
// is not attached.
int Query(const char* name, Entry* entry);

// The scopes a lookup goes through now, in order (the user's own left out
// when another user took its fallback directory).
std::vector<Scope> LookupOrder();
// The name `name` of `scope` (kRemote not), or with `any` where name_open
// would find it: the first scope where a live server holds it, else the
// first where it is attached.  `*dir` is its directory.  False when it is
// attached nowhere.
bool Where(const char* name, bool any, Scope scope, Entry* entry, std::string* dir);

// Resolves `name` to the socket address a client connects to: in the user
// scope when a live server holds it there, else in the system scope when
// it is attached there, else the user scope's address (which gives ENOENT).
int Resolve(const char* name, std::string* path);

// True while the owner of `name` lives (it holds the name's lock).
bool Live(const char* name);
// The same for an entry of any kind (a name, or the gateway's).
bool LiveEntry(const std::string& entry);

// Checks "NODE/NAME": two valid names; 0, or -1 EINVAL / ENAMETOOLONG.
int ValidateRemote(const char* name);

// Where a client's open of `name` goes: the server's socket, or the
// gateway's with the name to carry on as `target` ("NODE/NAME" always;
// a plain name that no live server holds here, when a gateway runs).
// `entry` is the entry whose owner answers there.  -1: EINVAL /
// ENAMETOOLONG a bad name, ENOENT "NODE/NAME" without a gateway.
struct Address {
    std::string path;
    std::string target;
    std::string entry;
};
int Route(const char* name, Address* to);

}  // namespace ipc::names
