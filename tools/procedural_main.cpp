#include "procedural_main.h"

#include <stdlib.h>

#include "Tools.h"
#include "server_fix.h"

namespace {

// Runs at every exit (stop, start-up failure, bad command line, caught
// signal) and releases whatever the server holds at that moment.
void ExitFunc() {
    if (Completing != nullptr) Completing();
}

}  // namespace

int RunProceduralServer(int argc, char** argv, const ProceduralCallbacks& callbacks) {
    Tools tools;
    atexit(ExitFunc);
    tools.CatchSignals(Tools::SignalHandler);
    Initialization = callbacks.initialization;
    Completing = callbacks.completing;
    ChannelDepended = callbacks.channel_depended;
    ProcessMsg = callbacks.process_msg;
    ProcessPulse = callbacks.process_pulse;
    Run(argc, argv);
    // A signal that came while the last message was handled still ends the
    // process with its message.
    tools.TakePendingSignals();
    return 0;
}
