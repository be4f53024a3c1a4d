#include "names.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport.h"

namespace ipc::names {
namespace {

// A directory is private when it is ours, a real directory (not a link) and
// nobody else may write into it.
int CheckPrivate(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) == -1) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int MakePrivate(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST) return -1;
    return CheckPrivate(dir);
}

}  // namespace

int Directory(std::string* dir) {
    const char* env = getenv("MSGKIT_NAME_DIR");
    if (env != nullptr && *env != '\0') {
        *dir = env;
        return MakePrivate(*dir);
    }
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        std::string base = xdg;
        struct stat st;
        if (lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 077) == 0) {
            *dir = base + "/msgkit";
            return MakePrivate(*dir);
        }
    }
    *dir = "/tmp/msgkit-" + std::to_string(geteuid());
    return MakePrivate(*dir);
}

int Validate(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.' || strchr(name, '/') != nullptr ||
        strstr(name, "..") != nullptr) {
        errno = EINVAL;
        return -1;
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

int Attach(const char* name, Claim* claim) {
    std::string dir;
    if (Validate(name) == -1 || Directory(&dir) == -1) return -1;
    std::string sock;
    if (SocketPath(dir, name, &sock) == -1) return -1;
    const std::string lock = dir + "/." + name + ".lock";

    // The lock is what decides ownership: the kernel drops it when its
    // holder dies, however it dies, so a stale socket file never blocks a
    // new owner and a live owner never loses its name.
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd == -1) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
            const int e = errno;
            close(fd);
            errno = (e == EWOULDBLOCK) ? EEXIST : e;
            return -1;
        }
        // The previous owner may have removed the lock file between our open
        // and our flock: then we locked a file nobody else will see.
        struct stat held, now;
        if (fstat(fd, &held) == 0 && stat(lock.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev)
            break;
        close(fd);
        if (attempt == 100) {
            errno = EAGAIN;
            return -1;
        }
    }
    char pid[32];
    const int len = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid, static_cast<size_t>(len), 0);

    // Listen under a temporary name and rename it into place, so that the
    // name appears only once a client can connect to it.  The rename also
    // replaces a socket left behind by a dead owner.
    const std::string staging = dir + "/." + name + ".new";
    unlink(staging.c_str());
    int lfd = transport::Listen(staging);
    if (lfd != -1 && rename(staging.c_str(), sock.c_str()) == -1) {
        const int e = errno;
        close(lfd);
        unlink(staging.c_str());
        errno = e;
        lfd = -1;
    }
    if (lfd == -1) {
        const int e = errno;
        unlink(lock.c_str());
        close(fd);
        errno = e;
        return -1;
    }
    claim->lock_fd = fd;
    claim->listen_fd = lfd;
    claim->socket_path = sock;
    claim->lock_path = lock;
    return 0;
}

void Detach(Claim* claim) {
    if (claim->listen_fd != -1) unlink(claim->socket_path.c_str());
    if (claim->lock_fd != -1) unlink(claim->lock_path.c_str());
    Forget(claim);
}

void Forget(Claim* claim) {
    if (claim->listen_fd != -1) close(claim->listen_fd);
    if (claim->lock_fd != -1) close(claim->lock_fd);
    claim->listen_fd = claim->lock_fd = -1;
}

namespace {

// Describes the name `name` of `dir`; false when no socket stands there.
bool Describe(const std::string& dir, const char* name, Entry* entry) {
    const std::string sock = dir + "/" + name;
    struct stat st;
    if (lstat(sock.c_str(), &st) == -1 || !S_ISSOCK(st.st_mode)) return false;
    entry->name = name;
    entry->pid = 0;
    char buf[32] = {};
    const int fd = open((dir + "/." + name + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd != -1) {
        if (read(fd, buf, sizeof buf - 1) > 0) entry->pid = atoi(buf);
        close(fd);
    }
    // A probe: a live server accepts and forgets a peer that never
    // introduces itself.
    const int probe = transport::Connect(sock);
    entry->live = probe != -1;
    if (probe != -1) close(probe);
    return true;
}

}  // namespace

int List(std::vector<Entry>* entries) {
    std::string dir;
    if (Directory(&dir) == -1) return -1;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        Entry entry;
        if (Validate(e->d_name) == 0 && Describe(dir, e->d_name, &entry)) entries->push_back(entry);
    }
    closedir(d);
    return 0;
}

int Query(const char* name, Entry* entry) {
    std::string dir, path;
    if (Validate(name) == -1 || Directory(&dir) == -1 || SocketPath(dir, name, &path) == -1) return -1;
    if (!Describe(dir, name, entry)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int Resolve(const char* name, std::string* path) {
    std::string dir;
    if (Validate(name) == -1 || Directory(&dir) == -1) return -1;
    return SocketPath(dir, name, path);
}

}  // namespace ipc::names
