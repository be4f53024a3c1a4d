// What to tell the user when the name directory is what keeps a name from
// being attached, opened or listed:
//
//   char why[512];
//   if (NameDirectoryProblem(why, sizeof why)) warnx("%s", why);
//
// The platform refuses a directory that others could tamper with but only
// says EACCES or ENOTDIR; this names the directory, the reason and the way
// out.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdio.h>

#include <msgkit/ipc.h>

// Writes "<directory and reason>; set MSGKIT_NAME_DIR to a private
// directory" into `out` and returns true when the name directory is
// unusable; false (and `out` empty) when it is fine or cannot be told.
// errno is kept, for the caller's own report.
// With `attach`, what keeps this process from attaching names there.
inline bool NameDirectoryProblem(char* out, size_t size, bool attach = false) {
    const int saved = errno;
    char why[448];
    const bool problem = (attach ? ipc::name_attach_problem(why, sizeof why)
                                 : ipc::name_directory_problem(why, sizeof why)) == 1;
    if (size > 0) out[0] = '\0';
    // The system directory is the administrator's: no hint fits every case.
    const int scope = ipc::name_scope(ipc::NAME_SCOPE_ANY);
    ipc::name_scope(scope);
    if (problem && scope == ipc::NAME_SCOPE_SYSTEM)
        snprintf(out, size, "%s", why);
    else if (problem)
        snprintf(out, size, "%s; set MSGKIT_NAME_DIR to a private directory", why);
    errno = saved;
    return problem;
}
