// sample: the sample server, procedural flavour.  It attaches "sample",
// serves every sample exchange and ticks once a second.
#include <msgkit/sample/sample_ser.h>
#include <msgkit/server/procedural_main.h>

int main(int argc, char** argv) {
    return RunProceduralServer(
        argc, argv,
        {sa_Initialization, sa_Completing, sa_ChannelDepended, sa_ProcessMsg, sa_ProcessPulse});
}
