// Signals end a server with "caught signal (<n>). Program terminated" and
// status 1, after the exit hook has released the name; SIGCONT does not.
// A signal waits for the message being handled, but not for long; one that
// comes while the process ends another way is still reported.  The storm
// runs many servers under clients that keep sending, and signals each at a
// different moment of its life.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <msgkit/ipc.h>

#include "kit_test.h"

namespace kit {
namespace {

std::string Caught(const std::string& exe, int sig) {
    return Warning(exe, "caught signal (" + std::to_string(sig) + "). Program terminated");
}

class CaughtSignal : public KitTest,
                     public ::testing::WithParamInterface<std::tuple<Flavour, int>> {};

TEST_P(CaughtSignal, EndsWithItsNumberAndStatus1) {
    const auto& [flavour, sig] = GetParam();
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer(flavour, &server));
    ASSERT_TRUE(server.Signal(sig));
    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.err, Caught(flavour.exe, sig));
    EXPECT_EQ(end.out, "");
    // The exit hook ran: the name is detached.
    EXPECT_FALSE(HasNameEntry(flavour.name)) << "the name was not detached";
}

std::string SignalCaseName(const ::testing::TestParamInfo<std::tuple<Flavour, int>>& info) {
    return TestName(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
}

// Signals whose default is to ignore (SIGCHLD, SIGWINCH, SIGURG) are caught
// like the others.
INSTANTIATE_TEST_SUITE_P(Flavours, CaughtSignal,
                         ::testing::Combine(::testing::ValuesIn(kFlavours),
                                            ::testing::Values(SIGUSR1, SIGTERM, SIGINT, SIGCHLD,
                                                              SIGHUP, SIGQUIT, SIGUSR2, SIGPIPE,
                                                              SIGALRM, SIGWINCH, SIGURG, SIGABRT,
                                                              SIGRTMIN, SIGRTMAX)),
                         SignalCaseName);

class Signals : public KitTest, public ::testing::WithParamInterface<Flavour> {};

TEST_P(Signals, SigcontDoesNotEndTheServer) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer(GetParam(), &server));
    const int coid = OpenName(GetParam().name);
    ASSERT_NE(coid, -1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(server.Signal(SIGCONT));
        EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), 0);
    }
    StopAndExpectCleanEnd(coid, &server, GetParam().name);
    ipc::name_close(coid);
}

TEST_P(Signals, SignalDuringStartUpIsTakenAtTheFirstReceive) {
    // Blocked from the start, the signal is pending through the whole
    // start-up, before the server object exists and before the name is
    // attached.
    msgkit::test::Child server = Spawn(GetParam().exe, {}, {{}, {SIGUSR1}});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.Signal(SIGUSR1));
    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.err, Caught(GetParam().exe, SIGUSR1));
    EXPECT_FALSE(HasNameEntry(GetParam().name)) << "the name was not detached";
}

// The process ends another way (usage text, failed start-up) while the
// signal is still pending: both are reported.  A shell raises the signal
// and execs the server, so it is pending before the server's first
// instruction, however fast the server then fails.
TEST_P(Signals, SignalPendingAtAnEarlyEndIsReported) {
    const Flavour& flavour = GetParam();
    msgkit::test::Child holder;
    ASSERT_TRUE(StartServer(flavour, &holder));
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        std::string err;  // before the signal's message
    } cases[] = {
        {"usage", {"-x"}, ShownUsage(flavour), ""},
        {"name taken",
         {},
         "",
         Warning(flavour.exe, std::string("Can not attach the name '") + flavour.name +
                                  "': " + strerror(EEXIST))},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "kill -USR1 $$ && exec \"$0\" \"$@\"",
                                         BinPath(flavour.exe)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const msgkit::test::Outcome end = Run("/bin/sh", args, {{}, {SIGUSR1}});
        EXPECT_TRUE(end.Exited(1)) << c.what << ": " << end;
        EXPECT_EQ(end.out, c.out) << c.what;
        EXPECT_EQ(end.err, c.err + Caught(flavour.exe, SIGUSR1)) << c.what;
    }
    EXPECT_TRUE(holder.Running());
}

TEST_P(Signals, StormWhileClientsSend) {
    int runs = 200;
    if (const char* env = getenv("MSGKIT_STORM_RUNS")) runs = atoi(env);
    const Flavour& flavour = GetParam();
    const int kSignals[] = {SIGTERM, SIGUSR1, SIGINT, SIGCHLD, SIGHUP};

    // Clients that keep connecting and sending, across all the servers.
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&] {
            int coid = -1;
            while (!stop) {
                if (coid == -1) coid = ipc::name_open(flavour.name, 0);
                if (coid == -1) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                } else if (SendType(coid, MSG_IO_CONNECT) == 0) {
                    ++answered;
                } else {
                    ipc::name_close(coid);
                    coid = -1;
                }
            }
            if (coid != -1) ipc::name_close(coid);
        });
    }

    // In a lambda, so that a failed assertion still reaches the join below.
    auto storm = [&] {
        std::mt19937 random(12345);
        for (int run = 0; run < runs && !HasFailure(); ++run) {
            const int sig = kSignals[run % 5];
            // Odd runs signal at once, anywhere in the start-up (the signal is
            // blocked from the start so that it waits for the handler); even
            // runs signal the attached server while the clients send.
            const bool early = run % 2 == 1;
            msgkit::test::SpawnOptions options;
            if (early) options.blocked = {sig};
            msgkit::test::Child server = Spawn(flavour.exe, {}, options);
            ASSERT_TRUE(server.started());
            if (!early) {
                ASSERT_TRUE(WaitForName(flavour.name, &server))
                    << "run " << run << ": " << server.Wait();
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            }
            ASSERT_TRUE(server.Signal(sig)) << "run " << run << ": " << server.Wait();
            const msgkit::test::Outcome end = server.Wait();
            EXPECT_TRUE(end.Exited(1)) << "run " << run << ": " << end;
            EXPECT_EQ(end.err, Caught(flavour.exe, sig)) << "run " << run;
            EXPECT_FALSE(HasNameEntry(flavour.name)) << "run " << run << ": name not detached";
        }
    };
    storm();
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_GT(answered.load(), 0) << "the clients never got through";
}

INSTANTIATE_TEST_SUITE_P(Flavours, Signals, ::testing::ValuesIn(kFlavours), FlavourName);

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// Service code that blocks: the signal waits for it, for a while.
class BusySignals : public FlavourServerTest {
protected:
    // Sends MSG_BUSY for `ms` from another thread and returns once the
    // server is in it; the future holds the send's result.
    std::future<int> BusyFor(int ms) {
        std::future<int> result = std::async(std::launch::async, [this, ms] {
            const msg_busy_t request{MSG_BUSY, 0, ms};
            return ipc::MsgSend(coid, &request, sizeof request, nullptr, 0);
        });
        EXPECT_TRUE(WaitFor([&] { return server.Out() == "busy\n"; })) << server.Out();
        return result;
    }
};

TEST_P(BusySignals, ShortHandlerIsFinishedAndTheServerTornDown) {
    std::future<int> reply = BusyFor(300);
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(reply.get(), 0) << "the handler was interrupted: " << strerror(errno);
    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.err, Caught(GetParam().exe, SIGTERM));
    EXPECT_FALSE(HasNameEntry(GetParam().name)) << "the name was not detached";
}

TEST_P(BusySignals, BlockedHandlerDoesNotHoldTheSignalBack) {
    // Far beyond the test's wait: only the grace can end the server in time.
    std::future<int> reply = BusyFor(600000);
    ASSERT_TRUE(server.Signal(SIGTERM));
    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.err, Caught(GetParam().exe, SIGTERM));
    EXPECT_EQ(reply.get(), -1) << "the server is gone";
}

INSTANTIATE_TEST_SUITE_P(Flavours, BusySignals, ::testing::ValuesIn(kBusyFlavours), FlavourName);

}  // namespace
}  // namespace kit
