#include <msgkit/sample/sample_opt.h>

#include <stdlib.h>
#include <unistd.h>

#include <msgkit/tools/plain_usage.h>

namespace {

parms_t parms_def = {false, 100};

void Opt_f(char*) { parms_def.f = true; }

void Opt_p(char* arg) { parms_def.p = atoi(arg); }

}  // namespace

void OptProc(int argc, char** argv, parms_t* parms) {
    opterr = 0;  // the usage text is the only diagnostic
    for (;;) {
        // '+': stop at the first operand instead of moving options in front
        // of it, so that anything after an operand is never looked at.
        int c = getopt(argc, argv, "+fp:");
        if (c == -1 && argv[optind] == nullptr) {
            *parms = parms_def;
            return;
        }
        if (c == 'f') {
            Opt_f(optarg);
        } else if (c == 'p') {
            Opt_p(optarg);
        } else {
            Usage();
            exit(1);
        }
    }
}
