// The descriptions a server publishes beside its names (".NAME.interface"),
// and reading another server's.
#include "names.h"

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
#include "name_dirs.h"
#include "name_files.h"
#include "service.h"
#include "transport.h"

namespace ipc::names {
namespace {

// The description to publish, behind a function so that a static
// initializer of another file (the generated registration) may set it.
struct Published {
    std::mutex lock;
    std::string text;
};
Published& Interface() {
    static Published published;
    return published;
}

}  // namespace

std::string InterfacePath(const std::string& dir, const char* name) {
    return dir + "/." + name + ".interface";
}

// Writes this process's description to `path`, or removes what a dead
// owner left there when there is none.  Written before the name appears,
// and only by the holder of the name's lock, so readers never see it half
// written.  Always a new file: one found there may be anyone's.
// `*published` gets the path when there is a description.
int PublishInterface(const std::string& path, mode_t mode, std::string* published) {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(Interface().lock);
        text = Interface().text;
    }
    published->clear();
    // Anything but our description there was never one: a directory goes
    // too.  Another user's file that cannot go readers do not believe, but
    // it keeps ours out.
    if (unlink(path.c_str()) == -1) {
        if (errno == EISDIR) {
            rmdir(path.c_str());
        } else if (errno != ENOENT && !text.empty()) {
            return -1;
        }
    }
    if (text.empty()) return 0;
    const int fd = CreateNew(path, O_WRONLY, mode);
    if (fd == -1) return -1;
    fchmod(fd, mode);  // whatever the umask
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        unlink(path.c_str());
        errno = EIO;
        return -1;
    }
    *published = path;
    return 0;
}

void SetInterface(const char* text, size_t size) {
    std::lock_guard<std::mutex> hold(Interface().lock);
    Interface().text.assign(text != nullptr ? text : "", text != nullptr ? size : 0);
}

int ReadInterface(const char* name, std::string* text) {
    if (name != nullptr && strchr(name, '/') != nullptr) {
        if (ValidateRemote(name) == -1) return -1;
        errno = ENOTSUP;
        return -1;
    }
    if (Validate(name) == -1) return -1;
    for (Scope scope : LookupScopes()) {
        std::string dir;
        Entry entry;
        if (FindScopeDirectory(scope, false, &dir, nullptr) == -1 || !Describe(dir, name, &entry) ||
            !entry.live)
            continue;
        // Opened without following links or waiting on a FIFO.
        const int fd =
            open(InterfacePath(dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd == -1) {
            if (errno == ENOENT) errno = ENODATA;
            return -1;
        }
        // The owner's own, or not the owner's word.
        struct stat st;
        if (fstat(fd, &st) == -1 || !OwnFile(st, entry.owner) ||
            st.st_size > static_cast<off_t>(kInterfaceMax)) {
            close(fd);
            errno = ENODATA;
            return -1;
        }
        text->resize(static_cast<size_t>(st.st_size));
        const ssize_t n = text->empty() ? 0 : pread(fd, &(*text)[0], text->size(), 0);
        const int e = errno;
        close(fd);
        if (n < 0) {
            errno = e;
            return -1;
        }
        text->resize(static_cast<size_t>(n));
        if (text->empty()) {
            errno = ENODATA;
            return -1;
        }
        return 0;
    }
    errno = ENOENT;
    return -1;
}

}  // namespace ipc::names
