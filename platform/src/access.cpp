/*
 * Turns policy texts into lists of numeric ids and tests connected peers against them with the
 * credentials the kernel keeps for the socket. A parsed policy waits in process-wide state until
 * name_attach copies it into a claim. AcceptClients then runs Check on each accepted socket, and
 * IsAdmin goes by the Peer that Check filled, so Check has to come first. Both end in the same
 * membership test, but they let different users past it beforehand.
 */
#include "access.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <msgkit/ipc.h>

#include "log.h"

namespace ipc::access {
namespace {

// Guards both policies below, which start out empty and so admit nobody beside the server's own
// user.
std::mutex current_mu;
Policy current;
Policy current_admins;

// A whole decimal id, nothing else; the ids -1 stands for are never taken.
bool Id(const std::string& text, unsigned long* id) {
    // Ten digits hold the largest 32-bit id. 4294967295 passes this test but fails the comparison
    // below, because as a uid_t or gid_t it would be -1.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = strtoul(text.c_str(), nullptr, 10);
    return *id < 0xffffffffUL;
}

// Digits are taken as an id without asking the user database, so "uid:1234" parses even when no
// such user exists.
bool LookUpUser(const std::string& name, uid_t* uid) {
    unsigned long id;
    if (Id(name, &id)) {
        *uid = static_cast<uid_t>(id);
        return true;
    }
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    // A return of 0 with a null result means that no such user exists, so both have to be tested.
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    *uid = found->pw_uid;
    return true;
}

bool LookUpGroup(const std::string& name, gid_t* gid) {
    unsigned long id;
    if (Id(name, &id)) {
        *gid = static_cast<gid_t>(id);
        return true;
    }
    std::vector<char> buf(65536);
    group gr;
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    *gid = found->gr_gid;
    return true;
}

int Bad(std::string* why, const std::string& text) {
    if (why) *why = text;
    errno = EINVAL;
    return -1;
}

// 1 when `policy` names the peer of `fd` (everyone, its uid, its primary
// group or one of its supplementary groups as they were when it
// connected), 0 when not, -1 when the kernel could not tell.
int Names(int fd, const Policy& policy, uid_t uid, gid_t gid) {
    if (policy.everyone) return 1;
    const auto& uids = policy.uids;
    if (std::find(uids.begin(), uids.end(), uid) != uids.end()) return 1;
    // Without groups in the policy the answer is settled, which saves the system call below.
    if (policy.gids.empty()) return 0;
    const auto member = [&policy](gid_t g) {
        return std::find(policy.gids.begin(), policy.gids.end(), g) != policy.gids.end();
    };
    if (member(gid)) return 1;
    std::vector<gid_t> groups(64);
    socklen_t len;
    for (;;) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
        // On ERANGE the kernel puts the size it needs into len: for 300 groups it is 1200 bytes,
        // and the vector grows from 64 to 300 entries. Doubling covers a len that asks for no more
        // than was offered, so that each round grows and the loop ends.
        if (errno != ERANGE || groups.size() >= 65536) return -1;
        groups.resize(len / sizeof(gid_t) > groups.size() ? len / sizeof(gid_t)
                                                          : groups.size() * 2);
    }
    // Cuts the vector to the groups actually returned. The unused entries are zero and would
    // otherwise match a policy that names gid 0.
    groups.resize(len / sizeof(gid_t));
    return std::any_of(groups.begin(), groups.end(), member) ? 1 : 0;
}

}  // namespace

int Parse(const char* text, Policy* policy, std::string* why) {
    if (text == nullptr) return Bad(why, "no policy given");
    const std::string all = text;
    // Entries collect here and reach the caller's policy only after the last one has parsed.
    Policy parsed;
    if (all == "*") {
        parsed.everyone = true;
        *policy = parsed;
        return 0;
    }
    if (all.empty()) {
        *policy = parsed;
        return 0;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        const std::string part =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Catches ",," as well as a comma at either end: in "uid:0," the comma is at 5, start
        // becomes 6, and the rest is empty.
        if (part.empty()) return Bad(why, "an empty entry in '" + all + "'");
        if (part == "*") return Bad(why, "'*' allows everyone and stands alone, not in a list");
        const size_t colon = part.find(':');
        const std::string kind = part.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : part.substr(colon + 1);
        // The colon needs its own test, since a bare "uid" also yields the kind "uid".
        if (colon == std::string::npos || (kind != "uid" && kind != "gid"))
            return Bad(why, "'" + part + "' is neither uid:USER nor gid:GROUP");
        if (kind == "uid") {
            uid_t uid;
            if (!LookUpUser(value, &uid)) return Bad(why, "'" + part + "' names no user");
            parsed.uids.push_back(uid);
        } else {
            gid_t gid;
            if (!LookUpGroup(value, &gid)) return Bad(why, "'" + part + "' names no group");
            parsed.gids.push_back(gid);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *policy = parsed;
    return 0;
}

void SetCurrent(const Policy& policy) {
    std::lock_guard<std::mutex> lock(current_mu);
    current = policy;
}

// Returns a copy made under the lock, so a later SetCurrent doesn't change what the caller holds.
Policy Current() {
    std::lock_guard<std::mutex> lock(current_mu);
    return current;
}

void SetCurrentAdmins(const Policy& policy) {
    std::lock_guard<std::mutex> lock(current_mu);
    current_admins = policy;
}

int Take(const char* text, char* why, size_t size, void (*set)(const Policy&)) {
    Policy parsed;
    std::string reason;
    if (Parse(text, &parsed, &reason) == -1) {
        if (why != nullptr && size > 0) snprintf(why, size, "%s", reason.c_str());
        // Set after snprintf, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    set(parsed);
    if (why != nullptr && size > 0) why[0] = '\0';
    return 0;
}

Policy CurrentAdmins() {
    std::lock_guard<std::mutex> lock(current_mu);
    return current_admins;
}

int Check(int fd, const Policy& policy, Peer* peer) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1) return -1;
    // Filled in before the verdict, so that a refused peer can still be named in the log.
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    // The server's own user gets in whatever the policy says. Root has no such exception here,
    // unlike in IsAdmin.
    if (cred.uid == geteuid()) return 1;
    return Names(fd, policy, cred.uid, cred.gid);
}

bool IsAdmin(int fd, const Policy& admins, const Peer& peer) {
    if (peer.uid == geteuid() || peer.uid == 0) return true;
    // Comparing with 1 turns the -1 of a failed group lookup into a no.
    return Names(fd, admins, peer.uid, peer.gid) == 1;
}

void SocketMode(const Policy& policy, mode_t* mode, gid_t* group) {
    *group = static_cast<gid_t>(-1);
    // File permissions can express one owner and one group. Two groups, or a group and a uid,
    // therefore need 0666, and Check sorts the peers out after accept.
    if (policy.OwnerOnly()) {
        *mode = 0600;
    } else if (!policy.everyone && policy.uids.empty() && policy.gids.size() == 1) {
        *mode = 0660;  // one group: its members, and nobody else, reach the socket
        *group = policy.gids[0];
    } else {
        *mode = 0666;
    }
}

// Once 256 pairs are held the oldest makes room, so a peer that comes back after that is logged
// again.
void RefusedLog::Note(const char* name, const Peer& peer) {
    const std::pair<pid_t, uid_t> who{peer.pid, peer.uid};
    if (std::find(seen_.begin(), seen_.end(), who) != seen_.end()) return;
    // Bounded: a flood of short-lived peers costs a line each, not memory.
    if (seen_.size() >= 256) seen_.erase(seen_.begin());
    seen_.push_back(who);
    log::Warning("refused a connection to '%s' from pid %d (uid %u, gid %u): not allowed", name,
                 static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                 static_cast<unsigned>(peer.gid));
}

}  // namespace ipc::access

namespace ipc {

// As name_allow, for the administrators' policy.
int name_admin(const char* policy, char* why, size_t size) {
    // Replaces the administrators' policy as a whole. Names already attached keep the copy in
    // their claim.
    return access::Take(policy, why, size, access::SetCurrentAdmins);
}

}  // namespace ipc
