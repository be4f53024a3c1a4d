// Process utilities every server executable needs around its engine: signal
// handling and the usage text.
//
//   Tools tools;
//   tools.CatchSignals(Tools::SignalHandler);  // a signal ends the process
//   ...
//   tools.Usage();                             // shows the usage text
//
// A server entry also defers the signals to its receive wait:
//
//   tools.CatchSignals(Tools::SignalHandler);
//   tools.DeferSignals();
//   ...                                        // run the server
//   // and, last in the exit hook: tools.EndOnPendingSignal();
//
// Tools holds no state: create one on the stack wherever it is needed.
#pragma once

class Tools {
public:
    Tools() = default;
    ~Tools() = default;

    // How long a deferred signal may wait for the receive wait before it
    // ends the process without the teardown.
    static constexpr int kSignalGraceMs = 1000;

    // Installs `handler` for every signal from 1 to SIGRTMAX except SIGKILL,
    // SIGSTOP and SIGCONT (the C library's reserved numbers are skipped);
    // the signals then reach it at once.  Returns 0, or -1 at the first
    // number that cannot be set (the numbers before it keep the handler).
    int CatchSignals(void (*handler)(int));

    // Handler for CatchSignals: prints "<program>: caught signal (<n>).
    // Program terminated" on standard error and exits with status 1, so the
    // exit hooks run.
    static void SignalHandler(int sig);

    // Ignores every signal from 1 to SIGRTMAX except SIGKILL, SIGCHLD and
    // SIGSTOP.  Returns 0, or -1 at the first number that cannot be set.
    int IgnoreSignals();

    // Shows the running executable's usage text by running `use` on its own
    // file and waiting for it: the `use` beside the executable, else the one
    // on PATH.  Returns 0, or -1: no memory, ESRCH the path of the
    // executable is unknown, or SIGCHLD could not be set; then nothing is
    // shown.
    int Usage();

    // For an executable's entry, first: when the command line is
    // "PROGRAM --version", prints "PROGRAM VERSION" (the kit's version) and
    // returns true, and the entry ends with status 0.
    static bool PrintVersion(int argc, char** argv);

    // For a server's entry, after CatchSignals, on the thread that runs the
    // receive loop; once.  The signals that have a handler, apart from the
    // synchronous fault signals, are blocked in this thread and let through
    // only while MsgReceive waits, so that their handler (and the exit
    // hook's teardown after it) never interrupts the server's own work.  A
    // signal that has not reached the receive wait within kSignalGraceMs (a
    // message handler that blocks) still ends the process with its message
    // and status 1, without the teardown.  Returns 0, or -1 when that bound
    // could not be set up (the signals are deferred all the same).
    int DeferSignals();

    // Last in a server's exit hook, after the teardown: a deferred signal
    // that is still pending (it came during start-up, while the usage text
    // was shown, or while the last message was handled) ends the process
    // with its message and status 1.  Does nothing otherwise.
    void EndOnPendingSignal();
};
