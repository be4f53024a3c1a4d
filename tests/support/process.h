// End-to-end test support: run the project's real executables as child
// processes, each test in its own private name directory, and talk to them
// over the real platform layer.
//
//   class ServerTest : public msgkit::test::ProcessTest {};
//
//   TEST_F(ServerTest, StopsOnRequest) {
//       msgkit::test::Child server = Spawn("server");
//       ASSERT_TRUE(WaitForName("server", &server));
//       int coid = OpenName("server");            // ipc::name_open, retried
//       ...                                       // ipc:: calls reach it
//       msgkit::test::Outcome end = server.Wait();  // fails the test on timeout
//       EXPECT_TRUE(end.Exited(0)) << end;
//   }
//
// What the fixture does per test:
//   - creates a fresh temporary directory with a private name directory in
//     it, and points MSGKIT_NAME_DIR of the test process at it, so that the
//     test's own ipc:: calls and every child meet there and tests can run in
//     parallel;
//   - gives the test a system name directory of its own as well
//     (MSGKIT_SYSTEM_DIR, mode 0755, on a path every user may pass), so
//     that no test meets the machine's system scope;
//   - prefixes PATH with the project's bin directory (children find `use`
//     and each other there);
//   - removes the directory again and restores the environment afterwards.
//
// Children start with an empty signal mask (unless SpawnOptions say
// otherwise) and default dispositions, stdin from /dev/null, stdout and
// stderr captured in files.  Every wait takes a timeout; a wait that runs
// out fails the test (and SIGKILLs the child) instead of hanging.  A Child
// still running when its object goes away is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace msgkit::test {

using Millis = std::chrono::milliseconds;

// Long enough for a loaded machine (valgrind, sanitizers, parallel ctest).
constexpr Millis kTimeout{10000};

// Polls `ready` every `every` until it holds; false once `timeout` has run
// out.  For waits outside a ProcessTest (whose WaitFor is this one).
bool WaitUntil(const std::function<bool()>& ready, Millis timeout = kTimeout,
               Millis every = Millis(5));

// True when a server listens at the name directory entry `path` (a name's
// socket, or the gateway's).
bool IsAttached(const std::string& path);

// True once process `pid` holds an inotify instance: it is in a wait for
// a name (name_wait, msgkit wait).
bool WaitsForAName(pid_t pid);

// Full path of an executable built by this project ("server" ->
// <build>/bin/server).
std::string BinPath(const std::string& exe);

// How a child ended, and what it wrote.
struct Outcome {
    bool exited = false;  // ended through exit; `status` holds the status
    int status = -1;
    int signal = 0;          // the signal that killed it, when not exited
    bool timed_out = false;  // the wait ran out and the child was SIGKILLed
    std::string out;         // everything written to stdout
    std::string err;         // everything written to stderr

    bool Exited(int expected) const { return exited && status == expected; }
};
// For failure messages: "exit 1, stdout "...", stderr "..."".
std::ostream& operator<<(std::ostream& os, const Outcome& outcome);

class Child {
public:
    Child() = default;
    Child(pid_t pid, std::string out_path, std::string err_path);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();  // SIGKILLs and reaps a child still running

    pid_t pid() const { return pid_; }
    // False when the child could not be started (see Outcome of Wait).
    bool started() const { return pid_ > 0; }
    // True while the child has not ended (it is reaped once it has).
    bool Running();
    // kill(2); false when the child has already ended.
    bool Signal(int sig);
    // Waits for the end; on timeout SIGKILLs the child, adds a test failure
    // and reports timed_out.  Can be called again after the end.
    Outcome Wait(Millis timeout = kTimeout);
    // What the child has written so far.
    std::string Out() const;
    std::string Err() const;

private:
    void Reap(int wstatus);
    void Kill();

    pid_t pid_ = -1;
    bool ended_ = false;
    int wstatus_ = 0;
    std::string out_path_;
    std::string err_path_;
};

// Start settings of a child beyond its arguments.
struct SpawnOptions {
    // "NAME=value" entries added to, or replacing by name, the test's
    // environment for this child only.
    std::vector<std::string> env;
    // Signals blocked in the child's initial mask.  A signal sent right
    // after Spawn then stays pending through the child's start-up, until
    // the child unblocks it.
    std::vector<int> blocked;
    // A command that runs the child (its arguments, then the child's full
    // path and arguments follow), as "strace -f -o FILE".
    std::vector<std::string> wrapper;
};

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts an executable of the bin directory (or, with a '/' in `exe`,
    // that file) with `args` after argv[0] (argv[0] is the full path).  A
    // start that fails adds a test failure and returns a Child that is not
    // started().
    Child Spawn(const std::string& exe, const std::vector<std::string>& args = {},
                const SpawnOptions& options = {});
    // Spawns `exe` as another user (the test must run as root): uid `uid`,
    // primary group groups[0], supplementary groups the rest, with a
    // private name directory of its own.
    Child SpawnAs(uid_t uid, const std::vector<gid_t>& groups, const std::string& exe,
                  const std::vector<std::string>& args = {}, const SpawnOptions& options = {});
    // Spawn and Wait.
    Outcome Run(const std::string& exe, const std::vector<std::string>& args = {},
                const SpawnOptions& options = {}, Millis timeout = kTimeout);

    // Waits until `name` is attached in this test's name directory and its
    // server accepts connections.  False on timeout, or at once when
    // `child` (if given) ends first.
    bool WaitForName(const std::string& name, Child* child = nullptr, Millis timeout = kTimeout);
    // The same in this test's system name directory.
    bool WaitForSystemName(const std::string& name, Child* child = nullptr,
                           Millis timeout = kTimeout);
    // Waits until `name` is no longer attached (detached, or its server
    // gone).  False on timeout.
    bool WaitForNameGone(const std::string& name, Millis timeout = kTimeout);
    // Polls until `ready` holds; false after the timeout.
    static bool WaitFor(const std::function<bool()>& ready, Millis timeout = kTimeout);
    // True while the name's entry exists in the name directory.  A server
    // that detached removed it; one that died without detaching left it.
    bool HasNameEntry(const std::string& name) const;
    // ipc::name_open, retried while the name is not (yet) served.  Returns
    // the coid, or -1 after the timeout (errno from the last try).
    int OpenName(const std::string& name, Millis timeout = kTimeout);

    // This test's name directory (MSGKIT_NAME_DIR) and a scratch directory
    // beside it for the test's own files; both go away after the test.
    const std::string& name_dir() const { return name_dir_; }
    const std::string& scratch_dir() const { return scratch_dir_; }
    // This test's system name directory (MSGKIT_SYSTEM_DIR).
    const std::string& system_dir() const { return system_dir_; }

private:
    std::string root_;
    std::string name_dir_;
    std::string scratch_dir_;
    std::string system_dir_;
    int spawned_ = 0;
    bool had_name_dir_ = false;
    std::string old_name_dir_;
    bool had_system_dir_ = false;
    std::string old_system_dir_;
    std::string old_path_;
};

}  // namespace msgkit::test
