// program-client: calls Func on the running "program" server and prints its
// result; with -s it then stops the server.
#include <err.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "IProgram.h"
#include "Tools.h"

int main(int argc, char** argv) {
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
    if (program.Open() == -1) err(1, "Can not connect to '%s'", program.name);
    if (program.Func() == -1) err(1, "Func failed");
    printf("Func returned %d\n", program.rc);
    if (stop && program.Complete() == -1) err(1, "Can not stop '%s'", program.name);
    return 0;
}
