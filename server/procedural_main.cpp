#include <msgkit/server/procedural_main.h>

#include <stdlib.h>

#include <msgkit/engine/server_fix.h>
#include <msgkit/tools/Tools.h>

namespace {

// Runs at every exit (stop, start-up failure, bad command line, caught
// signal) and releases whatever the server holds at that moment; a signal
// still waiting then ends the process with its message.
void ExitFunc() {
    if (Completing != nullptr) Completing();
    Tools().EndOnPendingSignal();
}

}  // namespace

int RunProceduralServer(int argc, char** argv, const ProceduralCallbacks& callbacks) {
    if (Tools::PrintVersion(argc, argv)) return 0;
    Tools tools;
    atexit(ExitFunc);
    tools.CatchSignals(Tools::SignalHandler);
    tools.DeferSignals();
    Initialization = callbacks.initialization;
    Completing = callbacks.completing;
    ChannelDepended = callbacks.channel_depended;
    ProcessMsg = callbacks.process_msg;
    ProcessPulse = callbacks.process_pulse;
    Run(argc, argv);
    return 0;
}
