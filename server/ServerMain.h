// The entry of a class-based server program, for services built on SServer:
//
//   int main(int argc, char** argv) { return ServerMain<SMyService>(argc, argv); }
//
// It is the entry of `server` and `program` too: registers the exit hook
// that releases the one server object at every exit, catches signals and
// defers them to the receive wait, creates the object and runs it.
#pragma once

#include <stdlib.h>

#include <msgkit/tools/Tools.h>

template <class Server>
class ServerMainOf {
public:
    static int Main(int argc, char** argv) {
        if (Tools::PrintVersion(argc, argv)) return 0;
        Tools tools;
        atexit(ExitFunc);
        tools.CatchSignals(Tools::SignalHandler);
        tools.DeferSignals();
        s = new Server;
        s->Run(argc, argv);
        return 0;
    }

private:
    // Runs at every exit (stop, start-up failure, bad command line, caught
    // signal) and releases whatever the server holds at that moment; a
    // signal still waiting then ends the process with its message.
    static void ExitFunc() {
        if (s != nullptr) {
            s->CompletingEnv();
            delete s;
            s = nullptr;
        }
        Tools().EndOnPendingSignal();
    }
    static inline Server* s = nullptr;  // owned here until exit
};

template <class Server>
int ServerMain(int argc, char** argv) {
    return ServerMainOf<Server>::Main(argc, argv);
}
