// Options of the sample server: -f (a flag) and -p number.
//
//   OSample opt;
//   OSample::parms_t parms;
//   opt.OptProc(argc, argv, &parms);  // returns only for a good command line
//
// Anything else on the command line shows the usage text and exits with
// status 1.  The object keeps its values, so a second OptProc starts from
// what the first one left.
#pragma once

#include <stdint.h>

class OSample {
public:
    struct parms_t {
        bool f;     // -f was given
        int32_t p;  // the number given with -p
    };

    OSample();
    ~OSample();

    void OptProc(int argc, char** argv, parms_t* parms);
    void Opt_f(char* arg);
    void Opt_p(char* arg);

private:
    parms_t parms_;
};

static_assert(sizeof(OSample::parms_t) == 8, "parms_t is {bool, 3 padding bytes, int32}");
