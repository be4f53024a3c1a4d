// What idle clients cost a server: N connected clients that say nothing
// after their open, spread over a few client processes so that none of
// them passes its descriptor limit, and one server (a plain receive loop of
// its own) in a private name directory.  Measured from /proc: the server's
// VmRSS and open descriptors before the clients and with them, per client;
// then how long a newcomer's name_open and first round trip take beside
// them.  Prints one line:
//
//   10000 idle clients: X kB and Y descriptors per client in the server; a newcomer served in Z ms
//
//   idle_bench [--clients=10000] [--processes=8]
//
// Every open and send is bounded by a send timeout; the run ends by itself.
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

namespace {

constexpr const char* kName = "idle";
constexpr int kTimeoutMs = 10000;

double NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return -1;
}

int OpenFds(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// A child that dies with the run.
template <class F>
pid_t Fork(F body) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        _exit(body());
    }
    return pid;
}

void Reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// The server: answers every message with status 0 and lets go of the
// clients that leave.
int Server(int ready_fd) {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, kName, 0);
    if (attach == nullptr) return 1;
    (void)!write(ready_fd, "r", 1);
    close(ready_fd);
    alignas(8) char buf[256];
    for (;;) {
        const int rcvid = ipc::MsgReceive(attach->chid, buf, sizeof buf, nullptr);
        if (rcvid > 0) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
        } else if (rcvid == 0) {
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            if (p.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(p.scoid);
        }
    }
}

// A client process: opens `count` connections, says how many it got (as
// one int on `report_fd`), then holds them until killed.
int Clients(int count, int report_fd) {
    RaiseDescriptorLimit();
    ipc::SetSendTimeout(kTimeoutMs);
    int opened = 0;
    while (opened < count && ipc::name_open(kName, 0) != -1) ++opened;
    (void)!write(report_fd, &opened, sizeof opened);
    close(report_fd);
    for (;;) pause();
}

bool ReadWithin(int fd, void* out, size_t size, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && read(fd, out, size) == static_cast<ssize_t>(size);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

int Option(int argc, char** argv, const char* name, int fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return atoi(argv[i] + prefix.size());
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = Option(argc, argv, "clients", 10000);
    const int processes = Option(argc, argv, "processes", 8);
    if (clients < 1 || processes < 1) {
        fprintf(stderr, "usage: idle_bench [--clients=N] [--processes=P]\n");
        return 2;
    }
    const rlim_t limit = RaiseDescriptorLimit();
    const int per_process = (clients + processes - 1) / processes;
    if (static_cast<rlim_t>(per_process) + 64 > limit) {
        fprintf(stderr,
                "idle_bench: %d connections a process, past the descriptor limit of %lu: use more "
                "processes\n",
                per_process, static_cast<unsigned long>(limit));
        return 2;
    }
    char dir[] = "/tmp/msgkit-idle-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("idle_bench: mkdtemp");
        return 1;
    }
    setenv("MSGKIT_NAME_DIR", dir, 1);

    int ready[2];
    if (pipe(ready) == -1) return 1;
    const pid_t server = Fork([&] {
        close(ready[0]);
        return Server(ready[1]);
    });
    close(ready[1]);
    char byte;
    int status = 1;
    std::vector<pid_t> holders;
    if (!ReadWithin(ready[0], &byte, 1, kTimeoutMs)) {
        fprintf(stderr, "idle_bench: the server did not attach its name\n");
    } else {
        const long rss_before = RssKb(server);
        const int fds_before = OpenFds(server);
        int connected = 0;
        for (int left = clients; left > 0; left -= per_process) {
            const int count = left < per_process ? left : per_process;
            int report[2];
            if (pipe(report) == -1) break;
            holders.push_back(Fork([&] {
                close(report[0]);
                return Clients(count, report[1]);
            }));
            close(report[1]);
            int opened = 0;
            // Each open is bounded by the send timeout; their sum bounds the wait.
            if (ReadWithin(report[0], &opened, sizeof opened, kTimeoutMs * 2 + count * 10))
                connected += opened;
            close(report[0]);
            if (opened != count) break;
        }
        const long rss_with = RssKb(server);
        const int fds_with = OpenFds(server);

        ipc::SetSendTimeout(kTimeoutMs);
        const double start = NowMs();
        const int coid = ipc::name_open(kName, 0);
        const ipc::_io_connect hello{ipc::_IO_CONNECT, 0, 0};
        const bool served = coid != -1 && ipc::MsgSend(coid, &hello, sizeof hello, nullptr, 0) == 0;
        const double newcomer_ms = NowMs() - start;
        if (coid != -1) ipc::name_close(coid);

        if (connected != clients) {
            fprintf(stderr, "idle_bench: only %d of %d clients connected: %s\n", connected, clients,
                    strerror(errno));
        } else if (!served) {
            fprintf(stderr, "idle_bench: the newcomer was not served: %s\n", strerror(errno));
        } else {
            printf(
                "%d idle clients: %.1f kB and %.2f descriptors per client in the server; "
                "a newcomer served in %.3f ms\n",
                clients, static_cast<double>(rss_with - rss_before) / clients,
                static_cast<double>(fds_with - fds_before) / clients, newcomer_ms);
            printf("  server VmRSS %ld -> %ld kB, descriptors %d -> %d; %zu client processes\n",
                   rss_before, rss_with, fds_before, fds_with, holders.size());
            status = 0;
        }
    }
    close(ready[0]);
    for (pid_t holder : holders) Reap(holder);
    Reap(server);
    nftw(dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
