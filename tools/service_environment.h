// The settings a server takes from its environment, for executables whose
// command line is fixed (a service manager's unit sets them):
//
//   MSGKIT_SCOPE=system     attach the name in the system scope ("user",
//                           the default, in the user's own directory)
//   MSGKIT_ALLOW=POLICY     who beside the server's own user may connect:
//                           "*", or "uid:1000,gid:adm" and the like
//   MSGKIT_ADMIN=POLICY     who beside the server's own user and root may
//                           stop it and take another user's event
//                           registration: the same syntax (it lets
//                           nobody in by itself)
//
// A value that does not parse ends the process with status 1 and a
// message naming the bad part: a typo never opens a server to more users
// than meant, nor moves it to another scope.
#pragma once

#include <err.h>
#include <stdlib.h>
#include <string.h>

#include <msgkit/ipc.h>

inline void ApplyServiceEnvironment() {
    const char* scope = getenv("MSGKIT_SCOPE");
    if (scope != nullptr && *scope != '\0') {
        if (strcmp(scope, "system") == 0)
            ipc::name_scope(ipc::NAME_SCOPE_SYSTEM);
        else if (strcmp(scope, "user") == 0)
            ipc::name_scope(ipc::NAME_SCOPE_USER);
        else
            errx(1, "MSGKIT_SCOPE is '%s', neither 'user' nor 'system'", scope);
    }
    const char* allow = getenv("MSGKIT_ALLOW");
    if (allow != nullptr) {
        char why[256];
        if (ipc::name_allow(allow, why, sizeof why) == -1)
            errx(1, "MSGKIT_ALLOW is not a policy: %s", why);
        // Other users cannot look names up in this user's own directory.
        if (*allow != '\0' && (scope == nullptr || strcmp(scope, "system") != 0))
            errx(1,
                 "MSGKIT_ALLOW lets other users in only with MSGKIT_SCOPE=system: "
                 "they never look names up in this user's own directory");
    }
    const char* admin = getenv("MSGKIT_ADMIN");
    if (admin != nullptr) {
        char why[256];
        if (ipc::name_admin(admin, why, sizeof why) == -1)
            errx(1, "MSGKIT_ADMIN is not a policy: %s", why);
    }
}
