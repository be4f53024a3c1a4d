// Processing part of the "program" service.
#pragma once

#include <msgkit/server/PServer.h>

class PProgram : public PServer {
public:
    PProgram() = default;
    ~PProgram() = default;

    // MSG_FUNC: does nothing; returns the reply status 0.
    int Func();
};
