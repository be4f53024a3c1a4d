// Servers and clients in event loops: a destroyed channel wakes its
// receivers, receives that never wait, the channel's and the connection's
// descriptors, sends started and finished from a loop, and the reply's
// real length on every path.
#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <random>
#include <thread>

#include "harness.h"

namespace msgkit::test {
namespace {

class EventLoop : public ProcessTest {
protected:
    void TearDown() override {
        unsetenv("MSGKIT_FAST_PATH");
        ProcessTest::TearDown();
    }
};

// Readiness of `fd` within `timeout` (0: as it is now).
bool Readable(int fd, Millis timeout) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Finishes the send started on `coid`, waiting on its descriptor as a loop
// would; -1 ETIMEDOUT when no answer came in time.
int FinishByPoll(int coid, void* reply, size_t cap, size_t* rbytes) {
    const ipc::iov_t r{reply, cap};
    const auto deadline = Deadline();
    for (;;) {
        const int status = ipc::MsgSendFinish(coid, &r, 1, rbytes);
        if (status != -1 || errno != EAGAIN) return status;
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0 || !Readable(ipc::ConnectFd(coid), left)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// The test server answers a held message when its next one comes, but
// messages on two connections may reach it in either order: echo on
// `other` until the held send on `coid` is answered.
bool ReleaseHeld(int coid, int other) {
    const auto deadline = Deadline();
    while (Clock::now() < deadline) {
        const Request echo{kEcho, 5};
        if (ipc::MsgSend(other, &echo, sizeof echo, nullptr, 0) != 5) return false;
        if (Readable(ipc::ConnectFd(coid), Millis(10))) return true;
    }
    return false;
}

TEST_F(EventLoop, ADestroyedChannelWakesEveryReceiverAtOnce) {
    // In a process of its own: receivers that never wake would hang it,
    // and its bound ends it.
    Peer body([] {
        const int chid = ipc::ChannelCreate(0);
        constexpr int kThreads = 3;
        std::atomic<int> woke_right{0};
        std::atomic<pid_t> tids[kThreads] = {};
        std::vector<std::thread> receivers;
        for (auto& tid : tids)
            receivers.emplace_back([&] {
                tid = static_cast<pid_t>(syscall(SYS_gettid));
                alignas(8) char buf[64];
                if (ipc::MsgReceive(chid, buf, sizeof buf, nullptr) == -1 && errno == EBADF)
                    ++woke_right;
            });
        for (auto& tid : tids) {
            while (tid == 0) std::this_thread::yield();
            if (!WaitAsleep(tid)) return 2;
        }
        if (ipc::ChannelDestroy(chid) != 0) return 3;
        for (auto& t : receivers) t.join();
        if (woke_right != kThreads) return 4;
        // And every receive after it.
        alignas(8) char buf[64];
        if (ipc::MsgReceive(chid, buf, sizeof buf, nullptr) != -1 || errno != EBADF) return 5;
        if (ipc::MsgTryReceive(chid, buf, sizeof buf, nullptr) != -1 || errno != EBADF) return 6;
        if (ipc::ChannelFd(chid) != -1 || errno != EBADF) return 7;
        return 0;
    });
    EXPECT_EQ(body.Wait(), 0);
}

TEST_F(EventLoop, TryReceiveSaysEagainAndTheDescriptorShowsWhatWaits) {
    const int chid = ipc::ChannelCreate(0);
    ASSERT_GT(chid, 0);
    const int fd = ipc::ChannelFd(chid);
    ASSERT_NE(fd, -1);
    alignas(8) char buf[64];
    EXPECT_EQ(ipc::MsgTryReceive(chid, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(Readable(fd, Millis(0))) << "readable with nothing waiting";
    const int coid = ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(coid, -1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ipc::MsgSendPulse(coid, -1, 5, 40 + i), 0);
        ASSERT_TRUE(Readable(fd, kTimeout)) << "a pulse waits, and the descriptor does not say so";
        ipc::_msg_info info;
        ASSERT_EQ(ipc::MsgTryReceive(chid, buf, sizeof buf, &info), 0);
        ipc::_pulse p;
        memcpy(&p, buf, sizeof p);
        EXPECT_EQ(p.code, 5);
        EXPECT_EQ(p.value.sival_int, 40 + i);
        EXPECT_EQ(ipc::MsgTryReceive(chid, buf, sizeof buf, nullptr), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_FALSE(Readable(fd, Millis(0))) << "still readable after everything was taken";
    }
    // The errors of MsgReceive.
    EXPECT_EQ(ipc::MsgTryReceive(chid, buf, 4, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(ipc::MsgTryReceive(chid + 1000, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ipc::ChannelFd(chid + 1000), -1);
    EXPECT_EQ(errno, EINVAL);
    ipc::ConnectDetach(coid);
    EXPECT_EQ(ipc::ChannelDestroy(chid), 0);
}

// A started send: one at a time per connection, EAGAIN until the answer,
// and the descriptor readable once it is there.
TEST_F(EventLoop, AStartedSendIsFinishedWhenItsDescriptorIsReadable) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    const int other = OpenName("svc");
    ASSERT_NE(other, -1) << strerror(errno);
    const SendBound bound(other, "the answers on the other connection");
    EXPECT_EQ(ipc::MsgSendFinish(coid, nullptr, 0, nullptr), -1) << "nothing was started";
    EXPECT_EQ(errno, EINVAL);
    // Held by the server until its next message.
    const Request held{kNoReply, 0};
    const ipc::iov_t part{const_cast<Request*>(&held), sizeof held};
    ASSERT_EQ(ipc::MsgSendStart(coid, &part, 1), 0) << strerror(errno);
    EXPECT_EQ(ipc::MsgSendStart(coid, &part, 1), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(ipc::MsgSend(coid, &held, sizeof held, nullptr, 0), -1)
        << "a send beside a started one";
    EXPECT_EQ(errno, EBUSY);
    // The server has it once a message after it is answered.
    const Request echo{kEcho, 5};
    ASSERT_TRUE(ReleaseHeld(coid, other)) << "the answer came, and the descriptor does not say so";
    size_t rbytes = 99;
    EXPECT_EQ(ipc::MsgSendFinish(coid, nullptr, 0, &rbytes), 1);
    EXPECT_EQ(rbytes, 0u);
    EXPECT_EQ(ipc::MsgSendFinish(coid, nullptr, 0, nullptr), -1) << "finished twice";
    EXPECT_EQ(errno, EINVAL);
    // A start whose answer is not there yet says EAGAIN, and the send stays.
    ASSERT_EQ(ipc::MsgSendStart(coid, &part, 1), 0);
    EXPECT_EQ(ipc::MsgSendFinish(coid, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_TRUE(ReleaseHeld(coid, other));
    EXPECT_EQ(FinishByPoll(coid, nullptr, 0, nullptr), 1);
    // The same connection sends as usual again.
    EXPECT_EQ(ipc::MsgSend(coid, &echo, sizeof echo, nullptr, 0), 5);
    ipc::name_close(other);
    Quit(server, coid);
    EXPECT_EQ(ipc::MsgSendStart(coid, &part, 1), -1) << "the server is gone";
    ipc::name_close(coid);
    EXPECT_EQ(ipc::MsgSendStart(coid, &part, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ipc::ConnectFd(coid), -1);
    EXPECT_EQ(errno, EBADF);
}

// A server that reads its senders' memory reads a started send's own
// bytes, never those of a large send before it on the connection.
TEST_F(EventLoop, AStartedSendIsReadFromItsOwnBytes) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    constexpr size_t kSize = 100000;
    auto message = [](unsigned char fill) {
        std::vector<unsigned char> m(kSize, fill);
        const Request rq{kReadAll, 0};
        memcpy(m.data(), &rq, sizeof rq);
        uint64_t sum = 0;
        for (unsigned char b : m) sum += b;
        return std::make_pair(m, sum);
    };
    const auto [first, first_sum] = message(1);
    uint64_t got = 0;
    {
        const SendBound bound(coid, "the large send");
        ASSERT_EQ(ipc::MsgSend(coid, first.data(), first.size(), &got, sizeof got), 0);
    }
    EXPECT_EQ(got, first_sum);
    const auto [second, second_sum] = message(2);  // as long, other bytes; `first` still there
    const ipc::iov_t s{const_cast<unsigned char*>(second.data()), second.size()};
    ASSERT_EQ(ipc::MsgSendStart(coid, &s, 1), 0) << strerror(errno);
    EXPECT_EQ(FinishByPoll(coid, &got, sizeof got, nullptr), 0) << strerror(errno);
    EXPECT_EQ(got, second_sum);
    Quit(server, coid);
    ipc::name_close(coid);
}

// How a send is made: through the region (the default), by socket alone,
// or started and finished from a loop.
enum class Way { kFast, kSocket, kStarted };

struct LengthCase {
    const char* what;
    Op op;
    int32_t value;
    size_t extra;  // message bytes after the request
    size_t cap;    // the reply buffer
    int status;
    int err;
    size_t rbytes;
    size_t started_rbytes;  // a started send offers the server kStartReplyMax
};

const LengthCase kLengthCases[] = {
    {"an echo shorter than the buffer", kEcho, 7, 4, 64, 7, 0, 4, 4},
    {"a reply cut by the buffer", kReplyBytes, 100, 0, 10, 0, 0, 100, 100},
    {"no room for the reply at all", kReplyBytes, 100, 0, 0, 0, 0, 100, 100},
    {"a reply beyond the region to a small buffer", kReplyBytes, 40000, 0, 64, 0, 0, 40000, 40000},
    {"a large reply that fits", kReplyBytes, 300000, 0, 300000, 0, 0, 300000, 300000},
    {"a write beyond the reply", kWriteThenReply, 20, 0, 64, 0, 0, 24, 24},
    {"a write cut by the buffer", kWriteThenReply, 20, 0, 22, 0, 0, 22, 24},
    {"an error", kError, EPERM, 0, 64, -1, EPERM, 0, 0},
    {"a large message read in pieces", kReadAll, 0, 300000, 8, 0, 0, 8, 8},
};

class ReplyLength : public EventLoop, public ::testing::WithParamInterface<Way> {};

TEST_P(ReplyLength, IsTheLengthTheServerGave) {
    const Way way = GetParam();
    if (way == Way::kSocket) setenv("MSGKIT_FAST_PATH", "0", 1);
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    for (const LengthCase& c : kLengthCases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> msg(sizeof(Request) + c.extra);
        const Request rq{c.op, c.value};
        memcpy(msg.data(), &rq, sizeof rq);
        for (size_t i = sizeof rq; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 7);
        uint64_t sum = 0;  // what kReadAll answers: every byte of the message
        for (unsigned char b : msg) sum += b;
        std::vector<unsigned char> reply(c.cap + 1, 0xEE);
        size_t rbytes = 12345;
        int status;
        if (way == Way::kStarted) {
            const ipc::iov_t s{msg.data(), msg.size()};
            ASSERT_EQ(ipc::MsgSendStart(coid, &s, 1), 0) << strerror(errno);
            status = FinishByPoll(coid, reply.data(), c.cap, &rbytes);
        } else {
            const SendBound bound(coid, c.what);
            const ipc::iov_t s{msg.data(), msg.size()};
            const ipc::iov_t r{reply.data(), c.cap};
            status = ipc::MsgSendvl(coid, &s, 1, &r, 1, &rbytes);
        }
        ASSERT_EQ(status, c.status) << strerror(errno);
        if (status == -1) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(rbytes, way == Way::kStarted ? c.started_rbytes : c.rbytes);
        EXPECT_EQ(reply[c.cap], 0xEE) << "written past the buffer";
        if (c.op == kReplyBytes) {
            for (size_t i = 0; i < c.cap && i < static_cast<size_t>(c.value); ++i)
                ASSERT_EQ(reply[i], static_cast<unsigned char>(i)) << "byte " << i;
        }
        if (c.op == kWriteThenReply) {
            EXPECT_EQ(memcmp(reply.data(), "ab", 2), 0);
            EXPECT_EQ(memcmp(reply.data() + 20, "WXYZ", c.cap - 20 < 4 ? c.cap - 20 : 4), 0);
        }
        if (c.op == kReadAll) {
            uint64_t got;
            memcpy(&got, reply.data(), sizeof got);
            EXPECT_EQ(got, sum);
        }
    }
    // MsgSend and MsgSendv still give the status alone.
    const Request rq{kEcho, 9};
    EXPECT_EQ(ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0), 9);
    Quit(server, coid);
    ipc::name_close(coid);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplyLength,
                         ::testing::Values(Way::kFast, Way::kSocket, Way::kStarted),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             switch (info.param) {
                             case Way::kFast: return std::string("Fast");
                             case Way::kSocket: return std::string("Socket");
                             default: return std::string("Started");
                             }
                         });

// The example server in a plain epoll loop beside a timerfd.
constexpr uint16_t kLoopQuit = 0x7e01;
constexpr uint16_t kLoopTicks = 0x7e02;

// A client of the loop server: echoes of random sizes (some beyond the
// region), random pauses; `started`: from a loop of its own.  0 when every
// echo came back right, 1 a wrong one, 2 one never came.
int LoopClient(int seed, bool started, int exchanges) {
    const int coid = ipc::name_open("loop", 0);
    if (coid == -1) return 3;
    ipc::SetSendTimeout(5000);
    std::mt19937 random(static_cast<unsigned>(seed));
    std::vector<unsigned char> msg(20000), reply(20000);
    for (int i = 0; i < exchanges; ++i) {
        const unsigned dice = random() % 64;
        // Beyond the region now and then, within the server's buffer.
        const size_t len = dice == 0 ? 16385 + random() % 1000 : 4 + random() % 200;
        for (size_t k = 0; k < len; ++k) msg[k] = static_cast<unsigned char>(random());
        msg[0] = 0;  // never a type the server knows
        msg[1] = 0;
        if (dice == 1) usleep(random() % 300);
        size_t rbytes = 0;
        int status;
        const ipc::iov_t s{msg.data(), len};
        if (started) {
            if (ipc::MsgSendStart(coid, &s, 1) == -1) return 1;
            status = FinishByPoll(coid, reply.data(), reply.size(), &rbytes);
        } else {
            const ipc::iov_t r{reply.data(), reply.size()};
            status = ipc::MsgSendvl(coid, &s, 1, &r, 1, &rbytes);
        }
        if (status == -1 && errno == ETIMEDOUT) return 2;
        if (status != static_cast<int>(len) || rbytes != len ||
            memcmp(msg.data(), reply.data(), len) != 0)
            return 1;
    }
    ipc::name_close(coid);
    return 0;
}

TEST_F(EventLoop, AnEpollServerServesSixteenClientsAndItsTimer) {
    Child server = Spawn("epoll-echo-server", {"loop"});
    ASSERT_TRUE(WaitForName("loop", &server));
    constexpr int kClients = 16;
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Peer>([i] {
            // Half by socket alone, half through the region; every fourth
            // from a loop of its own.
            if (i % 2 == 1) setenv("MSGKIT_FAST_PATH", "0", 1);
            return LoopClient(i, i % 4 == 3, 5000);
        }));
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(clients[i]->Wait(Millis(60000)), 0) << "client " << i;
    const int coid = OpenName("loop");
    ASSERT_NE(coid, -1);
    // The timer is served in the same loop.
    uint64_t ticks = 0;
    bool asked = true;
    WaitUntil(
        [&] {
            const SendBound bound(coid, "the tick count");
            asked = ipc::MsgSend(coid, &kLoopTicks, sizeof kLoopTicks, &ticks, sizeof ticks) == 0;
            return !asked || ticks != 0;
        },
        kTimeout, Millis(20));
    ASSERT_TRUE(asked) << "the tick count: " << strerror(errno);
    EXPECT_GT(ticks, 0u) << "the timer never ticked in the loop";
    {
        const SendBound bound(coid, "the quit");
        EXPECT_EQ(ipc::MsgSend(coid, &kLoopQuit, sizeof kLoopQuit, nullptr, 0), 0);
    }
    ipc::name_close(coid);
    const Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
}

}  // namespace
}  // namespace msgkit::test
