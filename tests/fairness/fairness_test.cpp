// One receiving thread shared among its clients: beside clients that send
// back to back (on the shared-memory fast path), every client gets a share
// of the server, no round trip waits for long, the server's own timer
// pulses keep arriving and a newcomer gets in.  Against fairness-server, a
// real server process with one receiving thread; the clients are threads
// of the test process.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include "fairness_protocol.h"
#include "process.h"

namespace msgkit::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer builds run several times slower: every bound is that much
// more generous.
#ifdef MSGKIT_SANITIZED
constexpr int kSlow = 3;
#else
constexpr int kSlow = 1;
#endif

constexpr int kBusyClients = 8;
constexpr Millis kSpell{2000 * kSlow};          // how long the clients are busy
constexpr Millis kWorstRoundTrip{500 * kSlow};  // no round trip waits longer
constexpr Millis kNewcomerLimit{2000 * kSlow};  // name_open and a first send
constexpr int kSendLimitMs = 5000 * kSlow;  // any blocking call: a hang fails the test in seconds
constexpr long kFirstRoundTrips = 16;       // after which a busy client is under way
constexpr double kTickShare = kSlow > 1 ? 0.25 : 0.5;  // of the timer pulses due, at least

uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Clients, each on its own connection and thread, sending 2 bytes with an
// empty reply back to back from construction until Stop.
class BusyClients {
public:
    struct Tally {
        long done = 0;        // round trips completed
        double worst_ms = 0;  // the longest of them
        int error = 0;        // errno of a send that failed (the client stopped there)
    };

    explicit BusyClients(int n) : tallies_(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) {
            const int coid = ipc::name_open(kFairnessName, 0);
            if (coid == -1) return;
            coids_.push_back(coid);
        }
        for (size_t i = 0; i < coids_.size(); ++i)
            threads_.emplace_back(&BusyClients::Loop, this, i);
    }
    BusyClients(const BusyClients&) = delete;
    BusyClients& operator=(const BusyClients&) = delete;
    ~BusyClients() {
        Stop();
        for (int coid : coids_) ipc::name_close(coid);
    }

    bool ok() const { return coids_.size() == tallies_.size(); }
    // True once every client has had its first round trips (from then on
    // it sends on its fast path).
    bool AllUnderWay() const { return under_way_.load() == static_cast<int>(coids_.size()); }

    // Ends every client after its round trip in flight.
    const std::vector<Tally>& Stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
        return tallies_;
    }

private:
    void Loop(size_t i) {
        ipc::SetSendTimeout(kSendLimitMs);
        Tally& t = tallies_[i];
        const char msg[2] = {1, 3};
        while (!stop_.load(std::memory_order_relaxed)) {
            const auto start = Clock::now();
            if (ipc::MsgSend(coids_[i], msg, sizeof msg, nullptr, 0) != 0) {
                t.error = errno;
                return;
            }
            t.worst_ms = std::max(t.worst_ms, MsSince(start));
            if (++t.done == kFirstRoundTrips) ++under_way_;
        }
    }

    std::vector<Tally> tallies_;
    std::vector<int> coids_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> under_way_{0};
};

class Fairness : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        ipc::SetSendTimeout(kSendLimitMs);
        server_ = Spawn("fairness-server");
        ASSERT_TRUE(WaitForName(kFairnessName, &server_)) << server_.Wait();
    }
    void TearDown() override {
        server_.Signal(SIGKILL);
        server_.Wait();
        ipc::SetSendTimeout(0);
        ProcessTest::TearDown();
    }

    Child server_;
};

TEST_F(Fairness, EveryBusyClientGetsItsShare) {
    BusyClients busy(kBusyClients);
    ASSERT_TRUE(busy.ok()) << strerror(errno);
    std::this_thread::sleep_for(kSpell);
    const std::vector<BusyClients::Tally>& tallies = busy.Stop();
    long total = 0;
    for (const auto& t : tallies) total += t.done;
    ASSERT_GT(total, 0);
    // A tenth of an even share at least.
    const long least = total / kBusyClients / 10;
    long fewest = total;
    double worst = 0;
    for (const auto& t : tallies) {
        fewest = std::min(fewest, t.done);
        worst = std::max(worst, t.worst_ms);
    }
    printf(
        "%ld round trips in %lld ms, the fewest of one client %ld (%.3f of an even share), the "
        "longest %.1f ms\n",
        total, static_cast<long long>(kSpell.count()), fewest,
        fewest * kBusyClients / static_cast<double>(total), worst);
    for (size_t i = 0; i < tallies.size(); ++i) {
        const BusyClients::Tally& t = tallies[i];
        EXPECT_EQ(t.error, 0) << "client " << i << ": " << strerror(t.error);
        EXPECT_GE(t.done, least) << "client " << i << " completed " << t.done << " of " << total
                                 << " round trips";
        EXPECT_LE(t.worst_ms, kWorstRoundTrip.count())
            << "client " << i << " waited " << t.worst_ms << " ms";
    }
}

TEST_F(Fairness, TimerPulsesKeepArrivingBesideBusyClients) {
    BusyClients busy(kBusyClients);
    ASSERT_TRUE(busy.ok()) << strerror(errno);
    ASSERT_TRUE(WaitFor([&] { return busy.AllUnderWay(); }))
        << "the busy clients did not get going";
    ticks_query_t query{};
    query.type = kTicksQuery;
    query.from_ns = NowNs();
    std::this_thread::sleep_for(kSpell);
    query.to_ns = NowNs();
    for (const auto& t : busy.Stop()) EXPECT_EQ(t.error, 0) << strerror(t.error);
    const int coid = OpenName(kFairnessName);
    ASSERT_NE(coid, -1) << strerror(errno);
    const int arrived = ipc::MsgSend(coid, &query, sizeof query, nullptr, 0);
    ipc::name_close(coid);
    const double due = static_cast<double>(query.to_ns - query.from_ns) / (kTickMs * 1e6);
    printf("%d of %.0f timer pulses due arrived\n", arrived, due);
    EXPECT_GE(arrived, kTickShare * due) << arrived << " of " << due << " timer pulses due arrived";
}

TEST_F(Fairness, NewcomerGetsInBesideBusyClients) {
    BusyClients busy(kBusyClients);
    ASSERT_TRUE(busy.ok()) << strerror(errno);
    ASSERT_TRUE(WaitFor([&] { return busy.AllUnderWay(); }))
        << "the busy clients did not get going";
    std::vector<char> data(32 * 1024, 'n');  // more than the fast path takes: by socket
    ipc::SetSendTimeout(static_cast<int>(kNewcomerLimit.count()));
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        const int coid = ipc::name_open(kFairnessName, 0);
        const int opened = errno;
        ASSERT_NE(coid, -1) << "newcomer " << i << ": name_open: " << strerror(opened) << " after "
                            << MsSince(start) << " ms";
        const int sent = ipc::MsgSend(coid, data.data(), data.size(), nullptr, 0);
        const int error = errno;
        const double ms = MsSince(start);
        ipc::name_close(coid);
        ASSERT_EQ(sent, 0) << "newcomer " << i << ": MsgSend: " << strerror(error) << " after "
                           << ms << " ms";
        EXPECT_LE(ms, kNewcomerLimit.count()) << "newcomer " << i;
        printf("newcomer %d in after %.1f ms\n", i, ms);
        std::this_thread::sleep_for(Millis(100));
    }
    for (const auto& t : busy.Stop()) EXPECT_EQ(t.error, 0) << strerror(t.error);
}

}  // namespace
}  // namespace msgkit::test
