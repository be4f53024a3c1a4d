// Process utilities every server executable needs around its engine: signal
// handling and the usage text.
//
//   Tools tools;
//   tools.CatchSignals(Tools::SignalHandler);  // a signal ends the process
//   ...
//   tools.Usage();                             // shows the usage text
//
// Tools holds no state: create one on the stack wherever it is needed.
#pragma once

class Tools {
public:
    Tools() = default;
    ~Tools() = default;

    // Installs `handler` for every signal from 1 to SIGRTMAX except SIGKILL,
    // SIGSTOP and SIGCONT (the C library's reserved numbers are skipped).
    // The caught signals, apart from the synchronous fault signals, are also
    // blocked in the calling thread and let through only while MsgReceive
    // waits, so their handler never interrupts the thread's own work.
    // Returns 0, or -1 at the first number that cannot be set (the numbers
    // before it keep the handler).
    int CatchSignals(void (*handler)(int));

    // Handler for CatchSignals: prints "<program>: caught signal (<n>).
    // Program terminated" on standard error and exits with status 1, so the
    // exit hooks run.
    static void SignalHandler(int sig);

    // Ignores every signal from 1 to SIGRTMAX except SIGKILL, SIGCHLD and
    // SIGSTOP.  Returns 0, or -1 at the first number that cannot be set.
    int IgnoreSignals();

    // Shows the running executable's usage text by running `use` on its own
    // file and waiting for it.  Returns 0, or -1: no memory, ESRCH the path
    // of the executable is unknown, or SIGCHLD could not be set; then nothing
    // is shown.
    int Usage();

    // Lets the signals that CatchSignals blocked through for a moment, so
    // that one which came in while the last message was handled still ends
    // the process (with its message) once the server has stopped.  Call it
    // where no lock is held, e.g. after the server's loop has returned.
    void TakePendingSignals();
};
