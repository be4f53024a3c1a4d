// Who may connect to a server beside its own user, and how the kernel's
// word on a peer is checked against that.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ipc::access {

// Beside the server's own user (always allowed): everyone, or the listed
// users and the members of the listed groups.
struct Policy {
    bool everyone = false;
    std::vector<uid_t> uids;
    std::vector<gid_t> gids;

    bool OwnerOnly() const { return !everyone && uids.empty() && gids.empty(); }
};

// Parses "*" (everyone), "" (the own user only) or a comma-separated list
// of "uid:N", "uid:USER", "gid:N", "gid:GROUP".  Returns 0, or -1 EINVAL
// with `why` naming the part that does not parse; `policy` is then left as
// it was, so a typo never widens access.
int Parse(const char* text, Policy* policy, std::string* why);

// The policy of names this process attaches from now on.
void SetCurrent(const Policy& policy);
Policy Current();

// Who beside the server's own user and root administers the names this
// process attaches from now on (name_admin); the same syntax, read by
// Parse.
void SetCurrentAdmins(const Policy& policy);
// Parses `text` and hands the policy to `set`; as name_allow and
// name_admin (the reason in `why` when it does not parse).
int Take(const char* text, char* why, size_t size, void (*set)(const Policy&));
Policy CurrentAdmins();

// What the kernel says about the peer of a connected socket.
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Reads the peer's credentials and supplementary groups from the kernel
// and checks them.  Returns 1 allowed, 0 refused, -1 when the kernel could
// not tell (refused too).  `peer` gets what was read.
int Check(int fd, const Policy& policy, Peer* peer);

// Whether the peer that Check read administers the server: its own user,
// root, or one `admins` names (by uid, primary or supplementary group as
// they were when it connected).  False too when the kernel could not tell.
bool IsAdmin(int fd, const Policy& admins, const Peer& peer);

// Mode and group of a name's socket for `policy`: the file permissions let
// in whoever the policy may allow, the check at accept does the rest.
// `group` is (gid_t)-1 when the group stays.
void SocketMode(const Policy& policy, mode_t* mode, gid_t* group);

// Tells the server's log, once per peer process, that a peer was refused.
class RefusedLog {
public:
    void Note(const char* name, const Peer& peer);

private:
    std::vector<std::pair<pid_t, uid_t>> seen_;
};

}  // namespace ipc::access
