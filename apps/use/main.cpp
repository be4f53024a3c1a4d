// use FILE: prints the usage text that the executable FILE carries, with
// each %C replaced by FILE's base name.  A name without '/' is looked up on
// PATH, as a shell looks up a command.
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <msgkit/version.h>

#include "elf_usage.h"

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Each PATH entry in turn; an empty entry is the current directory.
bool LookUp(const std::string& name, std::string* path) {
    std::string list;
    if (const char* env = getenv("PATH")) {
        list = env;
    } else {
        std::size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            list.resize(n);
            confstr(_CS_PATH, list.data(), n);
            list.resize(n - 1);
        }
    }
    for (std::size_t start = 0;;) {
        std::size_t end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (IsExecutableFile(candidate)) {
            *path = candidate;
            return true;
        }
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

bool ReadFully(int fd, std::uint64_t offset, void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // an error, or the file shrank under us
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        puts("use " MSGKIT_VERSION);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: use FILE\n");
        return 1;
    }
    const std::string file = argv[1];

    std::string path = file;
    if (file.empty()) {
        warnx("%s: %s", argv[1], strerror(ENOENT));
        return 1;
    }
    if (file.find('/') == std::string::npos && !LookUp(file, &path)) {
        warnx("%s: not found on PATH", argv[1]);
        return 1;
    }

    // O_NONBLOCK: a FIFO must not hang us before fstat can refuse it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        warn("%s", argv[1]);
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        warn("%s", argv[1]);
        close(fd);
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        warnx("%s: %s", argv[1], S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
        close(fd);
        return 1;
    }

    std::string text;
    msgkit::usage::ReadAt read = [fd](std::uint64_t offset, void* buf, std::size_t len) {
        return ReadFully(fd, offset, buf, len);
    };
    msgkit::usage::Result result =
        msgkit::usage::FindUsage(static_cast<std::uint64_t>(st.st_size), read, &text);
    close(fd);
    if (result != msgkit::usage::Result::Found) {
        warnx("%s: %s", argv[1], msgkit::usage::Describe(result));
        return 1;
    }

    std::string command = file.substr(file.rfind('/') + 1);  // npos + 1 == 0
    std::string shown = msgkit::usage::ExpandUsage(text, command);
    if (fwrite(shown.data(), 1, shown.size(), stdout) != shown.size() || fflush(stdout) != 0) {
        warn("write error");
        return 1;
    }
    return 0;
}
