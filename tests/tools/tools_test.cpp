// Tools on its own, in forked children (gtest death tests), since every
// operation changes the process's signal dispositions or mask.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <msgkit/tools/Tools.h>

namespace {

void Handler(int) {}
void OtherHandler(int) {}

bool IsExcluded(int sig) { return sig == SIGKILL || sig == SIGSTOP || sig == SIGCONT; }
bool IsReserved(int sig) { return sig >= 32 && sig < SIGRTMIN; }
bool IsFault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS;
}

void (*HandlerOf(int sig))(int) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

bool Blocked(int sig) {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

// Each check reports its first mismatch on stderr and exits 2, so that the
// death test shows which signal went wrong.
#define CHECK_OR_EXIT(cond, sig)                                     \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s fails for signal %d\n", #cond, sig); \
            exit(2);                                                 \
        }                                                            \
    } while (0)

TEST(ToolsDeathTest, CatchSignalsCatchesAllButTheExcludedAndBlocksNothing) {
    EXPECT_EXIT(
        {
            if (Tools().CatchSignals(Handler) != 0) exit(3);
            for (int sig = 1; sig <= SIGRTMAX; ++sig) {
                if (IsReserved(sig)) continue;
                CHECK_OR_EXIT(HandlerOf(sig) == (IsExcluded(sig) ? SIG_DFL : Handler), sig);
                CHECK_OR_EXIT(!Blocked(sig), sig);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A program that is not a server (a client, a tool) has no receive wait:
// a caught signal must end it at once.
TEST(ToolsDeathTest, CaughtSignalActsAtOnceWithoutDeferral) {
    EXPECT_EXIT(
        {
            Tools().CatchSignals(Tools::SignalHandler);
            kill(getpid(), SIGTERM);
            sleep(5);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "caught signal \\(15\\)\\. Program terminated\n$");
}

TEST(ToolsDeathTest, DeferSignalsBlocksTheCaughtOnesButTheFaultSignals) {
    EXPECT_EXIT(
        {
            Tools tools;
            if (tools.CatchSignals(Handler) != 0) exit(3);
            signal(SIGUSR2, SIG_IGN);  // no handler any more: not deferred
            if (tools.DeferSignals() != 0) exit(4);
            for (int sig = 1; sig <= SIGRTMAX; ++sig) {
                if (IsReserved(sig)) continue;
                const bool deferred = !IsExcluded(sig) && !IsFault(sig) && sig != SIGUSR2;
                CHECK_OR_EXIT(Blocked(sig) == deferred, sig);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ToolsDeathTest, EndOnPendingSignalReportsADeferredSignal) {
    EXPECT_EXIT(
        {
            Tools tools;
            tools.CatchSignals(Tools::SignalHandler);
            tools.DeferSignals();
            tools.EndOnPendingSignal();  // nothing pending: returns
            fputs("first\n", stderr);
            kill(getpid(), SIGUSR1);
            tools.EndOnPendingSignal();
            exit(0);
        },
        ::testing::ExitedWithCode(1), "^first\n.*caught signal \\(10\\)\\. Program terminated\n$");
}

TEST(ToolsDeathTest, IgnoreSignalsLeavesSigchldAlone) {
    EXPECT_EXIT(
        {
            signal(SIGCHLD, OtherHandler);
            if (Tools().IgnoreSignals() != 0) exit(3);
            for (int sig = 1; sig <= SIGRTMAX; ++sig) {
                if (IsReserved(sig) || sig == SIGKILL || sig == SIGSTOP) continue;
                if (sig == SIGCHLD)
                    CHECK_OR_EXIT(HandlerOf(sig) == OtherHandler, sig);
                else
                    CHECK_OR_EXIT(HandlerOf(sig) == SIG_IGN, sig);  // SIGCONT included
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ToolsDeathTest, SignalHandlerReportsAndExits1) {
    const std::string line = std::string("^") + program_invocation_short_name +
                             ": caught signal \\(10\\)\\. Program terminated\n$";
    EXPECT_EXIT(Tools::SignalHandler(10), ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(Tools::SignalHandler(SIGRTMAX), ::testing::ExitedWithCode(1),
                "caught signal \\(" + std::to_string(SIGRTMAX) + "\\)");
}

TEST(ToolsDeathTest, SignalHandlerRunsTheExitHooks) {
    EXPECT_EXIT(
        {
            atexit([] { fputs("hook ran\n", stderr); });
            Tools::SignalHandler(SIGTERM);
        },
        ::testing::ExitedWithCode(1), "Program terminated\nhook ran\n$");
}

// A second signal during the teardown the first one started stays pending
// (the handler blocked every signal).  The watcher that bounds a deferred
// signal's wait, and the exit hook's last look, must leave it alone: the
// end is reported once, and the teardown runs to its end however long it
// takes.
TEST(ToolsDeathTest, ASecondSignalDuringTheTeardownEndsNothing) {
    EXPECT_EXIT(
        {
            Tools tools;
            tools.CatchSignals(Tools::SignalHandler);
            tools.DeferSignals();
            atexit([] {
                kill(getpid(), SIGUSR1);
                // Twice the grace the watcher gives a pending signal.
                const long ms = 2L * Tools::kSignalGraceMs;
                const timespec teardown{ms / 1000, (ms % 1000) * 1000000L};
                nanosleep(&teardown, nullptr);
                fputs("teardown done\n", stderr);
                Tools().EndOnPendingSignal();
            });
            Tools::SignalHandler(SIGTERM);
        },
        ::testing::ExitedWithCode(1),
        "caught signal \\(15\\)\\. Program terminated\nteardown done\n$");
}

TEST(ToolsDeathTest, UsageLeavesNoSigchldBehind) {
    // As in a server: SIGCHLD caught and deferred.  The end of the usage
    // utility's child must neither reach the handler later nor stay pending.
    EXPECT_EXIT(
        {
            Tools tools;
            tools.CatchSignals(Handler);
            tools.DeferSignals();
            setenv("PATH", MSGKIT_BIN_DIR, 1);
            if (tools.Usage() != 0) exit(3);
            sigset_t pending;
            sigpending(&pending);
            CHECK_OR_EXIT(sigismember(&pending, SIGCHLD) == 0, SIGCHLD);
            CHECK_OR_EXIT(HandlerOf(SIGCHLD) == Handler, SIGCHLD);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ToolsDeathTest, UsageRestoresSigchldWhateverTheUtilityDoes) {
    // The `use` beside this test refuses it (it carries no usage text); the
    // outcome is not examined.
    EXPECT_EXIT(
        {
            signal(SIGCHLD, OtherHandler);
            setenv("PATH", "/nonexistent", 1);
            if (Tools().Usage() != 0) exit(3);  // the utility's failure is not examined
            CHECK_OR_EXIT(HandlerOf(SIGCHLD) == OtherHandler, SIGCHLD);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
