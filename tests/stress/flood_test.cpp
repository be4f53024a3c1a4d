// Floods: a client that sends pulses faster than the server receives them,
// and clients that open connections and never send.  The server's memory and
// descriptors stay bounded, the other clients are still served, and the
// limits met on the way are measured and printed (see README.md).
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/ISample.h>
#include <msgkit/sample/sample_protocol.h>

#include "stress.h"

namespace stress {
namespace {

// A client that keeps a server busy with cheap requests while a flood goes
// on, and remembers whether one ever failed.
class Bystander {
public:
    Bystander(int coid, uint16_t type, size_t bytes)
        : thread_([this, coid, type, bytes] {
              ipc::SetSendTimeout(15000);
              while (!stop_) {
                  if (SendType(coid, type, bytes) != 0) {
                      failed_ = true;
                      return;
                  }
                  ++served_;
                  std::this_thread::sleep_for(Millis(1));
              }
          }) {}
    ~Bystander() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long served() const { return served_; }
    bool failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<long> served_{0};
    std::thread thread_;
};

// Raw connections to a name's socket that never say a word.
class Silent {
public:
    explicit Silent(std::string path) : path_(std::move(path)) {}
    ~Silent() { CloseAll(); }
    // Opens up to `count` more; returns how many connected.
    int Open(int count) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        int opened = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd == -1) break;
            // A full backlog (the server is behind) says EAGAIN: wait a bit.
            int r;
            for (int tries = 0;
                 (r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) == -1 &&
                 errno == EAGAIN && tries < 2000;
                 ++tries)
                std::this_thread::sleep_for(Millis(1));
            if (r == -1) {
                close(fd);
                break;
            }
            fds_.push_back(fd);
            ++opened;
        }
        return opened;
    }
    // Connections the server has closed on its side.
    int Dropped() const {
        int dropped = 0;
        for (int fd : fds_) {
            char byte;
            if (recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++dropped;
        }
        return dropped;
    }
    void CloseAll() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

private:
    std::string path_;
    std::vector<int> fds_;
};

int DescriptorBudget() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 256;
}

// Pulses one connection as fast as it can; the sample server prints each
// one it receives (-f), and its total at the stop, so every queued pulse is
// accounted for, in order.
class Flood : public StressTest {};

TEST_F(Flood, PulsesFasterThanTheServerTakesAreBoundedAndNoneQueuedIsLost) {
    Child server;
    ASSERT_TRUE(Start("sample", "sample", &server, {"-f"}));
    const pid_t pid = server.pid();
    const int coid = OpenName("sample");
    const int bystander_coid = OpenName("sample");
    ASSERT_NE(coid, -1);
    ASSERT_NE(bystander_coid, -1);
    const long rss = RssKb(pid);
    const int fds = QuietFds(pid);
    long peak = rss;

    Bystander bystander(bystander_coid, MSG_IN_OUT, 8);
    const int tries = Count(50000);
    std::vector<int> queued;
    long refused = 0;
    long first_refusal = -1;
    for (int value = 0; value < tries; ++value) {
        if (ipc::MsgSendPulse(coid, -1, PULSE_PULSE, value) == 0) {
            queued.push_back(value);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN) << "pulse " << value;
        if (first_refusal == -1) first_refusal = static_cast<long>(queued.size());
        ++refused;
        if (refused % 256 == 0) peak = std::max(peak, RssKb(pid));
    }
    peak = std::max(peak, RssKb(pid));
    bystander.Stop();
    EXPECT_FALSE(bystander.failed()) << "the other client's send failed";

    // Pulses of one connection keep their order, but not against another
    // connection's stop message: let the server take them all first.
    const auto received_count = [&] {
        const std::string out = server.Out();
        long n = 0;
        for (size_t at = out.find("Pulse "); at != std::string::npos;
             at = out.find("Pulse ", at + 1))
            ++n;
        return n;
    };
    WaitUntil([&] { return received_count() >= static_cast<long>(queued.size()); });
    ISample stop;
    ASSERT_EQ(stop.Open(), 0);
    EXPECT_EQ(stop.Complete(), 0);
    const Outcome end = server.Wait();
    ASSERT_TRUE(end.Exited(0)) << end.err;
    std::vector<int> received;
    long total = -1;
    std::istringstream lines(end.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 6, "Pulse ") == 0) received.push_back(atoi(line.c_str() + 6));
        const size_t at = line.find(", pulses ");
        if (at != std::string::npos) total = atol(line.c_str() + at + 9);
    }
    const long lost = static_cast<long>(queued.size()) - static_cast<long>(received.size());
    Totals().pulses += tries;
    Totals().lost += std::max(0L, lost);
    if (received != queued && lost <= 0) ++Totals().duplicated;
    Totals().AddServer({"sample in a pulse flood", fds, fds, rss, peak, peak});
    Totals().AddLimit("pulse flood: " + std::to_string(first_refusal) +
                      " pulses queued on one connection before the first EAGAIN; " +
                      std::to_string(queued.size()) + " of " + std::to_string(tries) +
                      " queued in all");
    printf(
        "%d pulses tried: %zu queued (%ld before the first EAGAIN), %ld refused with EAGAIN, "
        "%zu received; the other client was served %ld times\n",
        tries, queued.size(), first_refusal, refused, received.size(), bystander.served());

    EXPECT_EQ(received, queued) << "the server received other pulses than were queued";
    EXPECT_EQ(total, static_cast<long>(queued.size()));
    EXPECT_LE(peak - rss, RssSlackKb());
}

struct SilentCase {
    const char* what;
    int server_fd_limit;  // 0: the server keeps the test's limit
    int connections;      // silent connections tried (before scaling by the budget)
    int max_connections;  // the server's MSGKIT_MAX_CONNECTIONS (0: its default)
};

constexpr int kSmallCap = 4096;

class SilentFlood : public StressTest, public ::testing::WithParamInterface<SilentCase> {};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.what; }

// Connections that never say hello: each costs the server one descriptor
// until the per-channel cap or its descriptor limit; beyond that new
// clients are refused, while connected clients are still served and the
// server recovers as soon as the silent ones go.
TEST_P(SilentFlood, ConnectedClientsStillServedAndTheServerRecovers) {
    const SilentCase& c = GetParam();
    const int wanted = c.connections;
    const int connections = std::min(wanted, DescriptorBudget());
    if (connections < wanted / 2)
        GTEST_SKIP() << "only " << DescriptorBudget() << " descriptors here, " << wanted
                     << " needed";
    Child server;
    if (c.max_connections != 0)
        setenv("MSGKIT_MAX_CONNECTIONS", std::to_string(c.max_connections).c_str(), 1);
    const bool started = Start("sample", "sample", &server);
    unsetenv("MSGKIT_MAX_CONNECTIONS");
    ASSERT_TRUE(started);
    const pid_t pid = server.pid();
    if (c.server_fd_limit != 0) {
        const rlimit limit{static_cast<rlim_t>(c.server_fd_limit),
                           static_cast<rlim_t>(c.server_fd_limit)};
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
    }
    const int coid = OpenName("sample");
    ASSERT_NE(coid, -1);
    const int fds = QuietFds(pid);
    const long rss = RssKb(pid);
    const long cpu = CpuMs(pid);

    Bystander bystander(coid, MSG_IN_OUT, 8);
    Silent silent(name_dir() + "/sample");
    const int sockets = SocketFds(pid);
    const int opened = silent.Open(connections);
    // Let the server take in what it will: it takes every connection off
    // its backlog, and holds it (a socket more) or lets it go (dropped).
    WaitUntil([&] { return SocketFds(pid) - sockets + silent.Dropped() >= opened; });
    const int held = OpenFds(pid);
    const long rss_flooded = RssKb(pid);
    const int dropped = silent.Dropped();
    const int newcomer = ipc::name_open("sample", 0);
    const int newcomer_errno = errno;
    if (newcomer != -1) {
        EXPECT_EQ(SendType(newcomer, MSG_IN_OUT, 8), 0);
        ipc::name_close(newcomer);
    }
    std::this_thread::sleep_for(Millis(300));  // the server idles with the flood held
    const long cpu_held = CpuMs(pid) - cpu;
    silent.CloseAll();
    const bool settled = WaitUntil([&] { return OpenFds(pid) == fds; });
    const int fds_after = OpenFds(pid);
    bystander.Stop();
    const int after = OpenName("sample");
    const int served_after = after == -1 ? -1 : SendType(after, MSG_IN_OUT, 8);

    Totals().messages += bystander.served();
    Totals().AddServer(
        {std::string("sample, ") + c.what, fds, fds_after, rss, RssKb(pid), rss_flooded});
    std::ostringstream limit;
    limit << c.what << ": " << opened << " silent connections made, the server held " << held - fds
          << " more descriptors and dropped " << dropped << "; a new client "
          << (newcomer != -1 ? "was served"
                             : std::string("was refused (") + strerror(newcomer_errno) + ")")
          << "; " << cpu_held << " ms of server CPU in the flood";
    Totals().AddLimit(limit.str());
    printf("%s\n", limit.str().c_str());

    EXPECT_FALSE(bystander.failed()) << "a connected client was not served during the flood";
    EXPECT_TRUE(settled) << "descriptors before " << fds << ", after " << fds_after;
    EXPECT_EQ(served_after, 0) << "no new client served after the flood";
    EXPECT_LE(rss_flooded - rss, RssSlackKb());
    EXPECT_TRUE(server.Running()) << server.Wait();
    ipc::name_close(after);
    ipc::name_close(coid);
}

const SilentCase kSilentCases[] = {
    {"a thousand silent connections", 0, 1000, 0},
    {"past the per-channel cap", 0, kSmallCap + 200, kSmallCap},
    {"past the server's descriptor limit of 256", 256, 600, 0},
};

INSTANTIATE_TEST_SUITE_P(Floods, SilentFlood, ::testing::ValuesIn(kSilentCases),
                         [](const ::testing::TestParamInfo<SilentCase>& info) {
                             return std::string(info.index == 0   ? "below_limits"
                                                : info.index == 1 ? "channel_cap"
                                                                  : "descriptor_limit");
                         });

}  // namespace
}  // namespace stress
