// The directories names live in: which one a scope uses, and the checks
// that make it safe to attach or look names up there; what a name may be.
#include "name_dirs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "log.h"
#include "service.h"
#include "transport.h"

namespace ipc::names {
namespace {

// A directory is private when it is ours, a real directory (not a link) and
// nobody else may write into it: then nobody else can plant, replace or
// remove a name.  Others may still look into it (its servers refuse other
// users' peers themselves).  `why` (may be null) tells what is wrong.
int CheckPrivate(const std::string& dir, std::string* why, const struct stat* known = nullptr) {
    struct stat st;
    if (known != nullptr) {
        st = *known;
    } else if (lstat(dir.c_str(), &st) == -1) {
        if (why) *why = dir + " cannot be used: " + strerror(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        if (why) *why = dir + " is a symbolic link, not a directory";
        errno = ENOTDIR;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why) *why = dir + " is not a directory";
        errno = ENOTDIR;
        return -1;
    }
    if (st.st_uid != geteuid()) {
        if (why)
            *why = dir + " is owned by uid " + std::to_string(st.st_uid) +
                   ", not by this user (uid " + std::to_string(geteuid()) + ")";
        errno = EACCES;
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (why) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            *why = dir + " may be written by other users (mode " + mode + ")";
        }
        errno = EACCES;
        return -1;
    }
    return 0;
}

int MakePrivate(const std::string& dir, std::string* why) {
    // Created only when missing: a lookup of a directory that is there
    // costs one look.
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) return CheckPrivate(dir, why, &st);
    if (mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST) {
        if (why) *why = dir + " cannot be created: " + strerror(errno);
        return -1;
    }
    return CheckPrivate(dir, why);
}

int FindDirectory(std::string* dir, std::string* why) {
    const char* env = getenv("MSGKIT_NAME_DIR");
    if (env != nullptr && *env != '\0') {
        *dir = env;
        return MakePrivate(*dir, why);
    }
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        std::string base = xdg;
        struct stat st;
        if (lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 077) == 0) {
            *dir = base + "/msgkit";
            return MakePrivate(*dir, why);
        }
    }
    *dir = "/tmp/msgkit-" + std::to_string(geteuid());
    return MakePrivate(*dir, why);
}

std::string SystemDirectory() {
    const char* env = getenv("MSGKIT_SYSTEM_DIR");
    return env != nullptr && *env != '\0' ? env : "/run/msgkit";
}

std::string ModeText(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The system directory is safe when root owns it, no other user may write
// into it, and it is sticky when its group may: then only root and the
// group the administrator gave it can add names, and only a name's owner
// and root replace or remove it.  Everyone may look
// names up in it.  With `attach`, root creates it when it is missing, and
// a process that may not write into it gets EPERM.
int CheckSystem(const std::string& dir, bool attach, std::string* why) {
    struct stat st;
    // Whatever the umask: every user looks names up in it.
    if (lstat(dir.c_str(), &st) == -1 && errno == ENOENT && attach && geteuid() == 0 &&
        mkdir(dir.c_str(), 0755) == 0)
        chmod(dir.c_str(), 0755);
    if (lstat(dir.c_str(), &st) == -1) {
        if (why) *why = "the system name directory " + dir + " cannot be used: " + strerror(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        if (why)
            *why = "the system name directory " + dir +
                   (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a directory");
        errno = ENOTDIR;
        return -1;
    }
    // Not even when the owner is the attaching service's own user (the
    // runtime directory a service manager makes for a unit's user): an
    // owner may open the directory to everyone at any time.  Services of
    // another user get one of root's that their group may write into.
    if (st.st_uid != 0) {
        if (why)
            *why =
                "the system name directory " + dir + " is owned by uid " +
                std::to_string(st.st_uid) +
                ", not by root (for services of another user: root's, mode 1775, with their group)";
        errno = EACCES;
        return -1;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        // What to set: nobody else's write, and sticky where the group writes.
        mode_t fixed = st.st_mode & ~static_cast<mode_t>(S_IWOTH);
        if ((fixed & S_IWGRP) != 0) fixed |= S_ISVTX;
        if (why)
            *why = "the system name directory " + dir + " may be written by any user (mode " +
                   ModeText(st.st_mode) + "): set mode " + ModeText(fixed);
        errno = EACCES;
        return -1;
    }
    // Without the sticky bit any member of the group could remove or
    // replace another service's name and the files beside it, root's too.
    if ((st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_ISVTX) == 0) {
        if (why)
            *why = "the system name directory " + dir +
                   " may be written by its group but is not sticky (mode " + ModeText(st.st_mode) +
                   "): set mode " + ModeText(st.st_mode | S_ISVTX) + " (chmod +t " + dir + ")";
        errno = EACCES;
        return -1;
    }
    if (attach && faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == -1) {
        if (why) {
            std::string who = "root";
            if ((st.st_mode & S_IWGRP) != 0) {
                group* g = getgrgid(st.st_gid);
                who += " and the members of group " +
                       (g != nullptr ? std::string(g->gr_name) : std::to_string(st.st_gid));
            }
            *why = "only " + who + " may attach names in the system name directory " + dir +
                   " (this is uid " + std::to_string(geteuid()) + ")";
        }
        errno = EPERM;
        return -1;
    }
    return 0;
}

std::atomic<int> choice{static_cast<int>(Choice::kAny)};

// One UTF-8 sequence at `p` (of at most `left` bytes): its length, or 0
// when it is not valid (overlong forms and surrogates included).
size_t Utf8Length(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80) return 1;
    if ((c & 0xe0) == 0xc0) {
        len = 2;
        min = 0x80;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        min = 0x800;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else
        return 0;
    if (left < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

}  // namespace

int FindScopeDirectory(Scope scope, bool attach, std::string* dir, std::string* why) {
    if (scope == Scope::kUser) return FindDirectory(dir, why);
    *dir = SystemDirectory();
    return CheckSystem(*dir, attach, why);
}

void SetChoice(Choice c) { choice = static_cast<int>(c); }
Choice CurrentChoice() { return static_cast<Choice>(choice.load()); }

int Directory(Scope scope, std::string* dir) {
    return FindScopeDirectory(scope, false, dir, nullptr);
}

int DirectoryProblem(Scope scope, bool attach, std::string* why) {
    std::string dir;
    why->clear();
    return FindScopeDirectory(scope, attach, &dir, why) == -1 ? 1 : 0;
}

int Validate(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.' || strchr(name, '/') != nullptr ||
        strstr(name, "..") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A name is printed by tools and listings: no control bytes, and text.
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    for (size_t left = strlen(name); left > 0;) {
        const size_t n = Utf8Length(p, left);
        // C0 and C1 control characters, DEL, and anything that is not UTF-8.
        if (n == 0 || *p < 0x20 || *p == 0x7f || (n == 2 && p[0] == 0xc2 && p[1] < 0xa0)) {
            errno = EINVAL;
            return -1;
        }
        p += n;
        left -= n;
    }
    return 0;
}

int SocketPath(const std::string& dir, const char* name, std::string* path) {
    *path = dir + "/" + name;
    // Room for the staging name ("/.<name>.new") that attaching listens on.
    if (path->size() + 5 >= sizeof(sockaddr_un{}.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

}  // namespace ipc::names
