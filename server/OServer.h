// Option parsing of the generic server, which takes no options and no
// operands.
#pragma once

class OServer {
public:
    struct parms_t {};

    OServer() = default;
    ~OServer() = default;

    // Returns only for an empty command line ("--" alone counts as empty);
    // anything else shows the usage text and exits with status 1.  Writes
    // nothing to *parms.
    void OptProc(int argc, char** argv, parms_t* parms);
};
