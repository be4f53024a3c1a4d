// Processing parts that report each Init/Close call as a line on standard
// output, linked in place of the real ones so that a test can see which of
// them a procedural server calls, and how often.  Func and Complete answer
// as the environment says.
#include <stdio.h>
#include <stdlib.h>

#include <msgkit/program/program_ser.h>
#include <msgkit/server/server_ser.h>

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

// The status of MSG_FUNC: 0, or what PROBE_FUNC_STATUS says, for the
// clients' handling of a refusal.
int Func() {
    const char* status = getenv("PROBE_FUNC_STATUS");
    return status != nullptr ? atoi(status) : 0;
}

// Stops, and answers 0 or what PROBE_COMPLETE_STATUS says.
int Complete(bool* running) {
    *running = false;
    const char* status = getenv("PROBE_COMPLETE_STATUS");
    return status != nullptr ? atoi(status) : 0;
}

void CompleteByPulse(bool* running) { *running = false; }

int EventForDelivering(int, ipc::sigevent*) { return 0; }
