// Option parser of the procedural generic and program servers: they take no
// options and no operands.
#include <stdlib.h>
#include <unistd.h>

#include <msgkit/server/server_ser.h>
#include <msgkit/tools/plain_usage.h>

void OptProc(int argc, char** argv, parms_t*) {
    opterr = 0;  // the usage text is the only diagnostic
    if (getopt(argc, argv, "") == -1 && argv[optind] == nullptr) return;
    Usage();
    exit(1);
}
