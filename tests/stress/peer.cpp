// stress-peer: a client process for the stress suite, which kills it at
// random moments or runs it as another user.
//
//   stress-peer idle NAME              open NAME, then wait to be killed
//   stress-peer send NAME TYPE BYTES   open NAME, send TYPE messages of BYTES
//                                      bytes in a loop until a send fails
//   stress-peer delayed                sample: MSG_DELAYED in a loop
//   stress-peer vectors BYTES          sample: MSG_VECTORS of BYTES in a loop
//   stress-peer nobody DIR NAME        become uid/gid 65534 and try to reach
//                                      the names in DIR: one line per try,
//                                      "<what> <result> <errno>"
//   stress-peer lookups NAME           look NAME up (name_query, name_list,
//                                      name_open and a send), then attach a
//                                      name of its own: one line per try,
//                                      as for nobody
//   stress-peer hold NAME MOST         open NAME up to MOST times, until an
//                                      open fails, and send the connect
//                                      message on each connection; print
//                                      "opened N errno E served S", then
//                                      hold the connections until killed
//   stress-peer holders NAME MOST      as hold, but each connection held by
//                                      a process of its own (a child that
//                                      dies with this one)
//
// Exit status 0 when the loop ended because the server went away, 2 when the
// name could not be opened, 3 on a bad command line.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/ISample.h>

#include "wire.h"

namespace {

int Open(const char* name) {
    const int coid = ipc::name_open(name, 0);
    if (coid == -1) {
        fprintf(stderr, "name_open: %s\n", strerror(errno));  // for the test's report
        exit(2);
    }
    return coid;
}

int Send(int coid, uint16_t type, size_t bytes) {
    std::vector<char> msg(bytes < 2 ? 2 : bytes, 'x');
    memcpy(msg.data(), &type, sizeof type);
    return ipc::MsgSend(coid, msg.data(), msg.size(), nullptr, 0);
}

void Report(const char* what, long result) {
    printf("%s %ld %d\n", what, result, result == -1 ? errno : 0);
}

// A raw connection to the socket at `path` that says hello and sends one
// message: 1 when a reply came, 2 when the server said EACCES and hung up, 0
// when it hung up without a word, -1 and errno when the connection was
// refused.
int RawExchange(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    const uint16_t type = ipc::_IO_CONNECT;
    const ipc::wire::Header hello{ipc::wire::kHello, 1, 0, 0};
    const ipc::wire::Header msg{ipc::wire::kMsg, sizeof type, 0, 0};
    char frame[sizeof msg + sizeof type];
    memcpy(frame, &msg, sizeof msg);
    memcpy(frame + sizeof msg, &type, sizeof type);
    send(fd, &hello, sizeof hello, MSG_NOSIGNAL);
    send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ipc::wire::Header answer{};
    // A server that hung up on frames it never read is reported so once,
    // before what it said.
    ssize_t n = recv(fd, &answer, sizeof answer, 0);
    if (n == -1 && errno == ECONNRESET) n = recv(fd, &answer, sizeof answer, 0);
    close(fd);
    if (n > 0 && answer.kind == ipc::wire::kError && answer.a == EACCES) return 2;
    return n > 0 ? 1 : 0;
}

int Nobody(const std::string& dir, const char* name) {
    const gid_t nobody = 65534;
    if (setgroups(0, nullptr) == -1 || setgid(nobody) == -1 || setuid(nobody) == -1) {
        perror("setuid");
        return 1;
    }
    setenv("MSGKIT_NAME_DIR", dir.c_str(), 1);
    const std::string path = dir + "/" + name;

    Report("name_open", ipc::name_open(name, 0));
    ipc::name_entry entries[8];
    Report("name_list", ipc::name_list(entries, 8));
    ipc::name_attach_t* same = ipc::name_attach(nullptr, name, 0);
    Report("name_attach_same", same == nullptr ? -1 : 0);
    ipc::name_attach_t* other = ipc::name_attach(nullptr, "intruder", 0);
    Report("name_attach_new", other == nullptr ? -1 : 0);
    Report("raw_connect", RawExchange(path));
    Report("unlink", unlink(path.c_str()));
    Report("rename", rename(path.c_str(), (dir + "/moved").c_str()));
    Report("create", open((dir + "/planted").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    Report("lock", open((dir + "/." + name + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    return 0;
}

int Lookups(const char* name) {
    ipc::SetSendTimeout(5000);
    ipc::name_entry entry{};
    const int found = ipc::name_query(name, &entry);
    Report("name_query", found);
    Report("name_query_scope", found == 0 ? entry.scope : -1);
    ipc::name_entry entries[16];
    const int listed = ipc::name_list(entries, 16);
    Report("name_list", listed);
    int scope = -1;
    for (int i = 0; i < listed && i < 16; ++i)
        if (strcmp(entries[i].name, name) == 0) scope = entries[i].scope;
    Report("name_list_scope", scope);
    const int coid = ipc::name_open(name, 0);
    Report("name_open", coid == -1 ? -1 : 0);
    const ipc::_io_connect hello{ipc::_IO_CONNECT, 0, 0};
    Report("send", coid == -1 ? -1 : ipc::MsgSend(coid, &hello, sizeof hello, nullptr, 0));
    ipc::name_attach_t* own = ipc::name_attach(nullptr, "mine", 0);
    Report("name_attach", own == nullptr ? -1 : 0);
    return 0;
}

// Every open and send is bounded, so that the line always comes.
int Hold(const char* name, int most) {
    ipc::SetSendTimeout(5000);
    int opened = 0;
    int err = 0;
    std::vector<int> coids;
    while (opened < most) {
        const int coid = ipc::name_open(name, 0);
        if (coid == -1) {
            err = errno;
            break;
        }
        coids.push_back(coid);
        ++opened;
    }
    int served = 0;
    const ipc::_io_connect hello{ipc::_IO_CONNECT, 0, 0};
    for (int coid : coids)
        if (ipc::MsgSend(coid, &hello, sizeof hello, nullptr, 0) == 0) ++served;
    printf("opened %d errno %d served %d\n", opened, err, served);
    fflush(stdout);
    for (;;) pause();
}

// Each connection costs the server the most descriptors when it is its
// process's only one.
int Holders(const char* name, int most) {
    int opened = 0;
    int err = 0;
    while (opened < most) {
        int said[2];
        if (pipe2(said, O_CLOEXEC) == -1) return 1;
        const pid_t child = fork();
        if (child == -1) return 1;
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1) _exit(1);
            ipc::SetSendTimeout(5000);
            const int coid = ipc::name_open(name, 0);
            const ipc::_io_connect hello{ipc::_IO_CONNECT, 0, 0};
            int result = 0;
            if (coid == -1 || ipc::MsgSend(coid, &hello, sizeof hello, nullptr, 0) != 0)
                result = errno != 0 ? errno : EIO;
            (void)!write(said[1], &result, sizeof result);
            if (result != 0) _exit(1);
            for (;;) pause();
        }
        close(said[1]);
        int result = EIO;
        if (read(said[0], &result, sizeof result) != sizeof result) result = EIO;
        close(said[0]);
        if (result != 0) {
            err = result;
            break;
        }
        ++opened;
    }
    printf("opened %d errno %d served %d\n", opened, err, opened);
    fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "idle" && argc == 3) {
        Open(argv[2]);
        for (;;) pause();
    }
    if (mode == "send" && argc == 5) {
        const int coid = Open(argv[2]);
        const auto type = static_cast<uint16_t>(strtoul(argv[3], nullptr, 0));
        const auto bytes = static_cast<size_t>(strtoul(argv[4], nullptr, 0));
        while (Send(coid, type, bytes) != -1) {
        }
        fprintf(stderr, "send: %s\n", strerror(errno));  // why it stopped, for the test's report
        return 0;
    }
    if ((mode == "delayed" && argc == 2) || (mode == "vectors" && argc == 3)) {
        ISample sample;
        if (sample.Open() == -1) {
            fprintf(stderr, "open: %s\n", strerror(errno));
            return 2;
        }
        const int length = mode == "vectors" ? atoi(argv[2]) : 0;
        std::vector<char> data(static_cast<size_t>(length), 'v');
        std::vector<char> back(static_cast<size_t>(length));
        for (int i = 0;; ++i) {
            int out = 0;
            int size = length;
            const int rc = mode == "delayed"
                               ? sample.Delayed(i, &out)
                               : sample.Vectors(data.data(), length, back.data(), &size);
            if (rc == -1) {
                fprintf(stderr, "%s: %s\n", mode.c_str(),
                        strerror(errno));  // for the test's report
                return 0;
            }
        }
    }
    if (mode == "nobody" && argc == 4) return Nobody(argv[2], argv[3]);
    if (mode == "lookups" && argc == 3) return Lookups(argv[2]);
    if (mode == "hold" && argc == 4) return Hold(argv[2], atoi(argv[3]));
    if (mode == "holders" && argc == 4) return Holders(argv[2], atoi(argv[3]));
    fprintf(stderr, "stress-peer: bad command line\n");
    return 3;
}
