// Clients SIGKILLed at random moments (before they send, blocked in a send,
// while the server reads their data, while a delayed reply is pending): the
// server keeps serving another client throughout, and ends with the
// descriptors and about the memory it had before.  The book-keeping server
// also checks one disconnect pulse per dead client and that its scoid was
// released.
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/sample_protocol.h>

#include "count_protocol.h"
#include "stress.h"

namespace stress {
namespace {

constexpr int kPeersPerWave = 8;
constexpr int kLatestKillMs = 40;
const std::string kBulk = std::to_string(4 * 1024 * 1024);

struct Target {
    const char* exe;
    const char* name;
    uint16_t request;  // what the surviving client repeats; answered with 0
    size_t bytes;
    std::vector<std::vector<std::string>> peers;  // stress-peer command lines
};

const Target kTargets[] = {
    {"server",
     "server",
     MSG_IO_CONNECT,
     2,
     {{"idle", "server"},
      {"send", "server", "0x100", "2"},
      {"send", "server", "0x201", "20"},
      {"send", "server", "0x100", kBulk}}},
    {"program",
     "program",
     0x300,
     2,
     {{"idle", "program"}, {"send", "program", "0x300", "2"}, {"send", "program", "0x300", kBulk}}},
    {"sample",
     "sample",
     MSG_IN_OUT,
     8,
     {{"idle", "sample"}, {"delayed"}, {"delayed"}, {"vectors", kBulk}, {"vectors", "65536"}}},
    {"stress-count-server",
     kCountName,
     MSG_IO_CONNECT,
     2,
     {{"idle", kCountName},
      {"send", kCountName, "0x3f1", "2"},
      {"send", kCountName, "0x100", kBulk}}},
};

// Another client, sending as fast as it can until told to stop.
class Survivor {
public:
    Survivor(int coid, uint16_t type, size_t bytes)
        : thread_([this, coid, type, bytes] {
              ipc::SetSendTimeout(15000);  // a hung server fails the test, not ctest
              while (!stop_) {
                  ++sent_;
                  if (SendType(coid, type, bytes) != 0) {
                      failed_ = true;
                      return;
                  }
              }
          }) {}
    ~Survivor() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long sent() const { return sent_; }
    bool failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.exe; }

std::string TargetName(const ::testing::TestParamInfo<Target>& info) {
    std::string name = info.param.exe;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class ClientDeath : public StressTest, public ::testing::WithParamInterface<Target> {
protected:
    // Starts a wave of peers and SIGKILLs each at a random moment; returns
    // how many went away.
    int Wave(const Target& target) {
        std::vector<Child> peers;
        std::vector<int> at;
        std::vector<Clock::time_point> spawned;
        for (int i = 0; i < kPeersPerWave; ++i) {
            const auto& args = target.peers[static_cast<size_t>(
                RandomInt(0, static_cast<int>(target.peers.size()) - 1))];
            peers.push_back(Spawn("stress-peer", args));
            spawned.push_back(Clock::now());
            at.push_back(RandomInt(0, kLatestKillMs));
        }
        std::vector<size_t> order(peers.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
        std::vector<double> lived(peers.size());  // ms from its start to its kill
        const auto start = Clock::now();
        for (size_t i : order) {
            std::this_thread::sleep_until(start + Millis(at[i]));
            lived[i] = MsSince(spawned[i]);
            peers[i].Signal(SIGKILL);
        }
        int gone = 0;
        for (size_t i = 0; i < peers.size(); ++i) {
            const Outcome end = peers[i].Wait();
            // On a loaded machine the kill can come late, after the peer
            // sat unscheduled in the middle of a transfer for longer than
            // the server waits for a peer that does not keep up: then the
            // server cut it, and it ended when its send failed.  It went
            // away all the same.  Any earlier end is a fault.
            const bool cut = end.exited && end.status == 0 && lived[i] >= ipc::kPeerStallTimeoutMs;
            if (end.signal == SIGKILL || cut)
                ++gone;
            else
                ADD_FAILURE() << "a peer ended before its kill, which came " << lived[i]
                              << " ms after its start: " << end;
        }
        return gone;
    }
};

TEST_P(ClientDeath, ServerServesOthersAndReleasesEverything) {
    const Target& target = GetParam();
    Child server;
    ASSERT_TRUE(Start(target.exe, target.name, &server));
    const int coid = OpenName(target.name);
    ASSERT_NE(coid, -1);
    const pid_t pid = server.pid();
    const int fds = QuietFds(pid);
    const std::string fd_list = FdList(pid);
    Survivor survivor(coid, target.request, target.bytes);

    // The warm-up lets the allocator and the platform's tables reach their
    // working size before memory counts.
    int deaths = Wave(target);
    ASSERT_TRUE(WaitUntil([&] { return OpenFds(pid) == fds; }))
        << "descriptors after the warm-up:\n"
        << FdList(pid) << "before:\n"
        << fd_list;
    const long rss = RssKb(pid);
    long peak = rss;

    const int waves = Count(25);
    for (int i = 0; i < waves && !survivor.failed(); ++i) {
        deaths += Wave(target);
        peak = std::max(peak, RssKb(pid));
    }
    const bool settled = WaitUntil([&] { return OpenFds(pid) == fds; });
    const int fds_after = OpenFds(pid);
    const long rss_after = RssKb(pid);
    survivor.Stop();
    Totals().client_deaths += deaths;
    Totals().messages += survivor.sent();
    if (survivor.failed()) ++Totals().lost;
    Totals().AddServer(
        {std::string(target.exe) + " after " + std::to_string(deaths) + " client deaths", fds,
         fds_after, rss, rss_after, peak});

    EXPECT_FALSE(survivor.failed())
        << "the surviving client's send failed after " << survivor.sent() << " sends";
    EXPECT_TRUE(settled) << "descriptors before " << fds << ", after " << fds_after;
    EXPECT_LE(rss_after - rss, RssSlackKb())
        << "VmRSS grew from " << rss << " to " << rss_after << " kB";

    if (std::string(target.name) == kCountName) {
        // Every client but this process is gone: each had one pulse.
        count_reply_t count{};
        const msg_header_t query{MSG_COUNT_QUERY};
        const bool all = WaitUntil([&] {
            ipc::MsgSend(coid, &query, sizeof query, &count, sizeof count);
            return count.pulses - count.unseen == count.seen - 1;
        });
        EXPECT_TRUE(all) << "clients seen " << count.seen << ", disconnect pulses " << count.pulses
                         << " (" << count.unseen << " of clients never seen)";
        EXPECT_LE(count.pulses, deaths);
        EXPECT_EQ(count.duplicates, 0);
        EXPECT_EQ(count.unreleased, 0);
        EXPECT_EQ(count.held, 0);
        printf("%s: %d deaths, %d clients seen, %d disconnect pulses\n", target.exe, deaths,
               count.seen, count.pulses);
    }
    EXPECT_TRUE(server.Running()) << server.Wait();
    if (!server.Running()) ++Totals().crashed;
    ipc::name_close(coid);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientDeath, ::testing::ValuesIn(kTargets), TargetName);

}  // namespace
}  // namespace stress
