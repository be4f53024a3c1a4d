// server: the minimal generic server.  It attaches "server" and answers the
// kit's generic protocol until a client stops it or a signal ends it.
#include <stdlib.h>

#include <msgkit/server/SServer.h>
#include <msgkit/tools/Tools.h>

namespace {

SServer* s = nullptr;  // the one server object, owned here until exit

// Runs at every exit (stop, start-up failure, bad command line, caught
// signal) and releases whatever the server holds at that moment; a signal
// still waiting then ends the process with its message.
void ExitFunc() {
    if (s != nullptr) {
        s->CompletingEnv();
        delete s;
        s = nullptr;
    }
    Tools().EndOnPendingSignal();
}

}  // namespace

int main(int argc, char** argv) {
    if (Tools::PrintVersion(argc, argv)) return 0;
    Tools tools;
    atexit(ExitFunc);
    tools.CatchSignals(Tools::SignalHandler);
    tools.DeferSignals();
    s = new SServer;
    s->Run(argc, argv);
    return 0;
}
