// Signals in a kit server.
//
// A handler that called exit() at an arbitrary moment could run the exit
// hook's teardown while the interrupted code sits inside the allocator or
// stdio (a deadlock), or free the buffers the loop is using.  So:
//
//   - CatchSignals blocks the signals it catches in the calling (main)
//     thread and hands them to ipc::SetReceiveSignalMask: the platform
//     unblocks exactly those while MsgReceive waits.  The handler therefore
//     runs only while the main thread is parked in the receive wait, holding
//     no lock and in no library call.  The synchronous fault signals
//     (SIGSEGV, SIGBUS, ...) stay unblocked: blocking them would not defer
//     them but kill the process without a word.
//   - SignalHandler first blocks every signal, so no second one re-enters,
//     writes its message with one write(2) (no stdio), and calls exit(1);
//     the atexit hook then tears the server down in that safe context.
//   - A fault signal (not deferred) that lands outside the receive wait ends
//     the process with its message and status 1 but without the teardown,
//     which could wait forever on a lock the interrupted code holds; the
//     name is reclaimed by the next server.
//   - A signal that arrives during start-up or while a message is handled
//     stays pending and is taken at the next receive wait (or by
//     TakePendingSignals after the loop), so it still ends the process with
//     its message and status 1.
#include "Tools.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <msgkit/ipc.h>

extern char** environ;

namespace {

bool IsFaultSignal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL ||
           sig == SIGTRAP || sig == SIGSYS;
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

}  // namespace

int Tools::CatchSignals(void (*handler)(int)) {
    sigset_t deferred;
    sigemptyset(&deferred);
    int result = 0;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCONT || IsReservedSignal(sig)) continue;
        if (signal(sig, handler) == SIG_ERR) {
            result = -1;
            break;
        }
        if (!IsFaultSignal(sig)) sigaddset(&deferred, sig);
    }
    // Also after a failure: the numbers already set must not interrupt the
    // thread's own work either.
    sigprocmask(SIG_BLOCK, &deferred, nullptr);
    ipc::SetReceiveSignalMask(&deferred);
    return result;
}

void Tools::SignalHandler(int sig) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);

    // errx's form, built without stdio: "<program>: <message>\n".
    char line[512];
    size_t len = 0;
    const size_t cap = sizeof line - 1;  // room for the line break
    Append(line, cap, &len, program_invocation_short_name);
    Append(line, cap, &len, ": caught signal (");
    AppendNumber(line, cap, &len, sig);
    Append(line, cap, &len, "). Program terminated");
    line[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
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
    pid_t pid;
    if (posix_spawnp(&pid, use, nullptr, &attr, argv, environ) == 0) {
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attr);

    // The child's SIGCHLD is still pending in a thread that blocks it, and
    // would reach the restored handler later.  Setting SIG_DFL once more
    // discards it (the default action of SIGCHLD is to ignore).
    signal(SIGCHLD, SIG_DFL);
    signal(SIGCHLD, previous);
    free(path);
    return 0;
}

void Tools::TakePendingSignals() {
    sigset_t old;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, &old);
    // Blocked again at once: from here on the process only exits, and the
    // exit hook must not be interrupted.
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
