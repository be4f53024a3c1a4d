// procedural-program: the program service, procedural flavour.  It attaches
// "program" and answers MSG_FUNC besides the kit's generic protocol.
#include <stdlib.h>

#include "Tools.h"
#include "program_ser.h"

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
    Initialization = pr_Initialization;
    Completing = pr_Completing;
    ChannelDepended = pr_ChannelDepended;
    ProcessMsg = pr_ProcessMsg;
    ProcessPulse = pr_ProcessPulse;
    Run(argc, argv);
    // A signal that came while the last message was handled still ends the
    // process with its message.
    tools.TakePendingSignals();
    return 0;
}
