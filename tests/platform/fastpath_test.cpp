// The shared-memory fast path: no lost wake-up under random timing, the
// same answers as the socket path, and no harm from clients that break it.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "region.h"
#include "wire.h"

namespace msgkit::test {
namespace {

using ipc::wire::Header;

class FastPath : public ProcessTest {
protected:
    // Clients with random pauses of their own against `server`: every echo
    // right, and none waits 5 s (a lost wake-up).
    void ExpectNoWakeUpLost(Peer& server, int round_trips);

    void TearDown() override {
        unsetenv("MSGKIT_FAST_PATH");
        ProcessTest::TearDown();
    }
};

#ifdef MSGKIT_SANITIZED
constexpr int kRoundTrips = 100000;
#else
constexpr int kRoundTrips = 1000000;
#endif
// On a loaded machine a round trip waits for the scheduler, and the count
// alone would outlast the test's timeout: the clients stop at the count or
// after this long, whichever comes first.  A lost wake-up shows either way,
// as a send that waits 5 s.
constexpr auto kRoundTripBudget = std::chrono::seconds(20);

void BusyFor(std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Echoes every message, sometimes after a pause (busy or asleep) long
// enough for the client to give up spinning and sleep.
int PausingEchoServer() {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "svc", 0);
    if (attach == nullptr) return 10;
    std::mt19937 random(7);
    alignas(8) char buf[256];
    for (;;) {
        ipc::_msg_info info;
        Request rq;
        const int rcvid = NextRequest(attach->chid, buf, sizeof buf, &info, &rq);
        if (rq.op == kQuit) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            ipc::name_detach(attach, 0);
            return 0;
        }
        const unsigned dice = random() % 4096;
        if (dice < 64)
            BusyFor(std::chrono::microseconds(random() % 80));
        else if (dice < 68)
            usleep(random() % 300);
        ipc::MsgReply(rcvid, rq.value, buf + sizeof rq,
                      static_cast<size_t>(info.msglen) - sizeof rq);
    }
}

// As PausingEchoServer, in an event loop of its own: it waits on the
// channel's descriptor, takes one message per readiness with
// MsgTryReceive (so it is back in its loop between any two), and pauses at
// random between them, so that clients post while it spins, while it is
// in its loop, and while it is asleep there.
int LoopingEchoServer() {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "svc", 0);
    if (attach == nullptr) return 10;
    const int fd = ipc::ChannelFd(attach->chid);
    if (fd == -1) return 11;
    std::mt19937 random(11);
    alignas(8) char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A lost wake-up leaves the loop here: it ends the server, and the
        // clients' sends fail.
        if (poll(&p, 1, 8000) != 1) return 12;
        ipc::_msg_info info;
        const int rcvid = ipc::MsgTryReceive(attach->chid, buf, sizeof buf, &info);
        if (rcvid == -1) {
            if (errno == EAGAIN) continue;
            return 13;
        }
        if (rcvid == 0) {
            ipc::_pulse pulse;
            memcpy(&pulse, buf, sizeof pulse);
            if (pulse.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(pulse.scoid);
            continue;
        }
        Request rq{};
        memcpy(&rq, buf, std::min(sizeof rq, static_cast<size_t>(info.msglen)));
        uint16_t type;
        memcpy(&type, buf, sizeof type);
        if (type == ipc::_IO_CONNECT || type == ipc::_IO_CLOSE) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            continue;
        }
        if (rq.op == kQuit) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            ipc::name_detach(attach, 0);
            return 0;
        }
        const unsigned dice = random() % 4096;
        if (dice < 64)
            BusyFor(std::chrono::microseconds(random() % 80));
        else if (dice < 68)
            usleep(random() % 300);
        ipc::MsgReply(rcvid, rq.value, buf + sizeof rq,
                      static_cast<size_t>(info.msglen) - sizeof rq);
    }
}

void FastPath::ExpectNoWakeUpLost(Peer& server, int round_trips) {
    ipc::name_close(OpenName("svc"));
    constexpr int kClients = 4;
    std::atomic<int> wrong{0}, timed_out{0}, done{0};
    const auto until = std::chrono::steady_clock::now() + kRoundTripBudget;
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            const int coid = ipc::name_open("svc", 0);
            if (coid == -1) {
                ++wrong;
                return;
            }
            // The watchdog: a wake-up lost on either side ends the send.
            ipc::SetSendTimeout(5000);
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < round_trips / kClients && wrong == 0 && timed_out == 0; ++i) {
                if (i % 1024 == 0 && std::chrono::steady_clock::now() > until) break;
                ++done;
                const unsigned dice = random() % 4096;
                if (dice < 64)
                    BusyFor(std::chrono::microseconds(random() % 80));
                else if (dice < 68)
                    usleep(random() % 300);
                struct {
                    Request rq;
                    int32_t n;
                } msg{{kEcho, i}, t * 10000000 + i};
                int32_t echoed = -1;
                const int status = ipc::MsgSend(coid, &msg, sizeof msg, &echoed, sizeof echoed);
                if (status == -1 && errno == ETIMEDOUT)
                    ++timed_out;
                else if (status != i || echoed != msg.n)
                    ++wrong;
            }
            ipc::name_close(coid);
        });
    for (auto& c : clients) c.join();
    RecordProperty("round_trips", done.load());
    EXPECT_EQ(timed_out.load(), 0) << "a round trip waited 5 s: a wake-up was lost";
    EXPECT_EQ(wrong.load(), 0);
    Quit(server, OpenName("svc"));
}

TEST_F(FastPath, NoWakeUpIsLostUnderRandomTiming) {
    Peer server(PausingEchoServer);
    ExpectNoWakeUpLost(server, kRoundTrips);
}

TEST_F(FastPath, NoWakeUpIsLostWithAServerThatReturnsToItsLoop) {
    Peer server(LoopingEchoServer);
    ExpectNoWakeUpLost(server, kRoundTrips / 2);
}

TEST_F(FastPath, ARequestPostedAsTheServerStopsWatchingIsServed) {
    // Between two requests each client waits a little, about as long as the
    // server spins before it stops watching the regions and sleeps: many
    // requests are posted just as it stops.  One that is neither seen by
    // the server's last look nor rung for waits forever; the send's timeout
    // ends it.
    Peer server([] { return RunTestServer("svc"); });
    ipc::name_close(OpenName("svc"));
    constexpr int kClients = 2;
    constexpr int kExchanges = kRoundTrips / 20;
    std::atomic<int> wrong{0}, timed_out{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            ipc::SetSendTimeout(3000);
            const int coid = ipc::name_open("svc", 0);
            if (coid == -1) {
                ++wrong;
                return;
            }
            std::mt19937 random(static_cast<unsigned>(100 + t));
            for (int i = 0; i < kExchanges / kClients && wrong == 0 && timed_out == 0; ++i) {
                BusyFor(std::chrono::microseconds(random() % 60));
                const Request rq{kEcho, i};
                const int status = ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0);
                if (status == -1 && errno == ETIMEDOUT)
                    ++timed_out;
                else if (status != i)
                    ++wrong;
            }
            ipc::name_close(coid);
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(timed_out.load(), 0)
        << "a request waited 3 s: the server stopped watching and missed it";
    EXPECT_EQ(wrong.load(), 0);
    Quit(server, OpenName("svc"));
}

// Everything a client learns from one exchange, to compare the two paths.
struct Answer {
    int status;
    int err;
    std::vector<char> reply;
    bool operator==(const Answer& o) const {
        return status == o.status && err == o.err && reply == o.reply;
    }
};

std::vector<Answer> Exchanges() {
    const int coid = ipc::name_open("svc", 0);
    std::vector<Answer> answers;
    if (coid == -1) return answers;
    const auto ask = [&](Op op, int32_t value, size_t extra, size_t cap) {
        std::vector<char> msg(sizeof(Request) + extra);
        const Request rq{op, value};
        memcpy(msg.data(), &rq, sizeof rq);
        for (size_t i = 0; i < extra; ++i) msg[sizeof rq + i] = static_cast<char>(i * 7);
        std::vector<char> reply(cap, '.');
        errno = 0;
        const int status = ipc::MsgSend(coid, msg.data(), msg.size(), reply.data(), reply.size());
        answers.push_back({status, status == -1 ? errno : 0, reply});
    };
    for (size_t extra : {size_t{0}, size_t{1}, size_t{100}, ipc::region::kDataMax - sizeof(Request),
                         ipc::region::kDataMax, size_t{100000}})
        for (size_t cap : {size_t{0}, size_t{3}, size_t{64}, ipc::region::kDataMax + 10})
            ask(kEcho, 5, extra, cap);
    for (int32_t n : {0, 1, 16384, 16385, 70000}) ask(kReplyBytes, n, 0, 20000);
    for (int32_t at : {0, 2, 60}) ask(kWriteThenReply, at, 0, 64);
    for (int32_t e : {0, EPERM, ENOSYS}) ask(kError, e, 0, 16);
    for (int32_t at : {0, 8, 1000, 99999}) ask(kReadAt, at, 100000, 8);
    ask(kReadWhole, 0, 30000, 8);
    ask(kReadAll, 0, 12000, 8);
    ipc::name_close(coid);
    return answers;
}

TEST_F(FastPath, AnswersAreTheSameWithAndWithoutIt) {
    Peer server([] { return RunTestServer("svc"); });
    ipc::name_close(OpenName("svc"));
    const std::vector<Answer> fast = Exchanges();
    setenv("MSGKIT_FAST_PATH", "0", 1);
    const std::vector<Answer> socket = Exchanges();
    ASSERT_EQ(fast.size(), socket.size());
    ASSERT_FALSE(fast.empty());
    for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].status, socket[i].status) << "exchange " << i;
        EXPECT_EQ(fast[i].err, socket[i].err) << "exchange " << i;
        EXPECT_TRUE(fast[i].reply == socket[i].reply) << "reply bytes of exchange " << i;
    }
    unsetenv("MSGKIT_FAST_PATH");
    Quit(server, OpenName("svc"));
}

// Serves "svc" one request at a time: tells `took` when it has one, and
// answers it once it hears `go`, with its place in the order of service.
int ServerInLockstep(Handshake& took, Handshake& go) {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "svc", 0);
    if (attach == nullptr) return 10;
    alignas(8) char buf[256];
    ipc::_msg_info info;
    for (int served = 0;; ++served) {
        Request rq{};
        const int rcvid = NextRequest(attach->chid, buf, sizeof buf, &info, &rq);
        took.Tell();
        if (!go.Heard()) return 11;
        ipc::MsgReply(rcvid, served, nullptr, 0);
    }
}

TEST_F(FastPath, HotRegionsTakeTurns) {
    // Every watched region but the one just answered holds a request each
    // time the server looks: it goes on from the region after the one it
    // served last, so no region is served twice while another waits.
    Handshake took;
    Handshake go;
    Peer server([&] { return ServerInLockstep(took, go); });
    ipc::name_close(OpenName("svc"));
    constexpr int kClients = 3;
    constexpr int kWarmUp = 3 * kClients;  // until every region is watched
    constexpr int kServed = kWarmUp + 4 * kClients;
    std::vector<std::unique_ptr<RawRegionClient>> clients;
    std::vector<uint32_t> seq(kClients, 1);
    const Request rq{kEcho, 0};
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawRegionClient>(name_dir() + "/svc"));
        ASSERT_TRUE(clients.back()->HelloWithRegion());
        ASSERT_TRUE(clients.back()->PostUnlessWatched(seq[i], &rq, sizeof rq, 0));
    }
    std::string order;  // the clients in the order they were served
    int last = -1;      // answered, and not posted again yet
    for (int n = 0; n < kServed; ++n) {
        ASSERT_TRUE(took.Heard()) << "the server took nothing after " << order;
        if (last != -1) {
            ASSERT_TRUE(clients[last]->PostUnlessWatched(++seq[last], &rq, sizeof rq, 0));
        }
        go.Tell();
        int status = -1;
        ASSERT_TRUE(WaitFor([&] {
            for (last = 0; last < kClients; ++last)
                if (clients[last]->Answered(seq[last], &status)) return true;
            return false;
        })) << "no answer after "
            << order;
        EXPECT_EQ(status, n);
        order += static_cast<char>('A' + last);
    }
    for (size_t at = kWarmUp; at + kClients <= order.size(); ++at) {
        const std::set<char> turn(order.begin() + static_cast<long>(at),
                                  order.begin() + static_cast<long>(at + kClients));
        EXPECT_EQ(turn.size(), static_cast<size_t>(kClients))
            << "served in the order " << order << " (from " << at << ")";
    }
    server.Kill();
}

TEST_F(FastPath, AStoppedClientGetsItsReplyWhenItGoesOn) {
    Peer server([] { return RunTestServer("svc"); });
    ipc::name_close(OpenName("svc"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Peer client([&] {
        const int coid = ipc::name_open("svc", 0);
        const char one = 1;
        (void)!write(ready[1], &one, 1);
        const Request held{kNoReply, 0};
        return coid != -1 && ipc::MsgSend(coid, &held, sizeof held, nullptr, 0) == 1 ? 0 : 1;
    });
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const int coid = OpenName("svc");
    const Request holding{kHolding, 0};
    ASSERT_TRUE(WaitFor([&] {
        return ipc::MsgSend(coid, &holding, sizeof holding, nullptr, 0) == 1;
    })) << "the server never held the client's message";
    ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);  // it spins or sleeps for its reply
    const Request release{kEcho, 0};
    EXPECT_EQ(ipc::MsgSend(coid, &release, sizeof release, nullptr, 0), 0);  // answers the held one
    ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
    EXPECT_EQ(client.Wait(), 0);
    // A client that forks: the child has none of its parent's connections,
    // and the parent's goes on working.
    Peer child([coid] {
        const Request rq{kEcho, 4};
        return ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0) == -1 && errno == EBADF ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(), 0);
    const Request again{kEcho, 9};
    EXPECT_EQ(ipc::MsgSend(coid, &again, sizeof again, nullptr, 0), 9);
    Quit(server, coid);
    close(ready[0]);
    close(ready[1]);
}

// Three threads receive on one channel and answer with their number after a
// short pause; a kQuit from the test ends them all.
int ThreeReceiverServer() {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "svc", 0);
    if (attach == nullptr) return 10;
    std::atomic<bool> quit{false};
    std::vector<std::thread> receivers;
    for (int32_t index = 0; index < 3; ++index)
        receivers.emplace_back([attach, index, &quit] {
            alignas(8) char buf[256];
            while (!quit) {
                ipc::_msg_info info;
                Request rq;
                const int rcvid = NextRequest(attach->chid, buf, sizeof buf, &info, &rq);
                if (rq.op == kQuit) {
                    quit = true;
                    ipc::MsgReply(rcvid, 0, nullptr, 0);
                    continue;
                }
                // Long enough that a single receiver would keep the others' clients waiting.
                usleep(200);
                ipc::MsgReply(rcvid, index, nullptr, 0);
            }
        });
    // Once one has taken the quit, the others still waiting are woken by
    // quits of their own (one too many times out).
    const int self = ipc::ConnectAttach(0, 0, attach->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    while (!quit) usleep(1000);
    ipc::SetSendTimeout(100);
    for (size_t i = 0; i < receivers.size(); ++i) {
        const Request wake{kQuit, 0};
        ipc::MsgSend(self, &wake, sizeof wake, nullptr, 0);
    }
    for (auto& r : receivers) r.join();
    return 0;
}

TEST_F(FastPath, SeveralReceivingThreadsShareOneChannel) {
    Peer server(ThreeReceiverServer);
    ipc::name_close(OpenName("svc"));
    constexpr int kClients = 6, kCalls = 200;
    std::atomic<int> failed{0};
    std::atomic<int> served_by[3] = {{0}, {0}, {0}};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&] {
            const int coid = ipc::name_open("svc", 0);
            const SendBound bound(coid, "the calls of a client of three receivers");
            for (int i = 0; i < kCalls; ++i) {
                const Request rq{kEcho, i};
                const int by = ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0);
                if (by < 0 || by > 2)
                    ++failed;
                else
                    ++served_by[by];
            }
            ipc::name_close(coid);
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(failed.load(), 0);
    for (int r = 0; r < 3; ++r)
        EXPECT_GT(served_by[r].load(), 0) << "receiver " << r << " served nothing";
    Quit(server, OpenName("svc"));
}

// Letting an idle region go, step by step in one process: a request the
// client posts while the server still watches (so it does not ring) and
// that lands just as the server stops watching is seen by the look after
// the unwatch, and keeps the region watched; a region with nothing posted
// is let go, and the client's next post says to ring.
TEST(RegionWatch, ARequestPostedBeforeTheUnwatchKeepsTheRegionWatched) {
    struct Case {
        const char* what;
        bool posted;  // a request lands before the server lets go
    };
    const Case cases[] = {{"idle: let go", false}, {"a request came unrung: kept", true}};
    for (const Case& c : cases) {
        ipc::region::Requester client;
        const int fd = client.Create();
        ASSERT_NE(fd, -1) << strerror(errno);
        ipc::region::Responder server;
        ASSERT_EQ(server.Attach(fd), 0) << strerror(errno);
        close(fd);
        server.Watch();
        const char byte = 'x';
        const iovec part{const_cast<char*>(&byte), 1};
        if (c.posted) {
            EXPECT_FALSE(client.Post(&part, 1, 1, 0, 0, 0)) << c.what << ": rang a watching server";
        }
        EXPECT_EQ(server.UnwatchIfIdle(), !c.posted) << c.what;
        EXPECT_EQ(server.Posted(), c.posted) << c.what;
        // Still watched after a request came: the client need not ring.
        if (!c.posted) {
            EXPECT_TRUE(client.Post(&part, 1, 1, 0, 0, 0)) << c.what << ": not rung once let go";
        }
    }
}

// When a side waits actively for what comes (spinning, yielding) and when
// it sleeps at once: after what it waited before.
TEST(ExpectedWait, ActiveOnlyWhileRecentWaitsWereShort) {
    constexpr uint64_t kCeiling = 40000, kSlack = 2000;
    struct Case {
        const char* what;
        std::vector<uint64_t> waits;  // ns, in order
        bool active;
    };
    const std::vector<uint64_t> spaced(8, 100000);  // a request every 100 us
    std::vector<uint64_t> spaced_then_busy = spaced;
    spaced_then_busy.insert(spaced_then_busy.end(), 8, 1000);
    const std::vector<Case> cases = {
        {"nothing seen yet", {}, true},
        {"back to back", std::vector<uint64_t>(8, 1000), true},
        {"spaced traffic", spaced, false},
        {"spaced, then back to back again", spaced_then_busy, true},
        {"one long pause among short waits", {1000, 1000, 1000, 1000, 10000000}, true},
        {"waits just past the ceiling", std::vector<uint64_t>(16, 50000), false},
    };
    for (const Case& c : cases) {
        ipc::region::Expected e(kCeiling);
        for (uint64_t w : c.waits) e.Learn(w);
        const uint64_t worth = e.Worth(kSlack);
        EXPECT_EQ(worth > 0, c.active) << c.what << ": expected " << e.ns() << " ns";
        EXPECT_LE(worth, kCeiling) << c.what;
        if (worth > 0) {
            EXPECT_GE(worth, std::min(kCeiling, 2 * e.ns())) << c.what;
        }
    }
}

TEST_F(FastPath, ClientsThatBreakTheirRegionHarmOnlyThemselves) {
    Peer server([] { return RunTestServer("svc"); });
    const int good = OpenName("svc");
    ASSERT_NE(good, -1);
    const std::string path = name_dir() + "/svc";
    const size_t size = ipc::region::FileSize();

    // Regions the server must not map: unsealed, too small, too large, not
    // a memory file at all.
    const struct {
        const char* what;
        int seals;
        size_t size;
    } refused[] = {
        {"unsealed", 0, size},
        {"growable", F_SEAL_SHRINK | F_SEAL_SEAL, size},
        {"too small", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, size / 2},
        {"too large", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, size * 2},
    };
    for (const auto& c : refused) {
        const int memfd = memfd_create("bad", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_EQ(ftruncate(memfd, static_cast<off_t>(c.size)), 0);
        if (c.seals) {
            ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, c.seals), 0);
        }
        RawRegionClient raw(path);
        ASSERT_TRUE(raw.Hello(memfd)) << c.what;
        close(memfd);
        EXPECT_TRUE(raw.Dropped()) << "a region " << c.what << " was taken";
    }
    {
        RawRegionClient raw(path);
        ASSERT_TRUE(raw.Hello(open("/dev/zero", O_RDWR | O_CLOEXEC))) << "not a memory file";
        EXPECT_TRUE(raw.Dropped()) << "/dev/zero taken as a region";
    }

    // A good region, then lies in it: a head that does not match its
    // counter, a length past the region, a counter that jumps.
    const struct {
        const char* what;
        uint32_t seq;
        ipc::region::RequestHead head;
    } lies[] = {
        {"a head of another request", 1, {2, 8, 0, 0}},
        {"a length past the region",
         1,
         {1, static_cast<uint32_t>(ipc::region::kDataMax + 1), 0, 0}},
        {"a length near 4 GiB", 7, {7, 0xfffffff0u, 0, 0}},
    };
    for (const auto& lie : lies) {
        RawRegionClient raw(path);
        ipc::region::Layout* r = nullptr;
        const int memfd = ipc::region::Create(&r);
        ASSERT_NE(memfd, -1);
        raw.region_ = r;
        ASSERT_TRUE(raw.Hello(memfd));
        close(memfd);
        r->req = lie.head;
        r->client.req_seq.store(lie.seq);
        ASSERT_TRUE(raw.Ring());
        EXPECT_TRUE(raw.Dropped()) << "kept a client whose region held " << lie.what;
    }

    // The good client never noticed.
    const Request rq{kEcho, 6};
    EXPECT_EQ(ipc::MsgSend(good, &rq, sizeof rq, nullptr, 0), 6);
    Quit(server, good);
}

TEST_F(FastPath, APartListThatLiesIsNotBelieved) {
    // A sender whose region says its message lies where nothing is mapped,
    // or adds up to another length: the server asks it for the bytes
    // instead, and reads the truth.
    Peer server([] { return RunTestServer("svc"); });
    ipc::name_close(OpenName("svc"));
    constexpr uint32_t kLen = 100000;
    std::vector<unsigned char> data(kLen);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
    const Request rq{kReadWhole, 0};
    memcpy(data.data(), &rq, sizeof rq);
    uint64_t expected = 0;
    for (unsigned char c : data) expected += c;
    const struct {
        const char* what;
        uint64_t base;
        uint64_t total;
    } lies[] = {
        {"nothing mapped there", 0x1000, kLen},
        {"another length", 0, kLen / 2},
    };
    for (const auto& lie : lies) {
        RawRegionClient raw(name_dir() + "/svc");
        ipc::region::Layout* r = nullptr;
        const int memfd = ipc::region::Create(&r);
        ASSERT_NE(memfd, -1);
        raw.region_ = r;
        ASSERT_TRUE(raw.Hello(memfd));
        close(memfd);
        auto* list = reinterpret_cast<ipc::region::PartList*>(r->request);
        list->total = lie.total;
        list->count = 1;
        list->parts[0] = {lie.base ? lie.base : reinterpret_cast<uintptr_t>(data.data()),
                          lie.total};
        ASSERT_TRUE(SendFrame(raw.fd(), Header{ipc::wire::kMsg, kLen, sizeof(uint64_t), 0},
                              data.data(), ipc::wire::kInlineMax));
        bool replied = false;
        for (int frames = 0; frames < 100 && !replied; ++frames) {
            pollfd p{raw.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << lie.what << ": no answer";
            char buf[64];
            const ssize_t n = recv(raw.fd(), buf, sizeof buf, 0);
            ASSERT_GE(n, static_cast<ssize_t>(sizeof(Header))) << lie.what;
            Header h;
            memcpy(&h, buf, sizeof h);
            if (h.kind == ipc::wire::kRead) {
                for (uint32_t at = h.a; at < h.a + h.b;) {
                    const uint32_t chunk = std::min<uint32_t>(64 * 1024, h.a + h.b - at);
                    ASSERT_TRUE(SendFrame(raw.fd(), Header{ipc::wire::kData, at, 0, 0},
                                          data.data() + at, chunk));
                    at += chunk;
                }
            } else if (h.kind == ipc::wire::kReply) {
                uint64_t sum;
                ASSERT_EQ(n, static_cast<ssize_t>(sizeof h + sizeof sum)) << lie.what;
                memcpy(&sum, buf + sizeof h, sizeof sum);
                EXPECT_EQ(static_cast<int32_t>(h.a), 0) << lie.what;
                EXPECT_EQ(sum, expected) << lie.what;
                replied = true;
            }
        }
        EXPECT_TRUE(replied) << lie.what;
    }
    Quit(server, OpenName("svc"));
}

}  // namespace
}  // namespace msgkit::test
