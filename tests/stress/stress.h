// Shared pieces of the stress and fault suite: how big a run is, what a
// server process holds (/proc), the figures the suite sums up at its end,
// and a fixture that starts servers.
//
// Counts scale with MSGKIT_STRESS_SCALE (default 1: the CI setting; e.g. 20
// for a soak run).  Sanitizer builds run a third of the counts.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace stress {

using msgkit::test::Child;
using msgkit::test::Millis;
using msgkit::test::Outcome;
using Clock = std::chrono::steady_clock;

// `base` scaled by MSGKIT_STRESS_SCALE (at least 1).
int Count(int base);
double Scale();
bool Sanitized();

// Memory growth a server may show after a run (its allocator keeps some).
long RssSlackKb();

// What a process holds now; -1 when it cannot be read.
int OpenFds(pid_t pid);
int SocketFds(pid_t pid);       // those of them that are sockets
std::string FdList(pid_t pid);  // "fd -> target" lines, for failure messages
// The descriptor count once it has stayed the same for a while (a process
// starting up, or its sanitizer runtime, may hold one for a moment).
int QuietFds(pid_t pid);
long RssKb(pid_t pid);
long CpuMs(pid_t pid);  // user + system time

using msgkit::test::WaitUntil;

// One seeded generator per test: the seed is printed, and MSGKIT_STRESS_SEED
// repeats a run.
std::mt19937& Random();
int RandomInt(int low, int high);  // inclusive

double MsSince(Clock::time_point start);

// The figures of the summary printed at the end of the suite.
struct Summary {
    std::atomic<long> client_deaths{0};
    std::atomic<long> server_deaths{0};
    std::atomic<long> signals{0};
    std::atomic<long> messages{0};
    std::atomic<long> pulses{0};
    std::atomic<long> fuzz_inputs{0};
    std::atomic<long> lost{0};
    std::atomic<long> duplicated{0};
    std::atomic<long> misdelivered{0};
    std::atomic<long> crashed{0};                // a server that died or hung unasked
    std::atomic<long> worst_death_notice_us{0};  // blocked client learns its server died

    struct Server {
        std::string what;
        int fds_before, fds_after;
        long rss_before_kb, rss_after_kb, rss_peak_kb;
    };
    void AddServer(const Server& s);
    void AddLimit(const std::string& text);  // a measured limit, printed as is
    void NoteDeathNotice(double ms);
    void Print() const;

    mutable std::mutex mu;
    std::vector<Server> servers;
    std::vector<std::string> limits;
};
Summary& Totals();

// Fixture: a private name directory per test (ProcessTest) and servers
// started from the bin directory.
class StressTest : public msgkit::test::ProcessTest {
protected:
    void SetUp() override;
    // Starts `exe` and waits until it has attached `name`.
    ::testing::AssertionResult Start(const std::string& exe, const std::string& name, Child* server,
                                     const std::vector<std::string>& args = {});
};

// ipc::MsgSend of a bare `type` message of `bytes` bytes (at least 2),
// without reply data; returns the send's result.
int SendType(int coid, uint16_t type, size_t bytes = 2);

}  // namespace stress
