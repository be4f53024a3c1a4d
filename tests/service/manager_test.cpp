// The service manager's side, end to end: the test stands in for it as it
// speaks (a datagram socket at NOTIFY_SOCKET; a listening socket passed as
// descriptor 3 with LISTEN_FDS and LISTEN_PID) and runs the real servers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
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
    const std::string name = exe == "procedural-server"    ? "server"
                             : exe == "procedural-program" ? "program"
                                                           : exe;
    Child server = Spawn(exe, {}, SpawnOptions{{NotifyEnv()}, {}});
    EXPECT_EQ(NextNotification(), "READY=1");
    // Ready means a client gets in at once, without retrying.
    const int coid = ipc::name_open(name.c_str(), 0);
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
    ::testing::Combine(::testing::Values("server", "program", "sample", "procedural-server",
                                         "procedural-program"),
                       ::testing::Values(Stop{"StopMessage", false, 0}, Stop{"Signal", true, 1})),
    [](const ::testing::TestParamInfo<std::tuple<const char*, Stop>>& info) {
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
    const std::string path = name_dir() + "/sample";
    const int listener = Bound(SOCK_SEQPACKET, path);
    ASSERT_NE(listener, -1) << strerror(errno);
    ASSERT_EQ(listen(listener, 16), 0);
    const std::vector<std::string> send = {"--timeout", "0",    "send", "sample",
                                           "0x303",     "0000", "i32:5"};
    std::vector<Child> early;
    for (int i = 0; i < 3; ++i) early.push_back(Spawn("msgkit", send));
    // At least one is waiting in the backlog before the server exists.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, static_cast<int>(msgkit::test::kTimeout.count())), 1)
        << "no client connected";

    // The server, as the manager starts it: the socket as descriptor 3.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
    env_strings.push_back("LISTEN_FDS=1");
    env_strings.push_back(NotifyEnv());
    const std::string exe = BinPath("sample");
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        std::vector<char*> envp;
        std::string listen_pid = "LISTEN_PID=" + std::to_string(getpid());
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(listen_pid.data());
        envp.push_back(nullptr);
        if (dup2(listener, 3) == -1) _exit(127);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        execve(exe.c_str(), argv, envp.data());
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
    pid_t r = 0;
    WaitFor([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; });
    if (r == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    EXPECT_TRUE(r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The manager's socket stays for the next start.
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    close(listener);
}

// Starts `exe` as the manager does for socket activation: `listener` as
// descriptor 3, LISTEN_FDS=1 and LISTEN_PID its own pid.
pid_t StartActivated(int listener, const std::string& exe,
                     const std::vector<std::string>& more_env = {},
                     const std::string& err_file = "") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
    env_strings.push_back("LISTEN_FDS=1");
    for (const std::string& e : more_env) env_strings.push_back(e);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> envp;
        std::string listen_pid = "LISTEN_PID=" + std::to_string(getpid());
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(listen_pid.data());
        envp.push_back(nullptr);
        if (dup2(listener, 3) == -1) _exit(127);
        if (!err_file.empty()) {
            const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd == -1 || dup2(fd, 2) == -1) _exit(127);
        }
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}

// The exit status of `pid`, or -1 when it does not end in time (then it is
// killed).
int Reap(pid_t pid) {
    int status = 0;
    pid_t r = 0;
    msgkit::test::WaitUntil([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; });
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A name whose socket the manager holds, its server not running, is
// listed as activatable with the socket's unit, and each command that
// reaches it starts it (the manager starts the server at the first
// connection); after a stop it is activatable again.
TEST_F(Manager, ActivatableNameIsListedWithItsUnitAndStartedByEveryCommand) {
    const std::string path = name_dir() + "/sample";
    const int listener = Bound(SOCK_SEQPACKET, path);
    ASSERT_NE(listener, -1) << strerror(errno);
    ASSERT_EQ(listen(listener, 16), 0);
    const std::string units = scratch_dir() + "/units";
    ASSERT_EQ(mkdir(units.c_str(), 0700), 0);
    {
        std::ofstream unit(units + "/msgkit-sample.socket");
        unit << "[Socket]\nListenSequentialPacket=" << path << "\n";
    }
    const SpawnOptions with_units{{"SYSTEMD_UNIT_PATH=" + units}, {}};
    const std::regex listed(R"(\nsample +- +activatable +user +- +msgkit-sample\.socket\n)");
    const Outcome before = Run("msgkit", {"list"}, with_units);
    EXPECT_TRUE(before.Exited(0)) << before;
    EXPECT_TRUE(std::regex_search(before.out, listed)) << before.out;
    const Outcome json = Run("msgkit", {"--json", "list"}, with_units);
    EXPECT_NE(json.out.find("\"live\":false,\"scope\":\"user\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(
                  "\"unit\":\"msgkit-sample.socket\",\"executable\":null,\"activatable\":true}"),
              std::string::npos)
        << json.out;

    const struct {
        std::vector<std::string> args;
        std::string says;  // in its output
    } commands[] = {
        {{"call", "sample", "InOut", "value=5"}, "value: 105\n"},
        {{"describe", "sample"}, "interface sample"},
        {{"status", "sample"}, "state:         live"},
        {{"status", "sample"}, "socket unit:   msgkit-sample.socket\n"},
        {{"wait", "sample"}, "'sample' is served"},
        {{"send", "--reply-size", "4", "sample", "0x303", "0000", "i32:5"}, "as i32: 105"},
        {{"ping", "-n", "3", "sample"}, "3 round trips"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.args[0]);
        Child tool = Spawn("msgkit", command.args, with_units);
        // The tool's connection waits in the manager's socket: the
        // manager starts the server.
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, static_cast<int>(msgkit::test::kTimeout.count())), 1)
            << tool.Wait();
        const pid_t server = StartActivated(listener, BinPath("sample"));
        ASSERT_NE(server, -1);
        const Outcome done = tool.Wait();
        EXPECT_TRUE(done.Exited(0)) << done;
        EXPECT_NE(done.out.find(command.says), std::string::npos) << done.out;
        EXPECT_TRUE(Run("msgkit", {"stop", "sample"}).Exited(0));
        EXPECT_EQ(Reap(server), 0);
        const Outcome after = Run("msgkit", {"list"}, with_units);
        EXPECT_TRUE(std::regex_search(after.out, listed)) << after.out;
    }
    close(listener);
}

// A server started for a socket of another scope's directory than the
// one it would claim its name in fails, saying why, and claims nothing.
TEST_F(Manager, ActivatedServerThatWouldClaimInAnotherScopeFailsLoudly) {
    const std::string other = scratch_dir() + "/system-names";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    const int listener = Bound(SOCK_SEQPACKET, other + "/sample");
    ASSERT_NE(listener, -1) << strerror(errno);
    ASSERT_EQ(listen(listener, 16), 0);
    const std::string err_file = scratch_dir() + "/err";
    const pid_t server = StartActivated(listener, BinPath("sample"), {}, err_file);
    ASSERT_NE(server, -1);
    EXPECT_EQ(Reap(server), 1);
    std::ifstream in(err_file);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("sample: the service manager passed the socket of 'sample' in another "
                        "scope's name directory"),
              std::string::npos)
        << said;
    EXPECT_FALSE(HasNameEntry("sample"));
    close(listener);
}

// Warnings and errors carry the journal's priority when standard error is
// the journal, and keep their texts.
class Journal : public msgkit::test::ProcessTest,
                public ::testing::WithParamInterface<const char*> {
protected:
    // Runs `exe` with JOURNAL_STREAM naming its standard error (as the
    // manager sets it), or another file when `matching` is false.
    Child SpawnLogged(const std::string& exe, bool matching,
                      const std::vector<std::string>& env = {}) {
        const std::string stream = matching ? "/dev/stderr" : "/dev/null";
        return Spawn(
            "/bin/sh",
            {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i " + stream + ") exec \"$0\"", BinPath(exe)},
            SpawnOptions{env, {}});
    }
};

TEST_P(Journal, WarningsAndErrorsCarryTheirPriority) {
    const std::string exe = GetParam();
    const std::string name = exe == "procedural-server"    ? "server"
                             : exe == "procedural-program" ? "program"
                                                           : exe;
    for (bool matching : {true, false}) {
        const std::string warning = matching ? "<4>" : "";
        const std::string error = matching ? "<3>" : "";
        Child server = SpawnLogged(exe, matching);
        ASSERT_TRUE(WaitForName(name, &server)) << server.Wait();
        EXPECT_TRUE(Run("msgkit", {"send", name, "0x999"}).Exited(3));
        ASSERT_TRUE(server.Signal(SIGTERM));
        const Outcome end = server.Wait();
        EXPECT_TRUE(end.Exited(1)) << end;
        EXPECT_EQ(end.err, warning + exe + ": unsupported command type=2457\n" + error + exe +
                               ": caught signal (15). Program terminated\n");
        const Outcome bad = SpawnLogged(exe, matching, {"MSGKIT_SCOPE=nowhere"}).Wait();
        EXPECT_TRUE(bad.Exited(1)) << bad;
        EXPECT_EQ(bad.err,
                  error + exe + ": MSGKIT_SCOPE is 'nowhere', neither 'user' nor 'system'\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Journal,
                         ::testing::Values("server", "program", "sample", "procedural-server",
                                           "procedural-program"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string exe = info.param;
                             for (char& ch : exe)
                                 if (ch == '-') ch = '_';
                             return exe;
                         });

}  // namespace
