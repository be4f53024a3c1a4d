// The service manager's side, end to end: the test stands in for it as it
// speaks (a datagram socket at NOTIFY_SOCKET; a listening socket passed as
// descriptor 3 with LISTEN_FDS and LISTEN_PID) and runs the real servers.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <msgkit/ipc.h>

#include "process.h"

// The fixture binds a datagram socket before a test spawns anything, and a server given its path
// through NotifyEnv() sends there what NextNotification() reads, one datagram a call. Tests go by
// the order of those datagrams: READY=1 before a client connects, STOPPING=1 before the exit
// status is judged. Socket activation adds a listener at the server's name path and a fork and
// exec by hand, since the child must put its own pid in its environment. The journal tests use no
// such socket and compare the whole of standard error instead.
extern char** environ;

namespace {

using msgkit::test::BinPath;
using msgkit::test::Child;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;

// Gives back a socket of the given type bound to `path`, or -1 with errno from socket() or bind();
// the caller closes it. The path must fit sun_path with its terminator, as snprintf cuts a longer
// one.
int Bound(int type, const std::string& path) {
    // Close-on-exec keeps the test's sockets out of the programs it starts; a descriptor meant for
    // a server has to be handed over with dup2().
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) return -1;
    return fd;
}

class Manager : public msgkit::test::ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        notify_path_ = scratch_dir() + "/notify";
        notify_ = Bound(SOCK_DGRAM, notify_path_);
        ASSERT_NE(notify_, -1) << strerror(errno);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there is no socket to close.
        if (notify_ != -1) close(notify_);
        ProcessTest::TearDown();
    }

    // The next notification, or "" when none comes in time.
    std::string NextNotification() {
        // Datagrams keep their boundaries, so one recv() is one notification. What was sent
        // earlier stays queued, also after its sender has ended.
        pollfd p{notify_, POLLIN, 0};
        // A timeout gives 0 and an error -1; both end as "", so the caller's comparison fails and
        // the test does not hang.
        if (poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())) != 1) return "";
        char buf[256];
        const ssize_t n = recv(notify_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    std::string NotifyEnv() const { return "NOTIFY_SOCKET=" + notify_path_; }

    std::string notify_path_;
    int notify_ = -1;
};

// One way to end a server and the exit status that goes with it: 0 after a stop message, 1 after
// SIGTERM.
struct Stop {
    const char* what;
    bool by_signal;
    int status;
};

class Readiness : public Manager,
                  public ::testing::WithParamInterface<std::tuple<const char*, Stop>> {};

TEST_P(Readiness, ReadyOnceAcceptingAndStoppingAtTheEnd) {
    const std::string exe = std::get<0>(GetParam());
    const Stop stop = std::get<1>(GetParam());
    // The procedural executables attach a name other than their own: "procedural-server" is
    // reached as "server". The other three attach under their executable's name.
    const std::string name = exe == "procedural-server" ? "server" : exe == "procedural-program" ? "program" : exe;
    Child server = Spawn(exe, {}, SpawnOptions{{NotifyEnv()}, {}});
    EXPECT_EQ(NextNotification(), "READY=1");
    // Ready means a client gets in at once, without retrying.
    const int coid = ipc::name_open(name.c_str(), 0);
    // EXPECT, not ASSERT: the server still has to be stopped below when the open fails.
    EXPECT_NE(coid, -1) << strerror(errno);
    if (coid != -1) ipc::name_close(coid);
    if (stop.by_signal)
        EXPECT_TRUE(server.Signal(SIGTERM));
    else
        EXPECT_TRUE(Run("msgkit", {"stop", name}).Exited(0));
    EXPECT_EQ(NextNotification(), "STOPPING=1");
    const Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(stop.status)) << end;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Readiness,
    ::testing::Combine(::testing::Values("server", "program", "sample", "procedural-server", "procedural-program"),
                       ::testing::Values(Stop{"StopMessage", false, 0}, Stop{"Signal", true, 1})),
    [](const ::testing::TestParamInfo<std::tuple<const char*, Stop>>& info) {
        // Test names may not hold a dash, so "procedural-server" with "Signal" becomes
        // "procedural_server_Signal".
        std::string exe = std::get<0>(info.param);
        for (char& ch : exe)
            if (ch == '-') ch = '_';
        return exe + "_" + std::get<1>(info.param).what;
    });

// A server that cannot start says nothing of readiness.
TEST_F(Manager, NoReadinessWhenTheNameIsTaken) {
    // Started without NOTIFY_SOCKET, so that its own READY=1 cannot be taken for the second
    // server's.
    Child first = Spawn("sample");
    ASSERT_TRUE(WaitForName("sample", &first));
    const Outcome second = Run("sample", {}, SpawnOptions{{NotifyEnv()}, {}});
    EXPECT_TRUE(second.Exited(1)) << second;
    char buf[64];
    // Run() has waited for the second server's end, so anything it sent would be queued by now and
    // a receive without waiting is enough.
    EXPECT_EQ(recv(notify_, buf, sizeof buf, MSG_DONTWAIT), -1) << "a notification came";
    EXPECT_TRUE(Run("msgkit", {"stop", "sample"}).Exited(0));
    EXPECT_TRUE(first.Wait().Exited(0));
}

// Socket activation: clients that connect before the server runs wait in
// the manager's socket and are served once it does.
TEST_F(Manager, SocketActivationServesEarlyAndLateClients) {
    // Clients look for "sample" at this path, so they connect to the test's socket as if the
    // server had made it.
    const std::string path = name_dir() + "/sample";
    const int listener = Bound(SOCK_SEQPACKET, path);
    ASSERT_NE(listener, -1) << strerror(errno);
    ASSERT_EQ(listen(listener, 16), 0);
    const std::vector<std::string> send = {"--timeout", "0", "send", "sample", "0x303", "0000", "i32:5"};
    std::vector<Child> early;
    for (int i = 0; i < 3; ++i) early.push_back(Spawn("msgkit", send));
    // At least one is waiting in the backlog before the server exists.
    pollfd waiting{listener, POLLIN, 0};
    // A listening socket polls readable when a connection is pending. Nothing is accepted here:
    // the connection stays queued for the server.
    ASSERT_EQ(poll(&waiting, 1, static_cast<int>(msgkit::test::kTimeout.count())), 1) << "no client connected";

    // The server, as the manager starts it: the socket as descriptor 3.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
    env_strings.push_back("LISTEN_FDS=1");
    env_strings.push_back(NotifyEnv());
    const std::string exe = BinPath("sample");
    // LISTEN_PID must name the process that runs the server. Its pid is known only after the fork
    // and stays the same across execve(), so the child adds that entry itself.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        std::vector<char*> envp;
        std::string listen_pid = "LISTEN_PID=" + std::to_string(getpid());
        // The array only points into the strings, which therefore have to stay unchanged until
        // execve(); the null added last ends the list.
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(listen_pid.data());
        envp.push_back(nullptr);
        // The copy that dup2() makes is not close-on-exec, so descriptor 3 outlives execve() while
        // `listener` itself does not.
        if (dup2(listener, 3) == -1) _exit(127);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        execve(exe.c_str(), argv, envp.data());
        // Reached only when execve() fails. _exit() keeps the forked copy of the test from running
        // on into the parent's checks.
        _exit(127);
    }
    EXPECT_EQ(NextNotification(), "READY=1");
    for (Child& c : early) {
        const Outcome end = c.Wait();
        EXPECT_TRUE(end.Exited(0)) << end;
        EXPECT_NE(end.out.find("status 0"), std::string::npos) << end;
    }
    for (int i = 0; i < 3; ++i) {
        const Outcome late = Run("msgkit", send);
        EXPECT_TRUE(late.Exited(0)) << late;
    }
    // It still holds the name: nobody else can take it.
    const Outcome second = Run("sample");
    EXPECT_TRUE(second.Exited(1)) << second;
    EXPECT_NE(second.err.find("File exists"), std::string::npos) << second;

    EXPECT_TRUE(Run("msgkit", {"stop", "sample"}).Exited(0));
    EXPECT_EQ(NextNotification(), "STOPPING=1");
    int status = 0;
    // This server is a plain fork and not a Child, so the bounded wait is written out: waitpid()
    // gives 0 while it runs and its pid once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + msgkit::test::kTimeout;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // `r` stays 0 after the kill, so the check below fails whatever status the killed server left.
    if (r == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    EXPECT_TRUE(r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The manager's socket stays for the next start.
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    close(listener);
}

// Warnings and errors carry the journal's priority when standard error is
// the journal, and keep their texts.
class Journal : public msgkit::test::ProcessTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Runs `exe` with JOURNAL_STREAM naming its standard error (as the
    // manager sets it), or another file when `matching` is false.
    Child SpawnLogged(const std::string& exe, bool matching, const std::vector<std::string>& env = {}) {
        // JOURNAL_STREAM holds device:inode. With -L, stat follows /dev/stderr to the file that
        // the server inherits as its standard error; /dev/null gives numbers that do not match it.
        const std::string stream = matching ? "/dev/stderr" : "/dev/null";
        // "$0" is the first argument after the script, the server's path. exec keeps the shell's
        // pid, so signals sent to the Child reach the server.
        return Spawn("/bin/sh", {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i " + stream + ") exec \"$0\"", BinPath(exe)},
                     SpawnOptions{env, {}});
    }
};

TEST_P(Journal, WarningsAndErrorsCarryTheirPriority) {
    const std::string exe = GetParam();
    const std::string name = exe == "procedural-server" ? "server" : exe == "procedural-program" ? "program" : exe;
    for (bool matching : {true, false}) {
        const std::string warning = matching ? "<4>" : "";
        const std::string error = matching ? "<3>" : "";
        Child server = SpawnLogged(exe, matching);
        ASSERT_TRUE(WaitForName(name, &server)) << server.Wait();
        // 0x999 is the 2457 of the warning expected below.
        EXPECT_TRUE(Run("msgkit", {"send", name, "0x999"}).Exited(3));
        ASSERT_TRUE(server.Signal(SIGTERM));
        const Outcome end = server.Wait();
        EXPECT_TRUE(end.Exited(1)) << end;
        EXPECT_EQ(end.err, warning + exe + ": unsupported command type=2457\n" + error + exe +
                               ": caught signal (15). Program terminated\n");
        // The bad scope ends the server by itself, so no signal is needed before Wait().
        const Outcome bad = SpawnLogged(exe, matching, {"MSGKIT_SCOPE=nowhere"}).Wait();
        EXPECT_TRUE(bad.Exited(1)) << bad;
        EXPECT_EQ(bad.err, error + exe + ": MSGKIT_SCOPE is 'nowhere', neither 'user' nor 'system'\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Journal,
                         ::testing::Values("server", "program", "sample", "procedural-server", "procedural-program"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string exe = info.param;
                             for (char& ch : exe)
                                 if (ch == '-') ch = '_';
                             return exe;
                         });

}  // namespace
