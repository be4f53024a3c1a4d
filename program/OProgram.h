// Option parsing of the "program" service, which takes no options and no
// operands.
#pragma once

class OProgram {
public:
    struct parms_t {};

    OProgram() = default;
    ~OProgram() = default;

    // Returns only for an empty command line ("--" alone counts as empty;
    // "-" is an operand); anything else shows the usage text and exits with
    // status 1.  Writes nothing to *parms.
    void OptProc(int argc, char** argv, parms_t* parms);
};
