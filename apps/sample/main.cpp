// sample: the sample server, procedural flavour.  It attaches "sample",
// serves every sample exchange and ticks once a second.
#include <stdlib.h>

#include "Tools.h"
#include "sample_ser.h"
#include "server_fix.h"

namespace {

// Runs at every exit (stop, start-up failure, bad command line, caught
// signal) and releases whatever the server holds at that moment.
void ExitFunc() {
    if (Completing != nullptr) Completing();
}

}  // namespace

int main(int argc, char** argv) {
    Tools tools;
    atexit(ExitFunc);
    tools.CatchSignals(Tools::SignalHandler);
    Initialization = sa_Initialization;
    Completing = sa_Completing;
    ChannelDepended = sa_ChannelDepended;
    ProcessMsg = sa_ProcessMsg;
    ProcessPulse = sa_ProcessPulse;
    Run(argc, argv);
    // A signal that came while the last message was handled still ends the
    // process with its message.
    tools.TakePendingSignals();
    return 0;
}
