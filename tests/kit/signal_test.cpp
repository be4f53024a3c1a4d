// Signals end a server with "caught signal (<n>). Program terminated" and
// status 1, after the exit hook has released the name; SIGCONT does not.
// The storm runs many servers under clients that keep sending, and signals
// each at a different moment of its life.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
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
