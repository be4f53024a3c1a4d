// procedural-program: the program service, procedural flavour.  It attaches
// "program" and answers MSG_FUNC besides the kit's generic protocol.
#include <msgkit/program/program_ser.h>
#include <msgkit/server/procedural_main.h>

int main(int argc, char** argv) {
    return RunProceduralServer(
        argc, argv,
        {pr_Initialization, pr_Completing, pr_ChannelDepended, pr_ProcessMsg, pr_ProcessPulse});
}
