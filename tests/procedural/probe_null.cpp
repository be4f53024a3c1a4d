// Runs the procedural engine with one callback pointer left null, named by
// the first argument ("none" sets all five).  Every callback reports its
// call on standard output; Initialization clears the running flag, so with
// all five set the server starts, receives nothing and returns.  No exit hook
// is installed: the engine alone is under test.
#include <stdio.h>
#include <string.h>

#include <msgkit/engine/server_fix.h>

namespace {

void Say(const char* what) {
    puts(what);
    fflush(stdout);
}

void Init(int, char**, const char** path, unsigned* flags, int* r_size, int* p_size) {
    Say("Initialization");
    *path = "probe";
    *flags = 0;
    *r_size = 20;
    *p_size = 0;
    is_srr_running = false;
}
void Done() {
    Say("Completing");
    ServerFixCompleting();
}
void Channel(int) { Say("ChannelDepended"); }
int Msg(int, void*, void*, int* reply_len, ipc::_msg_info*) {
    Say("ProcessMsg");
    *reply_len = 0;
    return 0;
}
void Pulse(ipc::_pulse*, ipc::_msg_info*) { Say("ProcessPulse"); }

}  // namespace

int main(int argc, char** argv) {
    const char* missing = argc > 1 ? argv[1] : "none";
    if (strcmp(missing, "Initialization") != 0) Initialization = Init;
    if (strcmp(missing, "Completing") != 0) Completing = Done;
    if (strcmp(missing, "ChannelDepended") != 0) ChannelDepended = Channel;
    if (strcmp(missing, "ProcessMsg") != 0) ProcessMsg = Msg;
    if (strcmp(missing, "ProcessPulse") != 0) ProcessPulse = Pulse;
    Run(argc, argv);
    // Nothing is released: the name stays behind in the name directory,
    // which shows the test that a full start-up does attach.
    Say("Run returned");
    return 0;
}
