// server: the minimal generic server.  It attaches "server" and answers the
// kit's generic protocol until a client stops it or a signal ends it.
#include <msgkit/server/SServer.h>
#include <msgkit/server/ServerMain.h>

int main(int argc, char** argv) { return ServerMain<SServer>(argc, argv); }
