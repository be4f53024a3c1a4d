// Hundreds of clients at once, each on its own connection and sending as
// fast as it can: every reply carries the client's own number and sequence
// number back (InOut adds the server's step, Vectors reverses the data), so
// a lost, duplicated or misdelivered message shows.  The server's memory
// stays bounded and its descriptors return to where they were.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/ISample.h>

#include "stress.h"

namespace stress {
namespace {

constexpr int kStep = 100;  // what the sample server adds in InOut
constexpr int32_t kPerClient = 100000;

enum class Verdict { kOk, kLost, kDuplicated, kMisdelivered };

// A reply that carries (id, seq) where (client, seq_sent) was expected.
Verdict Judge(int client, int seq_sent, int id, int seq) {
    if (id == client && seq == seq_sent) return Verdict::kOk;
    if (id == client && seq < seq_sent) return Verdict::kDuplicated;
    return Verdict::kMisdelivered;
}

struct Tally {
    std::atomic<long> sent{0}, lost{0}, duplicated{0}, misdelivered{0};
    void Add(Verdict v) {
        ++sent;
        if (v == Verdict::kLost) ++lost;
        if (v == Verdict::kDuplicated) ++duplicated;
        if (v == Verdict::kMisdelivered) ++misdelivered;
    }
};

// One client: `count` exchanges, a fifth of them Vectors of up to 8 KiB.
// `opened` counts the clients whose open has returned: an open that
// succeeded was answered by the server, which holds the connection.
void Client(int id, int count, unsigned seed, const std::atomic<bool>* go, std::atomic<int>* opened,
            Tally* tally) {
    ipc::SetSendTimeout(30000);  // a hung server fails the test, not ctest
    ISample sample;
    const bool open = sample.Open() == 0;
    ++*opened;
    if (!open) {
        tally->lost += count;
        return;
    }
    while (!*go) std::this_thread::yield();
    std::mt19937 random(seed);
    std::vector<char> data, back;
    for (int seq = 0; seq < count; ++seq) {
        if (random() % 5 != 0) {
            int out = 0;
            const int value = id * kPerClient + seq;
            if (sample.InOut(value, &out) != 0) {
                tally->Add(Verdict::kLost);
                continue;
            }
            const int got = out - kStep;
            tally->Add(Judge(id, seq, got / kPerClient, got % kPerClient));
            continue;
        }
        const int length = static_cast<int>(8 + random() % 8192);
        data.resize(static_cast<size_t>(length));
        for (char& c : data) c = static_cast<char>(random());
        const int32_t stamp[2] = {id, seq};
        memcpy(data.data(), stamp, sizeof stamp);
        back.assign(data.size(), 0);
        int size = length;
        if (sample.Vectors(data.data(), length, back.data(), &size) != 0 || size != length) {
            tally->Add(Verdict::kLost);
            continue;
        }
        std::reverse(back.begin(), back.end());
        int32_t echoed[2];
        memcpy(echoed, back.data(), sizeof echoed);
        Verdict v = Judge(id, seq, echoed[0], echoed[1]);
        if (v == Verdict::kOk && back != data) v = Verdict::kMisdelivered;  // corrupted
        tally->Add(v);
    }
}

class Load : public StressTest {};

TEST_F(Load, HundredsOfClientsGetTheirOwnReplies) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Each client holds one descriptor here, one in the server; a soak run
    // adds messages rather than yet more threads.
    const int clients = std::min(
        {Count(300), 1000, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 100000)) / 2 - 64});
    const int per_client = std::min(Count(200), kPerClient - 1);
    Child server;
    ASSERT_TRUE(Start("sample", "sample", &server));
    const pid_t pid = server.pid();
    const int fds = QuietFds(pid);
    const std::string fd_list = FdList(pid);

    // Warm-up: the allocator and the platform's tables reach their size.
    {
        Tally warm;
        std::atomic<bool> go{true};
        std::atomic<int> opened{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 20; ++i) threads.emplace_back(Client, i, 50, i, &go, &opened, &warm);
        for (auto& t : threads) t.join();
        ASSERT_EQ(warm.lost + warm.duplicated + warm.misdelivered, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return OpenFds(pid) == fds; }))
        << "descriptors after the warm-up:\n"
        << FdList(pid) << "before:\n"
        << fd_list;
    const long rss = RssKb(pid);

    Tally tally;
    std::atomic<bool> go{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(Client, i, per_client, static_cast<unsigned>(Random()()), &go, &opened,
                             &tally);
    // Counted once every open has returned, not when the count first gets
    // there: while it accepts, the server also holds descriptors it closes
    // a moment later (the peer's pidfd it has already, those a hello
    // passes), which a count taken then includes.
    WaitUntil([&] { return opened == clients; });
    const int fds_peak = OpenFds(pid);
    const auto start = Clock::now();
    go = true;
    long peak = rss;
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak, RssKb(pid));
            std::this_thread::sleep_for(Millis(10));
        }
    });
    for (auto& t : threads) t.join();
    const double ms = MsSince(start);
    done = true;
    watch.join();
    const bool settled = WaitUntil([&] { return OpenFds(pid) == fds; });
    const long rss_after = RssKb(pid);

    Totals().messages += tally.sent;
    Totals().lost += tally.lost;
    Totals().duplicated += tally.duplicated;
    Totals().misdelivered += tally.misdelivered;
    Totals().AddServer({"sample under " + std::to_string(clients) + " clients", fds, OpenFds(pid),
                        rss, rss_after, peak});
    printf(
        "%d clients at once (%d descriptors in the server), %ld exchanges in %.0f ms: %ld lost, "
        "%ld duplicated, %ld misdelivered\n",
        clients, fds_peak, tally.sent.load(), ms, tally.lost.load(), tally.duplicated.load(),
        tally.misdelivered.load());

    EXPECT_EQ(tally.sent, static_cast<long>(clients) * per_client);
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.duplicated, 0);
    EXPECT_EQ(tally.misdelivered, 0);
    EXPECT_GE(fds_peak, fds + clients) << "the clients were not all connected at once";
    EXPECT_TRUE(settled) << "descriptors before " << fds << ", after " << OpenFds(pid);
    // Each connection's shared region costs the server two pages it maps
    // (a small request's and a small reply's) while the connection lives.
    const long region_kb = 2 * sysconf(_SC_PAGESIZE) / 1024;
    EXPECT_LE(peak - rss, RssSlackKb() + clients * region_kb)
        << "VmRSS " << rss << " kB before, " << peak << " at peak";
    EXPECT_TRUE(server.Running()) << server.Wait();
}

}  // namespace
}  // namespace stress
