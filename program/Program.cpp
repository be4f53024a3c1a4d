// program: the example service.  It attaches "program" and answers MSG_FUNC
// and the generic protocol until a client stops it or a signal ends it.
#include <msgkit/program/SProgram.h>
#include <msgkit/server/ServerMain.h>

int main(int argc, char** argv) { return ServerMain<SProgram>(argc, argv); }
