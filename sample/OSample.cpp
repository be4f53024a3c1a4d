#include <msgkit/sample/OSample.h>

#include <stdlib.h>
#include <unistd.h>

#include <msgkit/tools/Tools.h>

OSample::OSample() : parms_{false, 100} {}

OSample::~OSample() = default;

void OSample::OptProc(int argc, char** argv, parms_t* parms) {
    Tools tools;
    opterr = 0;  // the usage text is the only diagnostic
    for (;;) {
        // '+': stop at the first operand instead of moving options in front
        // of it, so that anything after an operand is never looked at.
        int c = getopt(argc, argv, "+fp:");
        if (c == -1 && argv[optind] == nullptr) {
            *parms = parms_;
            return;
        }
        if (c == 'f') {
            Opt_f(optarg);
        } else if (c == 'p') {
            Opt_p(optarg);
        } else {
            tools.Usage();
            exit(1);
        }
    }
}

void OSample::Opt_f(char*) { parms_.f = true; }

void OSample::Opt_p(char* arg) { parms_.p = atoi(arg); }
