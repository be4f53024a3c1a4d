/*
 * Runs programs as child processes for tests, each test in a temporary directory tree of its own.
 * SetUp creates the tree and points the environment at it, Spawn starts children with that
 * environment and their output in files, and TearDown restores the environment and deletes the
 * tree. A Child owns its process: it is reaped exactly once, by Running or Kill, and the stored
 * wait status then serves Wait. Waiting is done by polling against a deadline, so a hang ends as a
 * failed test.
 */
#include "process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <msgkit/ipc.h>

extern char** environ;

namespace msgkit::test {
namespace {

constexpr Millis kPoll{2};

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returning 0 keeps nftw going when an entry cannot be removed, so the rest of the tree is still
// deleted.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Restores (or removes) an environment variable.
void Restore(const char* var, bool had, const std::string& value) {
    // The flag tells a variable that was unset from one that was set but empty.
    if (had)
        setenv(var, value.c_str(), 1);
    else
        unsetenv(var);
}

// A name counts as attached while a server listens at its socket: a
// connection that never introduces itself is accepted and forgotten.
bool IsListening(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict limit leaves room for the terminator copied below: with 108 bytes, the longest
    // path is 107.
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The type has to match that of the listening socket, or connect fails.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

// A socket file left behind by a dead server passes the stat check but refuses the connection, so
// it does not count as attached.
bool IsAttached(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && IsListening(path);
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and once more after the last sleep. The timeout does not interrupt a `ready` that blocks.
bool WaitUntil(const std::function<bool()>& ready, Millis timeout, Millis every) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

bool ProcessTest::WaitFor(const std::function<bool()>& ready, Millis timeout) {
    return WaitUntil(ready, timeout);
}

// Takes an open inotify descriptor as the sign of waiting, whatever it watches. "." and ".." need
// no filter, because readlink fails on them.
bool WaitsForAName(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        if (readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "anon_inode:inotify")
            found = true;
    }
    closedir(d);
    return found;
}

std::string BinPath(const std::string& exe) { return std::string(MSGKIT_BIN_DIR) + "/" + exe; }

std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
    // Tested first because a child killed at the timeout also carries SIGKILL, and would otherwise
    // read like one that was killed on purpose.
    if (outcome.timed_out)
        os << "timed out (killed)";
    else if (outcome.exited)
        os << "exit " << outcome.status;
    else
        os << "killed by signal " << outcome.signal;
    return os << ", stdout \"" << outcome.out << "\", stderr \"" << outcome.err << "\"";
}

// ---------------------------------------------------------------------------
// Child

Child::Child(pid_t pid, std::string out_path, std::string err_path)
    : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path)) {}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is killed and reaped before its pid is overwritten; after that
        // nothing could reach it any more.
        Kill();
        pid_ = other.pid_;
        ended_ = other.ended_;
        wstatus_ = other.wstatus_;
        out_path_ = std::move(other.out_path_);
        err_path_ = std::move(other.err_path_);
        // Gives up ownership, so the destructor of the moved-from object does not kill the process
        // that now belongs here.
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() { Kill(); }

// Called once waitpid has collected the child. From then on the system may give the pid to another
// process, so `ended_` keeps Kill, Running and Signal from using it again.
void Child::Reap(int wstatus) {
    ended_ = true;
    wstatus_ = wstatus;
}

// Does nothing for a child that never started or was already reaped. Otherwise it returns only
// after the process is gone, so no zombie is left.
void Child::Kill() {
    if (pid_ <= 0 || ended_) return;
    kill(pid_, SIGKILL);
    int wstatus;
    while (waitpid(pid_, &wstatus, 0) == -1 && errno == EINTR) {
    }
    Reap(wstatus);
}

// Also reaps: the first call that sees the end stores the status, which Wait can still report
// later. While the child runs, waitpid with WNOHANG returns 0 and nothing changes.
bool Child::Running() {
    if (pid_ <= 0 || ended_) return false;
    int wstatus;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        Reap(wstatus);
        return false;
    }
    return true;
}

// Checking Running first avoids signalling a reaped pid. A child that ends between the two calls
// is still unreaped and keeps its pid, so the signal cannot hit another process.
bool Child::Signal(int sig) { return Running() && kill(pid_, sig) == 0; }

// A timeout both fails the test and returns an outcome with `timed_out` set and SIGKILL as the
// usual signal. Calling it again after the end returns the same status at once, since the wait
// status is kept.
Outcome Child::Wait(Millis timeout) {
    Outcome outcome;
    if (pid_ <= 0) {
        ADD_FAILURE() << "waiting for a child that was never started";
        return outcome;
    }
    if (!WaitUntil([&] { return !Running(); }, timeout, kPoll)) {
        Kill();
        outcome.timed_out = true;
        ADD_FAILURE() << "child " << pid_ << " did not end within " << timeout.count()
                      << " ms; killed";
    }
    // An exit with 1 gives status 1 and signal 0; a SIGKILL gives status -1 and signal 9.
    outcome.exited = WIFEXITED(wstatus_);
    outcome.status = outcome.exited ? WEXITSTATUS(wstatus_) : -1;
    outcome.signal = WIFSIGNALED(wstatus_) ? WTERMSIG(wstatus_) : 0;
    outcome.out = Out();
    outcome.err = Err();
    return outcome;
}

// Can be called while the child runs, and then returns what it has written to the file so far.
// Text still in the child's own stdio buffer is missing.
std::string Child::Out() const { return ReadFile(out_path_); }

std::string Child::Err() const { return ReadFile(err_path_); }

// ---------------------------------------------------------------------------
// ProcessTest

void ProcessTest::SetUp() {
    const char* tmp = getenv("TMPDIR");
    // Socket paths are short (108 bytes), so stay near the root.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/msgkit-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr) << "mkdtemp " << pattern;
    root_ = buffer.data();
    name_dir_ = root_ + "/names";
    scratch_dir_ = root_ + "/scratch";
    ASSERT_EQ(mkdir(name_dir_.c_str(), 0700), 0) << name_dir_;
    ASSERT_EQ(mkdir(scratch_dir_.c_str(), 0700), 0) << scratch_dir_;
    // Other users pass through the root to the system directory only.
    system_dir_ = root_ + "/system";
    ASSERT_EQ(mkdir(system_dir_.c_str(), 0755), 0) << system_dir_;
    // The mode given to mkdir is reduced by the umask; chmod sets exactly 0755.
    ASSERT_EQ(chmod(system_dir_.c_str(), 0755), 0) << system_dir_;
    // mkdtemp creates the root as 0700. With 0711 other users can pass through but not list it,
    // and the names and scratch directories stay closed to them at 0700.
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0) << root_;
    const char* system = getenv("MSGKIT_SYSTEM_DIR");
    had_system_dir_ = system != nullptr;
    old_system_dir_ = system != nullptr ? system : "";
    setenv("MSGKIT_SYSTEM_DIR", system_dir_.c_str(), 1);

    const char* old = getenv("MSGKIT_NAME_DIR");
    had_name_dir_ = old != nullptr;
    old_name_dir_ = old != nullptr ? old : "";
    // Set in the test process itself, so its own ipc calls and the children spawned later use the
    // same directory.
    setenv("MSGKIT_NAME_DIR", name_dir_.c_str(), 1);
    const char* path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    // The build's directory comes first, so its programs win over installed ones of the same name.
    setenv("PATH", (std::string(MSGKIT_BIN_DIR) + ":" + old_path_).c_str(), 1);
}

void ProcessTest::TearDown() {
    Restore("MSGKIT_NAME_DIR", had_name_dir_, old_name_dir_);
    Restore("MSGKIT_SYSTEM_DIR", had_system_dir_, old_system_dir_);
    setenv("PATH", old_path_.c_str(), 1);
    // `root_` is empty if mkdtemp failed, and then there is nothing to delete. FTW_DEPTH visits a
    // directory after its contents, when remove can succeed, and FTW_PHYS keeps the walk from
    // following symbolic links out of the tree.
    if (!root_.empty()) nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

Child ProcessTest::Spawn(const std::string& exe, const std::vector<std::string>& args,
                         const SpawnOptions& options) {
    const std::vector<std::string>& env = options.env;
    const std::string path = exe.find('/') == std::string::npos ? BinPath(exe) : exe;
    // The running number gives each child of a test its own output files.
    const std::string tag = root_ + "/child-" + std::to_string(++spawned_);
    const std::string out_path = tag + ".out";
    const std::string err_path = tag + ".err";

    // With a wrapper, its words come first and its first word is the program that runs: wrapper
    // {"/bin/w", "-x"} and exe "sample" give "/bin/w -x <bin>/sample" plus the arguments.
    // posix_spawn does not search PATH, so that first word has to be a path.
    std::vector<std::string> arg_strings = options.wrapper;
    arg_strings.push_back(path);
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    const std::string run = options.wrapper.empty() ? path : options.wrapper[0];
    // The pointers refer into `arg_strings`, which must not change until posix_spawn has returned.
    // The same holds for `envp` and `env_strings`.
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The test's environment, with `env` added or replacing by name.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const size_t eq = entry.find('=');
        // The key includes the '=', so an override "A=1" replaces "A=0" but not "AB=0". An entry
        // without '=' gets an empty key and is kept.
        const std::string key = entry.substr(0, eq == std::string::npos ? 0 : eq + 1);
        bool replaced = false;
        for (const auto& o : env)
            replaced = replaced || (!key.empty() && o.compare(0, key.size(), key) == 0);
        if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives end of file at once, so a child cannot hang on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigset_t all;
    // The child starts with exactly the signals in `options.blocked` masked and with default
    // actions for the others. Without this it would inherit the mask of the calling thread and any
    // signals the test process ignores.
    sigemptyset(&mask);
    for (int sig : options.blocked) sigaddset(&mask, sig);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, run.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not used. The failure is recorded
    // here, and callers recognise the empty Child by started().
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << run << ": " << strerror(rc);
        return Child();
    }
    return Child(pid, out_path, err_path);
}

namespace {

// A child of another user must reach the executable, and in a shared build
// the libraries of the build tree, by their paths: the directories above
// the build tree may be private to their owner (a checkout in a mktemp
// directory).  Lets others search them, never list or read them.
void LetOthersReach(const std::string& file) {
    // The search starts after the leading slash, so "/a/b/run-as" visits "/a" and "/a/b" but
    // neither the root nor the file itself. The added search permission is not taken back
    // afterwards.
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        const std::string dir = file.substr(0, slash);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
            chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
}

}  // namespace

// run-as receives the uid, the groups, a home directory, the program and then its arguments.
// Groups {100, 27} are passed as "100,27", and no groups as an empty string.
Child ProcessTest::SpawnAs(uid_t uid, const std::vector<gid_t>& groups, const std::string& exe,
                           const std::vector<std::string>& args, const SpawnOptions& options) {
    LetOthersReach(BinPath("run-as"));
    const std::string home = root_ + "/user-" + std::to_string(uid);
    // Only a newly made home is handed over, to the user and the first group, or group 0 if there
    // is none. A second child of the same user finds the directory present and reuses it.
    if (mkdir(home.c_str(), 0700) == 0 &&
        chown(home.c_str(), uid, groups.empty() ? 0 : groups[0]) == -1)
        ADD_FAILURE() << "chown " << home << ": " << strerror(errno);
    std::string gids;
    for (gid_t g : groups) gids += (gids.empty() ? "" : ",") + std::to_string(g);
    std::vector<std::string> all{std::to_string(uid), gids, home,
                                 exe.find('/') == std::string::npos ? BinPath(exe) : exe};
    all.insert(all.end(), args.begin(), args.end());
    return Spawn("run-as", all, options);
}

Outcome ProcessTest::Run(const std::string& exe, const std::vector<std::string>& args,
                         const SpawnOptions& options, Millis timeout) {
    Child child = Spawn(exe, args, options);
    // Spawn has already failed the test, and Wait would add a second, misleading failure.
    if (!child.started()) return Outcome();
    return child.Wait(timeout);
}

namespace {

// Until `path` is an attached name, or `child` (if any) has ended first.
bool WaitForAttached(const std::string& path, Child* child, Millis timeout) {
    bool ended = false;
    const bool attached = WaitUntil(
        [&] {
            // The name is checked before the child, and the child's end also stops the polling, so
            // a server that dies at startup does not cost the whole timeout. `ended` then tells
            // that case from a name that was attached.
            if (IsAttached(path)) return true;
            ended = child != nullptr && !child->Running();
            return ended;
        },
        timeout, kPoll);
    return attached && !ended;
}

}  // namespace

bool ProcessTest::WaitForName(const std::string& name, Child* child, Millis timeout) {
    return WaitForAttached(name_dir_ + "/" + name, child, timeout);
}

bool ProcessTest::WaitForSystemName(const std::string& name, Child* child, Millis timeout) {
    return WaitForAttached(system_dir_ + "/" + name, child, timeout);
}

// Succeeds as soon as nobody listens, even if the socket file is still there; HasNameEntry is the
// check for the file.
bool ProcessTest::WaitForNameGone(const std::string& name, Millis timeout) {
    const std::string path = name_dir_ + "/" + name;
    return WaitUntil([&] { return !IsAttached(path); }, timeout, kPoll);
}

// Sees an entry that no server listens at any more, and with lstat even a dangling symbolic link.
bool ProcessTest::HasNameEntry(const std::string& name) const {
    struct stat st;
    return lstat((name_dir_ + "/" + name).c_str(), &st) == 0;
}

// Retries because a server that is just starting may not have attached yet. Returns -1 if the name
// could not be opened in time; otherwise closing the connection is up to the caller.
int ProcessTest::OpenName(const std::string& name, Millis timeout) {
    int coid = -1;
    WaitUntil([&] { return (coid = ipc::name_open(name.c_str(), 0)) != -1; }, timeout, kPoll);
    return coid;
}

}  // namespace msgkit::test
