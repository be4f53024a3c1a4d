#include <msgkit/server/OServer.h>

#include <stdlib.h>
#include <unistd.h>

#include <msgkit/tools/Tools.h>

void OServer::OptProc(int argc, char** argv, parms_t*) {
    Tools tools;
    opterr = 0;  // the usage text is the only diagnostic
    if (getopt(argc, argv, "") == -1 && argv[optind] == nullptr) return;
    tools.Usage();
    exit(1);
}
