// Small helpers: the executable's path, event and name-directory helpers.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <msgkit/ipc.h>

#include "names.h"
#include "service.h"

namespace ipc {

// Takes no size, so `buff` must have room for PATH_MAX bytes. readlink writes no terminator: a
// path of at most PATH_MAX - 1 bytes leaves the last place for it.
char* _cmdname(char* buff) {
    if (buff == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    const ssize_t n = readlink("/proc/self/exe", buff, PATH_MAX);
    if (n == -1) return nullptr;
    if (n >= PATH_MAX) {  // possibly cut: never hand out a wrong path
        errno = ENAMETOOLONG;
        return nullptr;
    }
    buff[n] = '\0';
    return buff;
}

// Priority and code are narrowed to 16 bits, so a code of 65537 is stored as 1; `value` keeps its
// full int.
void SIGEV_PULSE_INIT(sigevent* event, int coid, int priority, int code, int value) {
    memset(event, 0, sizeof *event);
    event->sigev_notify = SIGEV_PULSE;
    event->sigev_coid = coid;
    event->sigev_priority = static_cast<int16_t>(priority);
    event->sigev_code = static_cast<int16_t>(code);
    event->sigev_value.sival_int = value;
}

void SIGEV_SIGNAL_INIT(sigevent* event, int signo) {
    memset(event, 0, sizeof *event);
    event->sigev_notify = SIGEV_SIGNAL;
    event->sigev_signo = signo;
}

void SIGEV_NONE_INIT(sigevent* event) {
    memset(event, 0, sizeof *event);
    event->sigev_notify = SIGEV_NONE;
}

// A null `text` counts as empty whatever `size` says. Exactly kInterfaceMax bytes still pass; one
// more is EINVAL and leaves the interface as it was.
int name_interface(const char* text, size_t size) {
    if (text == nullptr) size = 0;
    if (size > names::kInterfaceMax) {
        errno = EINVAL;
        return -1;
    }
    names::SetInterface(text, size);
    return 0;
}

namespace {

// Every choice but kSystem, NAME_SCOPE_ANY's included, comes out as the user scope.
names::Scope ChosenScope() {
    return names::CurrentChoice() == names::Choice::kSystem ? names::Scope::kSystem
                                                            : names::Scope::kUser;
}

}  // namespace

// Returns the choice it replaces, so that a caller can put it back later. The casts need the
// NAME_SCOPE_ constants and names::Choice to keep equal values.
int name_scope(int scope) {
    if (scope != NAME_SCOPE_ANY && scope != NAME_SCOPE_USER && scope != NAME_SCOPE_SYSTEM) {
        errno = EINVAL;
        return -1;
    }
    const int previous = static_cast<int>(names::CurrentChoice());
    names::SetChoice(static_cast<names::Choice>(scope));
    return previous;
}

int name_allow(const char* policy, char* why, size_t size) {
    return access::Take(policy, why, size, access::SetCurrent);
}

int name_directory(char* out, size_t size) {
    std::string dir;
    if (names::Directory(ChosenScope(), &dir) == -1) return -1;
    // The terminator needs a place too: a directory of 10 characters takes a `size` of 11.
    if (out == nullptr || dir.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, dir.c_str(), dir.size() + 1);
    return 0;
}

int ServiceNotify(const char* state) {
    if (state == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return service::Notify(state);
}

int name_attach_problem(char* out, size_t size) {
    if (out == nullptr || size == 0) {
        errno = EFAULT;
        return -1;
    }
    // The answer is the return value and the text, so the caller's errno is kept across the check.
    const int saved = errno;
    std::string why;
    const int problem = names::DirectoryProblem(ChosenScope(), true, &why);
    errno = saved;
    // Cuts a long text to fit, where name_directory_problem fails instead: a `size` of 8 keeps 7
    // characters.
    snprintf(out, size, "%s", why.c_str());
    return problem;
}

int name_directory_problem(char* out, size_t size) {
    if (out == nullptr || size == 0) {
        errno = EFAULT;
        return -1;
    }
    const int saved = errno;
    std::string why;
    const int problem = names::DirectoryProblem(ChosenScope(), false, &why);
    errno = saved;
    // Comes after errno is restored, or ENAMETOOLONG would be overwritten. The -1 then replaces
    // `problem`, and `out` stays untouched.
    if (why.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, why.c_str(), why.size() + 1);
    return problem;
}

}  // namespace ipc
