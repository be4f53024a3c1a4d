// procedural-program-client: calls pr_Func on the running "program" server
// (either flavour) and prints its result; with -s it then stops the server.
// Exit status: 0 done, 1 no server or a failed exchange, 3 the server
// replied a status other than 0.
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <msgkit/ipc.h>

#include <msgkit/program/program_lib.h>
#include <msgkit/server/protocol.h>
#include <msgkit/tools/Tools.h>
#include <msgkit/tools/name_directory.h>
#include <msgkit/tools/plain_usage.h>

namespace {

constexpr int kExitStatus = 3;  // the server replied a status other than 0

}  // namespace

int main(int argc, char** argv) {
    if (Tools::PrintVersion(argc, argv)) return 0;
    bool stop = false;
    opterr = 0;  // the usage text is the only diagnostic
    int c;
    while ((c = getopt(argc, argv, "s")) != -1) {
        if (c != 's') {
            Usage();
            return 1;
        }
        stop = true;
    }
    if (argv[optind] != nullptr) {
        Usage();
        return 1;
    }

    int coid = pr_Open();
    if (coid == -1) {
        char why[512];
        if ((errno == EACCES || errno == ENOTDIR || errno == ELOOP) &&
            NameDirectoryProblem(why, sizeof why))
            warnx("%s", why);
        err(1, "Can not connect to '%s'", pr_name);
    }
    const int status = pr_Func(coid);
    if (status == -1) err(1, "pr_Func failed");
    printf("pr_Func returned %d\n", status);
    fflush(stdout);
    if (status != 0) {
        warnx("'%s' replied status %d to pr_Func", pr_name, status);
        return kExitStatus;
    }
    if (stop) {
        msg_header_t msg{MSG_COMPLETE};
        const int stopped = ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
        if (stopped == -1) err(1, "Can not stop '%s'", pr_name);
        if (stopped != 0) {
            warnx("'%s' replied status %d to the stop message", pr_name, stopped);
            return kExitStatus;
        }
    }
    pr_Close(coid);
    return 0;
}
