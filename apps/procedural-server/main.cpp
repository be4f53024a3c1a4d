// procedural-server: the minimal generic server, procedural flavour.  It
// attaches "server" and answers the kit's generic protocol.
#include <stdlib.h>

#include "Tools.h"
#include "server_ser.h"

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
    Initialization = se_Initialization;
    Completing = se_Completing;
    ChannelDepended = se_ChannelDepended;
    ProcessMsg = se_ProcessMsg;
    ProcessPulse = se_ProcessPulse;
    Run(argc, argv);
    // A signal that came while the last message was handled still ends the
    // process with its message.
    tools.TakePendingSignals();
    return 0;
}
