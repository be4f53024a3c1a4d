// Clients and servers in pid namespaces of their own: a signal event goes to
// the client process itself, never to a process that took its pid once it
// died; a client whose pid the server's namespace cannot see (pid 0) is told
// apart from every other such client, gets the pulse events meant for it,
// and is never signalled (nor is the server's own process group in its
// place).
//
// The test process needs root for the namespaces; each peer below is a
// forked process, and what goes wrong in one is written to a pipe that the
// test reads once they have ended.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "harness.h"

namespace msgkit::test {
namespace {

// What the peers found wrong, one line each.
class Findings {
public:
    Findings() {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            ADD_FAILURE() << "no pipe for the findings: " << strerror(errno);
    }
    ~Findings() {
        for (int fd : fds_)
            if (fd != -1) close(fd);
    }
    Findings(const Findings&) = delete;
    Findings& operator=(const Findings&) = delete;
    // In a peer: notes `what` and returns 1, the peer's exit status.
    int Fail(const std::string& what) const {
        const std::string line = what + "\n";
        (void)!write(fds_[1], line.data(), line.size());
        return 1;
    }
    // In the test, once the peers have ended: all they noted.
    std::string Read() {
        if (fds_[1] != -1) close(fds_[1]);
        fds_[1] = -1;
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

private:
    int fds_[2] = {-1, -1};
};

// Memory the test and its peers share, for the values one tells another.
template <class T>
T* SharedRecord() {
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

int ExitStatus(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

int Reap(pid_t pid) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) == -1)
        if (errno != EINTR) return -1;
    return ExitStatus(ws);
}

// Runs `body` as the first process (pid 1) of a new pid namespace, with a
// /proc of that namespace in a new mount namespace; returns its exit
// status.  The namespace, and all in it, ends when the caller does.
int InNewPidNamespace(const std::function<int()>& body) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) == -1) return 100;
    const pid_t init = fork();
    if (init == -1) return 101;
    if (init == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
            _exit(102);
        _exit(body());
    }
    return Reap(init);
}

// Why this machine cannot run the tests here ("" when it can).
std::string NamespacesMissing() {
    if (geteuid() != 0) return "needs root: the test makes pid and mount namespaces";
    const pid_t probe = fork();
    if (probe == 0) _exit(InNewPidNamespace([] { return getpid() == 1 ? 0 : 1; }));
    if (probe == -1) return std::string("fork: ") + strerror(errno);
    const int status = Reap(probe);
    if (status == 100) return "no new pid namespace here (unshare refused)";
    if (status != 0)
        return "a new pid namespace with its own /proc cannot be set up here (status " +
               std::to_string(status) + ")";
    return "";
}

// Copies every socket descriptor of this process (its connections among
// them), so that the copies outlive what the layer closes.
bool CopySockets() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    std::vector<int> sockets;
    while (dirent* entry = readdir(dir)) {
        struct stat st;
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(dir) && fstat(fd, &st) == 0 &&
            S_ISSOCK(st.st_mode))
            sockets.push_back(fd);
    }
    closedir(dir);
    for (int fd : sockets)
        if (fcntl(fd, F_DUPFD_CLOEXEC, 0) == -1) return false;
    return !sockets.empty();
}

// Makes the next process of this pid namespace take pid `pid`.
bool NextPidIs(pid_t pid) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.flush();
    return static_cast<bool>(last);
}

// --- asking the test server -------------------------------------------------

int Ask(int coid, Op op, int32_t value, const void* extra, size_t extra_len, void* reply,
        size_t cap) {
    char msg[sizeof(Request) + sizeof(ipc::sigevent)] = {};
    const Request rq{op, value};
    memcpy(msg, &rq, sizeof rq);
    if (extra_len > 0) memcpy(msg + sizeof rq, extra, extra_len);
    return ipc::MsgSend(coid, msg, sizeof rq + extra_len, reply, cap);
}

bool Register(int coid, const ipc::sigevent& event) {
    return Ask(coid, kRegister, 0, &event, sizeof event, nullptr, 0) == 0;
}

// Has the server deliver the event it keeps, with `value`: what its
// MsgDeliverEvent returned, and its errno.
struct Delivery {
    int result = 0;
    int err = 0;
};
bool Deliver(int coid, int value, Delivery* out) {
    int result[2] = {0, 0};
    if (Ask(coid, kDeliver, value, nullptr, 0, result, sizeof result) != 0) return false;
    *out = Delivery{result[0], result[1]};
    return true;
}

bool Info(int coid, ipc::_msg_info* info) {
    return Ask(coid, kInfo, 0, nullptr, 0, info, sizeof *info) == 0;
}

std::string Describe(const Delivery& d) {
    return std::to_string(d.result) +
           (d.result == -1 ? std::string(" (") + strerror(d.err) + ")" : "");
}

// name_open, retried while the server is on its way.
int OpenWithin(const char* name, Clock::time_point deadline = Deadline()) {
    int coid = -1;
    WaitUntil([&] { return (coid = ipc::name_open(name, 0)) != -1; },
              std::chrono::duration_cast<Millis>(deadline - Clock::now()), Millis(2));
    return coid;
}

const int kSendTimeoutMs = static_cast<int>(kTimeout.count());

class PidNamespaces : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        static const std::string missing = NamespacesMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
};

// --- a dead client's pid, taken by another process --------------------------

struct PidReuseSeen {
    int client_scoid = 0;
    int victim_scoid = 0;
};

// The victim: a process that took the dead client's pid, with SIGUSR1 (the
// dead client's signal) at its default, which would end it.  Told to go
// on, it opens a connection of its own and waits for the SIGUSR2 it
// registers there.
int Victim(const Findings& f, PidReuseSeen* seen, Handshake& go, Handshake& registered) {
    signal(SIGUSR1, SIG_DFL);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);
    if (!go.Heard()) return f.Fail("the victim was never told to go on");
    ipc::SetSendTimeout(kSendTimeoutMs);
    const int coid = ipc::name_open("svc", 0);
    if (coid == -1) return f.Fail(std::string("the victim cannot open svc: ") + strerror(errno));
    ipc::_msg_info info{};
    ipc::sigevent event;
    ipc::SIGEV_SIGNAL_INIT(&event, SIGUSR2);
    if (!Info(coid, &info) || !Register(coid, event))
        return f.Fail(std::string("the victim's exchanges failed: ") + strerror(errno));
    seen->victim_scoid = info.scoid;
    registered.Tell();
    const timespec wait{kTimeout.count() / 1000, 0};
    if (sigtimedwait(&usr2, nullptr, &wait) != SIGUSR2)
        return f.Fail(
            "the process that took the dead client's pid never got the signal event it registered "
            "itself");
    return 0;
}

// In a pid namespace of its own, where this is pid 1: the test server, a
// client that registers SIGUSR1 and dies while a child of its own keeps its
// connection, and a victim that takes its pid.
int PidReuse(const Findings& f, PidReuseSeen* seen) {
    ipc::SetSendTimeout(kSendTimeoutMs);
    Peer server([] { return RunTestServer("svc"); });
    const int ctl = OpenWithin("svc");
    if (ctl == -1)
        return f.Fail(std::string("the test server never served svc: ") + strerror(errno));

    Handshake held;
    Peer client([&] {
        ipc::SetSendTimeout(kSendTimeoutMs);
        const int coid = ipc::name_open("svc", 0);
        if (coid == -1)
            return f.Fail(std::string("the client cannot open svc: ") + strerror(errno));
        ipc::_msg_info info{};
        ipc::sigevent event;
        ipc::SIGEV_SIGNAL_INIT(&event, SIGUSR1);
        if (!Info(coid, &info) || !Register(coid, event))
            return f.Fail(std::string("the client's exchanges failed: ") + strerror(errno));
        seen->client_scoid = info.scoid;
        // Its connection outlives it in a child that holds the socket: a
        // copy of it, as a forked child starts with no connections of the
        // layer's (and closes their descriptors).
        if (!CopySockets())
            return f.Fail(std::string("the client cannot copy its sockets: ") + strerror(errno));
        const pid_t keeper = fork();
        if (keeper == -1) return f.Fail("the client cannot fork its keeper");
        if (keeper == 0)
            for (;;) pause();  // ended with the namespace
        held.Tell();
        return 0;
    });
    held.Hangup();
    if (!held.Heard()) return f.Fail("the client never registered its signal event");
    if (client.Wait() != 0) return f.Fail("the client failed");
    const pid_t taken = client.pid();

    Handshake go, registered;
    std::unique_ptr<Peer> victim;
    for (int tries = 0; tries < 5 && !(victim && victim->pid() == taken); ++tries) {
        victim.reset();  // one that got another pid
        if (!NextPidIs(taken))
            return f.Fail(std::string("cannot write ns_last_pid: ") + strerror(errno));
        victim = std::make_unique<Peer>([&] { return Victim(f, seen, go, registered); });
    }
    registered.Hangup();  // a victim that dies is heard of at once
    if (victim->pid() != taken)
        return f.Fail("no process took the dead client's pid " + std::to_string(taken) +
                      " (the last one got " + std::to_string(victim->pid()) + ")");

    Delivery to_dead;
    if (!Deliver(ctl, 1, &to_dead))
        return f.Fail(std::string("the delivery to the dead client failed: ") + strerror(errno));
    if (to_dead.result != -1 || to_dead.err != ESRCH)
        f.Fail("the signal event of the dead client gave " + Describe(to_dead) +
               ", not -1 (No such process)");

    go.Tell();
    if (!registered.Heard()) {
        const int status = victim->Wait();
        return f.Fail("the victim never registered its own event (its status " +
                      std::to_string(status) + "; 138 is SIGUSR1)");
    }
    Delivery to_victim;
    if (!Deliver(ctl, 2, &to_victim))
        return f.Fail(std::string("the delivery to the victim failed: ") + strerror(errno));
    if (to_victim.result != 0)
        f.Fail("the victim's own signal event gave " + Describe(to_victim) + ", not 0");
    const int status = victim->Wait();
    if (status != 0)
        f.Fail("the victim ended with status " + std::to_string(status) + " (138 is SIGUSR1)");

    const Request quit{kQuit, 0};
    ipc::MsgSend(ctl, &quit, sizeof quit, nullptr, 0);
    if (server.Wait() != 0) f.Fail("the test server did not end well");
    return 0;
}

TEST_F(PidNamespaces, ASignalEventNeverReachesTheProcessThatTookADeadClientsPid) {
    Findings findings;
    PidReuseSeen* seen = SharedRecord<PidReuseSeen>();
    ASSERT_NE(seen, nullptr);
    Peer holder([&] { return InNewPidNamespace([&] { return PidReuse(findings, seen); }); });
    const int status = holder.Wait(6 * kTimeout);
    EXPECT_EQ(findings.Read(), "");
    EXPECT_EQ(status, 0);
    EXPECT_NE(seen->client_scoid, 0);
    EXPECT_NE(seen->victim_scoid, 0);
    EXPECT_NE(seen->victim_scoid, seen->client_scoid)
        << "the process that took the pid shares the dead client's scoid";
    munmap(seen, sizeof *seen);
}

// --- clients the server's namespace cannot see ------------------------------

struct PidZeroSeen {
    pid_t pid[2] = {-1, -1};
    int scoid[2] = {0, 0};
};

constexpr int kEventCode = 7;

// A client outside the server's pid namespace: opens svc, says what the
// server saw of it, registers a pulse event on a connection to its own
// channel and has it delivered with `value`.  Client 0 opens first and
// has its pulse delivered after client 1, both connected meanwhile; it then
// registers SIGUSR1 (at its default), whose delivery must fail.
int PidZeroClient(const Findings& f, PidZeroSeen* seen, int which, Handshake& first_open,
                  Handshake& second_done) {
    const std::string who = "client " + std::to_string(which) + ": ";
    signal(SIGUSR1, SIG_DFL);
    ipc::SetSendTimeout(kSendTimeoutMs);
    if (which == 1 && !first_open.Heard()) return f.Fail(who + "client 0 never opened");
    const int chid = ipc::ChannelCreate(0);
    const int self = chid == -1 ? -1 : ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
    const int coid = ipc::name_open("svc", 0);
    if (self == -1 || coid == -1)
        return f.Fail(who + "cannot open svc or its own channel: " + strerror(errno));
    ipc::_msg_info info{};
    if (!Info(coid, &info)) return f.Fail(who + "no info: " + strerror(errno));
    seen->pid[which] = info.pid;
    seen->scoid[which] = info.scoid;
    ipc::sigevent pulse;
    ipc::SIGEV_PULSE_INIT(&pulse, self, -1, kEventCode, 0);
    if (!Register(coid, pulse))
        return f.Fail(who + "cannot register its pulse event: " + strerror(errno));
    if (which == 0) {
        first_open.Tell();
        if (!second_done.Heard()) return f.Fail(who + "client 1 never got its pulse");
        // The server kept client 1's event meanwhile: this one's again.
        if (!Register(coid, pulse))
            return f.Fail(who + "cannot register its pulse event again: " + strerror(errno));
    }
    const int value = 100 + which;
    Delivery d;
    if (!Deliver(coid, value, &d)) return f.Fail(who + "its delivery failed: " + strerror(errno));
    if (d.result != 0) return f.Fail(who + "its pulse event gave " + Describe(d));
    Receiver receiver(chid);
    alignas(8) char buf[64];
    const int r = receiver.Receive(buf, sizeof buf, nullptr, Deadline());
    if (r == kTimedOut) return f.Fail(who + "its pulse event never came");
    ipc::_pulse p;
    memcpy(&p, buf, sizeof p);
    if (r != 0 || p.code != kEventCode || p.value.sival_int != value)
        return f.Fail(who + "got code " + std::to_string(p.code) + " value " +
                      std::to_string(p.value.sival_int) + " (result " + std::to_string(r) +
                      "), not its own pulse " + std::to_string(value));
    if (which == 1) {
        second_done.Tell();
        return 0;
    }
    ipc::sigevent sig;
    ipc::SIGEV_SIGNAL_INIT(&sig, SIGUSR1);
    if (!Register(coid, sig))
        return f.Fail(who + "cannot register its signal event: " + strerror(errno));
    if (!Deliver(coid, 0, &d))
        return f.Fail(who + "the signal's delivery failed: " + strerror(errno));
    if (d.result != -1 || d.err != ESRCH)
        return f.Fail(who + "its signal event gave " + Describe(d) + ", not -1 (No such process)");
    return 0;
}

TEST_F(PidNamespaces, ClientsTheServerCannotSeeAreToldApartAndNeverSignalled) {
    Findings findings;
    PidZeroSeen* seen = SharedRecord<PidZeroSeen>();
    ASSERT_NE(seen, nullptr);
    // The server runs in a namespace of its own, in a process group of its
    // own with the process that made the namespace: a signal to "pid 0"
    // would reach the server and this holder, SIGUSR1 ending both.
    Peer holder([&] {
        setpgid(0, 0);
        signal(SIGUSR1, SIG_DFL);
        return InNewPidNamespace([] {
            const pid_t server = fork();
            if (server == 0) _exit(RunTestServer("svc"));
            return server == -1 ? 103 : Reap(server);
        });
    });
    const int ctl = OpenName("svc");
    ASSERT_NE(ctl, -1) << strerror(errno);
    ipc::_msg_info mine{};
    {
        const SendBound bound(ctl, "the server's info");
        ASSERT_TRUE(Info(ctl, &mine)) << strerror(errno);
    }
    ASSERT_EQ(mine.pid, 0)
        << "the server sees the test's pid: the namespaces are not as this test needs";

    Handshake first_open, second_done;
    Peer first([&] { return PidZeroClient(findings, seen, 0, first_open, second_done); });
    Peer second([&] { return PidZeroClient(findings, seen, 1, first_open, second_done); });
    EXPECT_EQ(first.Wait(3 * kTimeout), 0);
    EXPECT_EQ(second.Wait(3 * kTimeout), 0);
    EXPECT_EQ(findings.Read(), "");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(seen->pid[i], 0) << "client " << i;
    EXPECT_NE(seen->scoid[0], 0);
    EXPECT_NE(seen->scoid[0], seen->scoid[1]) << "two clients of pid 0 share a scoid";
    EXPECT_NE(seen->scoid[0], mine.scoid);
    EXPECT_NE(seen->scoid[1], mine.scoid);

    const Request quit{kQuit, 0};
    {
        const SendBound bound(ctl, "the server's quit");
        EXPECT_EQ(ipc::MsgSend(ctl, &quit, sizeof quit, nullptr, 0), 0) << strerror(errno);
    }
    EXPECT_EQ(holder.Wait(), 0) << "the server or its process group ended otherwise (138: SIGUSR1)";
    munmap(seen, sizeof *seen);
}

}  // namespace
}  // namespace msgkit::test
