// procedural-server: the minimal generic server, procedural flavour.  It
// attaches "server" and answers the kit's generic protocol.
#include <msgkit/server/procedural_main.h>
#include <msgkit/server/server_ser.h>

int main(int argc, char** argv) {
    return RunProceduralServer(
        argc, argv,
        {se_Initialization, se_Completing, se_ChannelDepended, se_ProcessMsg, se_ProcessPulse});
}
