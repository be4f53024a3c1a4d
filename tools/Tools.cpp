// Signals in a kit server.
//
// A handler that called exit() at an arbitrary moment could run the exit
// hook's teardown while the interrupted code sits inside the allocator or
// stdio (a deadlock), or free the buffers the loop is using.  CatchSignals
// alone does just that, as any program expects of a handler; a server's
// entry opts in to DeferSignals as well:
//
//   - The caught signals are blocked in the main thread and handed to
//     ipc::SetReceiveSignalMask: the platform unblocks exactly those while
//     MsgReceive waits.  The handler therefore runs only while the main
//     thread is parked in the receive wait, holding no lock and in no
//     library call.  The synchronous fault signals (SIGSEGV, SIGBUS, ...)
//     stay unblocked: blocking them would not defer them but kill the
//     process without a word.
//   - SignalHandler first blocks every signal, so no second one re-enters,
//     writes its message with one write(2) (no stdio), and calls exit(1);
//     the atexit hook then tears the server down in that safe context.
//   - A signal that arrives during start-up or while a message is handled
//     stays pending and is taken at the next receive wait.  One that is
//     still pending when the process exits anyway (usage text, start-up
//     failure, stop) is reported by EndOnPendingSignal at the end of the
//     exit hook.
//   - A watcher thread bounds the wait: a signal that the main thread has
//     not taken within kSignalGraceMs (a handler that blocks) ends the
//     process with its message and status 1 but without the teardown, like
//     a fault signal outside the receive wait: the teardown could wait
//     forever on a lock the busy code holds.  The kernel drops the name's
//     lock with the process, and the next server reclaims the name.
//   - Exactly one of these reports the end: the first to claim it.
#include <msgkit/tools/Tools.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <msgkit/ipc.h>
#include <msgkit/version.h>

extern char** environ;

namespace {

// Standard error is the journal (JOURNAL_STREAM names it): the signal's
// message carries the journal's error priority.  Found out before any
// signal can come, since the handler cannot look it up safely.
bool journal = false;

bool StderrIsJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    return stream != nullptr && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
           fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool IsFaultSignal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS;
}

// The C library keeps the numbers between the classic signals and SIGRTMIN
// for its own threads; signal() refuses them, which is not a failure here.
bool IsReservedSignal(int sig) { return sig >= 32 && sig < SIGRTMIN; }

// Appends `text` to buf[*len], never past `cap`.  Async-signal-safe.
void Append(char* buf, size_t cap, size_t* len, const char* text) {
    while (*text != '\0' && *len < cap) buf[(*len)++] = *text++;
}

void AppendNumber(char* buf, size_t cap, size_t* len, int n) {
    char digits[16];
    size_t count = 0;
    unsigned u = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        digits[count++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (n < 0) Append(buf, cap, len, "-");
    while (count > 0 && *len < cap) buf[(*len)++] = digits[--count];
}

// "<directory of path>/<file>", allocated; null when out of memory.
char* BesideOf(const char* path, const char* file) {
    const char* slash = strrchr(path, '/');
    const size_t dir = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    char* beside = static_cast<char*>(malloc(dir + strlen(file) + 1));
    if (beside == nullptr) return nullptr;
    memcpy(beside, path, dir);
    strcpy(beside + dir, file);
    return beside;
}

// Set once by whoever reports the end of the process (handler, watcher or
// exit hook), so that the message appears once.  Lock-free, hence safe in a
// handler.
std::atomic<bool> ending{false};

// The signals DeferSignals deferred; empty until then.  Written before the
// watcher starts, read-only afterwards.
sigset_t deferred;

// Writes "<program>: caught signal (<sig>). Program terminated\n", errx's
// form, without stdio.  Async-signal-safe.
void WriteCaught(int sig) {
    char line[512];
    size_t len = 0;
    const size_t cap = sizeof line - 1;           // room for the line break
    if (journal) Append(line, cap, &len, "<3>");  // an error, for the journal
    Append(line, cap, &len, program_invocation_short_name);
    Append(line, cap, &len, ": caught signal (");
    AppendNumber(line, cap, &len, sig);
    Append(line, cap, &len, "). Program terminated");
    line[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
}

// The lowest deferred signal pending for the process, or 0.
int PendingDeferred() {
    sigset_t pending;
    if (sigpending(&pending) == -1) return 0;
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (sigismember(&deferred, sig) == 1 && sigismember(&pending, sig) == 1) return sig;
    return 0;
}

long long NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The watcher: waits (without taking it) until a deferred signal is pending,
// then gives the main thread the grace to take it at its receive wait.
void* WatchDeferred(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, -1) == -1) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        const long long deadline = NowMs() + Tools::kSignalGraceMs;
        int sig;
        while ((sig = PendingDeferred()) != 0 && NowMs() < deadline) {
            const timespec step{0, 10 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
        if (sig == 0) continue;                     // taken, or discarded (Usage's SIGCHLD)
        if (ending.exchange(true)) return nullptr;  // someone else is ending it
        WriteCaught(sig);
        _exit(1);
    }
}

}  // namespace

int Tools::CatchSignals(void (*handler)(int)) {
    journal = StderrIsJournal();
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCONT || IsReservedSignal(sig)) continue;
        if (signal(sig, handler) == SIG_ERR) return -1;
    }
    return 0;
}

void Tools::SignalHandler(int sig) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    // Another path reports the end already and exits at once.
    if (ending.exchange(true)) _exit(1);
    WriteCaught(sig);
    // A fault signal can land anywhere, the platform's locked work included,
    // where the teardown would wait forever.  There only the message and the
    // status are safe: the kernel drops the name's lock with the process,
    // and the next server reclaims the name.
    if (IsFaultSignal(sig) && !ipc::ReceiveWaiting()) _exit(1);
    exit(1);
}

int Tools::IgnoreSignals() {
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGCHLD || sig == SIGSTOP || IsReservedSignal(sig)) continue;
        if (signal(sig, SIG_IGN) == SIG_ERR) return -1;
    }
    return 0;
}

bool Tools::PrintVersion(int argc, char** argv) {
    if (argc != 2 || strcmp(argv[1], "--version") != 0) return false;
    const char* slash = strrchr(argv[0], '/');
    printf("%s %s\n", slash != nullptr ? slash + 1 : argv[0], MSGKIT_VERSION);
    return true;
}

int Tools::Usage() {
    // _cmdname writes up to PATH_MAX bytes and the zero, whatever pathconf
    // says; -1 (no limit) falls back to that as well.
    long path_max = pathconf("/", _PC_PATH_MAX);
    if (path_max < PATH_MAX) path_max = PATH_MAX;
    char* path = static_cast<char*>(malloc(static_cast<size_t>(path_max) + 1));
    if (path == nullptr) return -1;
    if (ipc::_cmdname(path) == nullptr) {
        free(path);
        errno = ESRCH;
        return -1;
    }

    // At the default disposition the end of the child reaches no handler.
    void (*previous)(int) = signal(SIGCHLD, SIG_DFL);
    if (previous == SIG_ERR) {
        free(path);
        return -1;
    }

    // No shell: the path reaches `use` as one argument, whatever it holds.
    // The child starts with an empty mask and default dispositions, not with
    // the signals this process blocks or catches.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char use[] = "use";
    char* argv[] = {use, path, nullptr};
    // The `use` installed with the executable first, so that a server run
    // by its full path shows its text without the kit's bin on PATH; then
    // the one on PATH.
    char* beside = BesideOf(path, use);
    pid_t pid;
    const int spawned = beside != nullptr && access(beside, X_OK) == 0
                            ? posix_spawn(&pid, beside, nullptr, &attr, argv, environ)
                            : posix_spawnp(&pid, use, nullptr, &attr, argv, environ);
    if (spawned == 0) {
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
    free(beside);
    posix_spawnattr_destroy(&attr);

    // The child's SIGCHLD is still pending in a thread that blocks it, and
    // would reach the restored handler later.  Setting SIG_DFL once more
    // discards it (the default action of SIGCHLD is to ignore).
    signal(SIGCHLD, SIG_DFL);
    signal(SIGCHLD, previous);
    free(path);
    return 0;
}

int Tools::DeferSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (IsReservedSignal(sig) || IsFaultSignal(sig)) continue;
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
            action.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ipc::SetReceiveSignalMask(&set);
    deferred = set;

    // The watcher polls a signalfd, which shows a pending signal without
    // taking it.  It blocks every signal itself (a new thread inherits the
    // creator's mask), so that none is ever delivered to it.
    const int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd == -1) return -1;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t watcher;
    const int failed = pthread_create(&watcher, &attr, WatchDeferred,
                                      reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed != 0) {
        close(fd);
        errno = failed;
        return -1;
    }
    return 0;
}

void Tools::EndOnPendingSignal() {
    const int sig = PendingDeferred();
    if (sig == 0 || ending.exchange(true)) return;
    // exit() would still flush what the service printed; _exit() does not.
    fflush(nullptr);
    WriteCaught(sig);
    _exit(1);
}
