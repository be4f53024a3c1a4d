// program-client: calls Func on the running "program" server and prints its
// result; with -s it then stops the server.  Exit status: 0 done, 1 no
// server or a failed exchange, 3 the server replied a status other than 0.
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <msgkit/program/IProgram.h>
#include <msgkit/tools/Tools.h>
#include <msgkit/tools/name_directory.h>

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
            Tools().Usage();
            return 1;
        }
        stop = true;
    }
    if (argv[optind] != nullptr) {
        Tools().Usage();
        return 1;
    }

    IProgram program;
    if (program.Open() == -1) {
        char why[512];
        if ((errno == EACCES || errno == ENOTDIR || errno == ELOOP) &&
            NameDirectoryProblem(why, sizeof why))
            warnx("%s", why);
        err(1, "Can not connect to '%s'", program.name);
    }
    const int status = program.Func();
    if (status == -1) err(1, "Func failed");
    printf("Func returned %d\n", status);
    fflush(stdout);
    if (status != 0) {
        warnx("'%s' replied status %d to Func", program.name, status);
        return kExitStatus;
    }
    if (stop) {
        const int stopped = program.Complete();
        if (stopped == -1) err(1, "Can not stop '%s'", program.name);
        if (stopped != 0) {
            warnx("'%s' replied status %d to the stop message", program.name, stopped);
            return kExitStatus;
        }
    }
    return 0;
}
