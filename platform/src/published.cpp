#include "published.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace ipc::names::published {

std::string PathFor(const std::string& dir, const char* name) {
    return dir + "/." + name + ".status";
}

Record* Create(const std::string& path, mode_t mode) {
    // A new file, never the old one rewritten: a reader of a dead owner's
    // record keeps reading that one, and the file is this user's.
    if (unlink(path.c_str()) == -1 && errno != ENOENT) return nullptr;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd == -1) return nullptr;
    struct stat st;
    if (fstat(fd, &st) == -1 || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);  // linked somewhere else the moment it was made: not ours alone
        errno = EEXIST;
        return nullptr;
    }
    fchmod(fd, mode);  // whatever the umask: as readable as the lock
    void* at = MAP_FAILED;
    if (ftruncate(fd, sizeof(Record)) == 0)
        at = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int e = errno;
    close(fd);
    if (at == MAP_FAILED) {
        unlink(path.c_str());
        errno = e;
        return nullptr;
    }
    auto* r = new (at) Record{};
    r->size = sizeof(Record);
    r->pid = static_cast<int32_t>(getpid());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    r->attached_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    r->connections.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    r->magic = kMagic;
    return r;
}

void Release(Record* record) {
    if (record != nullptr) munmap(record, sizeof(Record));
}

bool Read(const std::string& path, pid_t pid, uid_t owner, Facts* facts) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd == -1) return false;
    struct stat st;
    // Plain bytes, not the atomic: what the writer's record holds.
    struct {
        uint32_t magic, size;
        int32_t pid;
        uint32_t reserved;
        int64_t attached_ns;
        int32_t connections;
        uint32_t reserved2;
    } r{}, again{};
    static_assert(sizeof r == sizeof(Record), "read as written");
    // Only the lock owner's own record, not one linked in from elsewhere.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
              st.st_nlink == 1 && pread(fd, &r, sizeof r, 0) == sizeof r && r.magic == kMagic &&
              r.size >= sizeof(Record) && pid > 0 && r.pid == pid;
    // The count changes under the read: a pread is not atomic, so it is
    // taken once two reads agree.
    for (int i = 0; ok && i < 8; ++i) {
        ok = pread(fd, &again, sizeof again, 0) == sizeof again;
        if (!ok || again.connections == r.connections) break;
        r = again;
    }
    close(fd);
    if (!ok) return false;
    facts->uid = st.st_uid;
    facts->attached_ns = r.attached_ns;
    facts->connections = r.connections;
    return true;
}

}  // namespace ipc::names::published
