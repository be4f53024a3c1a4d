// Client proxy of the "program" service.
//
//   IProgram program;                  // name is "program"
//   if (program.Open() == -1) err(1, "program");
//   int status = program.Func();       // 0, or -1 with errno
//
// Open, Close and the generic requests come from IServer.
#pragma once

#include <msgkit/server/IServer.h>

class IProgram : public IServer {
public:
    IProgram();
    ~IProgram() = default;

    // Sends MSG_FUNC on `coid`.  Returns the server's reply status (0), or -1
    // with errno when the exchange failed (no server, a broken connection);
    // the result is also kept in `rc`.
    int Func();
};
