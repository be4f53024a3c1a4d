// Processing parts that report each Init/Close call as a line on standard
// output, linked in place of the real ones so that a test can see which of
// them a procedural server calls, and how often.
#include <stdio.h>

#include "program_ser.h"
#include "server_ser.h"

namespace {

int Say(const char* what) {
    // Flushed at once: the process may end by a signal right afterwards.
    puts(what);
    fflush(stdout);
    return 0;
}

}  // namespace

int InitServer() { return Say("InitServer"); }
int CloseServer() { return Say("CloseServer"); }
int InitProgram() { return Say("InitProgram"); }
int CloseProgram() { return Say("CloseProgram"); }

int Func() { return 0; }

int Complete(bool* running) {
    *running = false;
    return 0;
}

void CompleteByPulse(bool* running) { *running = false; }

int EventForDelivering(int, ipc::sigevent*) { return 0; }
