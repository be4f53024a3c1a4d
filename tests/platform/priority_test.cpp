// Priorities: what a receiver is told of each message's and pulse's, the
// order it takes them in, and the priority its handler runs at.  Cases that
// need real-time scheduling skip where this process may not use it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace msgkit::test {
namespace {

// True when this process may run threads at SCHED_FIFO `level`.
bool MayUseRealTime(int level = 80) {
    rlimit rt{};
    return geteuid() == 0 ||
           (getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur >= static_cast<rlim_t>(level));
}

#define SKIP_WITHOUT_REAL_TIME() \
    if (!MayUseRealTime())       \
    GTEST_SKIP() << "needs root or RLIMIT_RTPRIO of 80 to run real-time threads"

// A thread's scheduling as the platform numbers it: "FIFO 80", "OTHER".
struct Sched {
    int policy = SCHED_OTHER;
    int priority = 0;
    bool operator==(const Sched& o) const { return policy == o.policy && priority == o.priority; }
};

std::ostream& operator<<(std::ostream& os, const Sched& s) {
    return os << (s.policy == SCHED_FIFO ? "SCHED_FIFO "
                  : s.policy == SCHED_RR ? "SCHED_RR "
                                         : "SCHED_OTHER ")
              << s.priority;
}

const Sched kOther{SCHED_OTHER, 0};

Sched Now() {
    sched_param p{};
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_getparam(0, &p);
    return {policy, p.sched_priority};
}

bool RunAt(const Sched& s) {
    const sched_param p{s.priority};
    return sched_setscheduler(0, s.policy, &p) == 0;
}

bool IsEcho(const char* buf) {
    Request rq;
    memcpy(&rq, buf, sizeof rq);
    return rq.op == kEcho;
}

// Puts the test's own thread back where it started, whatever a case did.
class Priorities : public OwnServer {
protected:
    void TearDown() override {
        RunAt(kOther);
        OwnServer::TearDown();
    }
    // Answers the connect message of a client's name_open.
    ::testing::AssertionResult AnswerOpen() {
        int rcvid;
        alignas(8) char buf[64];
        for (;;) {
            const int r = Receive(buf, sizeof buf, nullptr);
            if (r == kTimedOut) return ::testing::AssertionFailure() << "no client opened the name";
            uint16_t type;
            memcpy(&type, buf, sizeof type);
            if (r <= 0 || type != ipc::_IO_CONNECT) continue;
            rcvid = r;
            break;
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
        return ::testing::AssertionSuccess();
    }
};

// A client that sends `len` bytes of type kEcho from a thread at `as`.
int SendAs(int coid, const Sched& as, size_t len) {
    if (!RunAt(as)) return -1;
    std::vector<char> msg(len < sizeof(Request) ? sizeof(Request) : len, 0);
    const Request rq{kEcho, 0};
    memcpy(msg.data(), &rq, sizeof rq);
    return ipc::MsgSend(coid, msg.data(), msg.size(), nullptr, 0);
}

TEST_F(Priorities, AMessageTellsItsSendingThreadsPriorityAtTheTimeItSent) {
    SKIP_WITHOUT_REAL_TIME();
    const struct {
        Sched as;
        int reported;
    } cases[] = {
        {kOther, 0},          {{SCHED_FIFO, 80}, 80}, {{SCHED_BATCH, 0}, 0},  {{SCHED_RR, 30}, 30},
        {{SCHED_FIFO, 1}, 1}, {{SCHED_IDLE, 0}, 0},   {{SCHED_FIFO, 99}, 99}, {kOther, 0},
    };
    // A server that answers each message with the priority it was told.
    Peer server([] {
        ipc::name_attach_t* a = ipc::name_attach(nullptr, "told", 0);
        if (a == nullptr) return 1;
        for (;;) {
            alignas(8) char buf[64];
            ipc::_msg_info info;
            const int rcvid = ipc::MsgReceive(a->chid, buf, sizeof buf, &info);
            if (rcvid > 0) ipc::MsgReply(rcvid, IsEcho(buf) ? info.priority : 0, nullptr, 0);
        }
    });
    ASSERT_TRUE(WaitForName("told"));
    const int coid = ipc::name_open("told", 0);
    ASSERT_NE(coid, -1) << strerror(errno);
    // Through the region (small) and through the socket (larger than the
    // region holds), this thread changing its scheduling between sends;
    // then a second thread on the same connection, and this one again.
    for (const size_t len : {size_t{8}, size_t{40000}})
        for (const auto& c : cases)
            EXPECT_EQ(SendAs(coid, c.as, len), c.reported)
                << ::testing::PrintToString(c.as) << ", " << len << " bytes";
    int second = -1;
    std::thread([&] { second = SendAs(coid, {SCHED_FIFO, 50}, 8); }).join();
    EXPECT_EQ(second, 50) << "a second thread";
    EXPECT_EQ(SendAs(coid, kOther, 8), 0) << "the first thread again";
    RunAt(kOther);
    ipc::name_close(coid);
}

// The pulses one client queued, as the receiver takes them: highest
// priority first, in the order sent within one priority.
TEST_F(Priorities, PulsesOfOneConnectionAreTakenHighestPriorityFirst) {
    const std::vector<std::vector<int>> cases = {
        {5, 30, 20, 20, 30, 5}, {1, 2, 3, 4}, {9, 9, 9},
        {255, 0, 128, 0},       {-1, 3, 0},  // -1 is the sender's own: 0 here
    };
    for (const auto& sent : cases) {
        const std::string what = "pulses " + ::testing::PrintToString(sent);
        // All are queued before the first is taken: the client is gone by then.
        Peer client([&] {
            if (!RunAt(kOther)) return 1;
            const int coid = ipc::name_open("own", 0);
            if (coid == -1) return 2;
            for (size_t i = 0; i < sent.size(); ++i)
                if (ipc::MsgSendPulse(coid, sent[i], 10, static_cast<int>(i)) != 0) return 3;
            return 0;
        });
        ASSERT_TRUE(AnswerOpen()) << what;
        ASSERT_EQ(client.Wait(), 0) << what;
        std::vector<std::pair<int, int>> expected;  // priority, the index it was sent at
        for (size_t i = 0; i < sent.size(); ++i)
            expected.emplace_back(sent[i] == -1 ? 0 : sent[i], static_cast<int>(i));
        std::stable_sort(expected.begin(), expected.end(),
                         [](auto& a, auto& b) { return a.first > b.first; });
        std::vector<std::pair<int, int>> taken;
        while (taken.size() < sent.size()) {
            alignas(8) char buf[64];
            ipc::_msg_info info;
            const int r = Receive(buf, sizeof buf, &info);
            ASSERT_NE(r, kTimedOut) << what;
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            if (r != 0 || p.code != 10) continue;  // its disconnect
            taken.emplace_back(info.priority, p.value.sival_int);
        }
        EXPECT_EQ(taken, expected) << what;
    }
}

// What a handler runs at: the higher of the server's own scheduling and
// what its client lends (a message: the sender's priority; a pulse: its
// priority, never above its sender's), and the server's own by the next
// receive.
TEST_F(Priorities, AHandlerRunsAtWhatItsClientLendsAndAtItsOwnAfterwards) {
    SKIP_WITHOUT_REAL_TIME();
    struct Step {
        Sched client;
        int pulse;  // -2: a message; else a pulse of this priority
        int lent;   // the priority lent (0: none)
    };
    const std::vector<Step> steps = {
        {{SCHED_FIFO, 80}, -2, 80}, {kOther, -2, 0}, {{SCHED_FIFO, 80}, 30, 30},
        {{SCHED_FIFO, 80}, 99, 80}, {kOther, 99, 0}, {{SCHED_RR, 20}, -1, 20},
        {{SCHED_FIFO, 5}, -2, 5},   {kOther, -2, 0},
    };
    for (const Sched own : {kOther, Sched{SCHED_FIFO, 10}}) {
        ASSERT_TRUE(RunAt(own));
        int pipe_fd[2];
        ASSERT_EQ(pipe(pipe_fd), 0);
        // Each step waits for the server's word that the last was checked.
        Peer client([&] {
            close(pipe_fd[1]);
            const int coid = ipc::name_open("own", 0);
            if (coid == -1) return 1;
            for (const Step& s : steps) {
                if (!RunAt(s.client)) return 2;
                if (s.pulse == -2 ? SendAs(coid, s.client, 8) != 0
                                  : ipc::MsgSendPulse(coid, s.pulse, 11, 0) != 0)
                    return 3;
                char go;
                if (read(pipe_fd[0], &go, 1) != 1) return 4;
            }
            return 0;
        });
        close(pipe_fd[0]);
        for (const Step& s : steps) {
            const std::string what =
                ::testing::PrintToString(own) + " server, " + ::testing::PrintToString(s.client) +
                " client, " + (s.pulse == -2 ? "message" : "pulse " + std::to_string(s.pulse));
            int rcvid = 0;
            alignas(8) char buf[64];
            for (;;) {
                rcvid = Receive(buf, sizeof buf, nullptr);
                ASSERT_NE(rcvid, kTimedOut) << what;
                ipc::_pulse p;
                memcpy(&p, buf, sizeof p);
                if (rcvid == 0 && p.code == 11) break;
                if (rcvid > 0 && IsEcho(buf)) break;
                if (rcvid > 0) ipc::MsgReply(rcvid, 0, nullptr, 0);  // its connect message
            }
            const Sched expected = s.lent > own.priority ? Sched{SCHED_FIFO, s.lent} : own;
            EXPECT_EQ(Now(), expected) << what;
            if (rcvid > 0) ipc::MsgReply(rcvid, 0, nullptr, 0);
            ASSERT_EQ(write(pipe_fd[1], "g", 1), 1);
        }
        close(pipe_fd[1]);
        EXPECT_EQ(client.Wait(), 0);
        // A receive that takes what lends nothing leaves it at its own.
        alignas(8) char buf[64];
        Receive(buf, sizeof buf, nullptr, Deadline(Millis(50)));
        EXPECT_EQ(Now(), own) << "after the last client left";
    }
}

// A client of another user lends nothing, whatever it sends: its own
// messages and pulses of priority 99, or a frame that claims priority 99.
TEST_F(Priorities, AnotherUsersClientNeverRaisesItsHandler) {
    SKIP_WITHOUT_REAL_TIME();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as a second user";
    ASSERT_EQ(ipc::name_allow("*", nullptr, 0), 0);
    ipc::name_attach_t* open_to_all = ipc::name_attach(nullptr, "all", ipc::NAME_FLAG_SYSTEM);
    ASSERT_EQ(ipc::name_allow("", nullptr, 0), 0);
    ASSERT_NE(open_to_all, nullptr) << strerror(errno);
    const std::string entry = system_dir() + "/all";
    Peer stranger([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
        ipc::name_scope(ipc::NAME_SCOPE_SYSTEM);
        const int coid = ipc::name_open("all", 0);
        if (coid == -1) return 2;
        if (SendAs(coid, kOther, 8) != 0 || SendAs(coid, kOther, 40000) != 0) return 3;
        if (ipc::MsgSendPulse(coid, 99, 12, 0) != 0) return 4;
        // A raw connection whose message says it comes from priority 99.
        const int raw = RawConnect(entry);
        if (raw == -1 || !SendFrame(raw, ipc::wire::Header{ipc::wire::kHello, 1, 0, 0})) return 5;
        const Request rq{kEcho, 0};
        if (!SendFrame(raw, ipc::wire::Header{ipc::wire::kMsg, sizeof rq, 0, 99u << 24}, &rq,
                       sizeof rq))
            return 6;
        ipc::wire::Header answer{};
        if (recv(raw, &answer, sizeof answer, 0) != sizeof answer ||
            answer.kind != ipc::wire::kReply)
            return 7;
        return 0;
    });
    // Bounded by a pulse of its own, as the receiver of the fixture does.
    const int self = ipc::ConnectAttach(0, 0, open_to_all->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(self, -1);
    Watchdog bound(Deadline(), [self] { ipc::MsgSendPulse(self, 0, 13, 0); });
    int handled = 0;
    while (handled < 4) {
        alignas(8) char buf[64];
        ipc::_msg_info info;
        const int rcvid = ipc::MsgReceive(open_to_all->chid, buf, sizeof buf, &info);
        ASSERT_GE(rcvid, 0) << strerror(errno);
        ipc::_pulse p;
        memcpy(&p, buf, sizeof p);
        ASSERT_FALSE(rcvid == 0 && p.code == 13) << "the stranger's traffic did not come in time";
        if (rcvid == 0 && p.code != 12) continue;
        const bool ours = rcvid == 0 || IsEcho(buf);
        EXPECT_EQ(Now(), kOther) << "handling " << (rcvid == 0 ? "its pulse" : "its message") << " "
                                 << handled;
        if (rcvid == 0) {
            EXPECT_EQ(info.priority, 99) << "a pulse tells the priority it was sent with";
        }
        if (rcvid > 0) ipc::MsgReply(rcvid, 0, nullptr, 0);
        handled += ours ? 1 : 0;
    }
    EXPECT_EQ(stranger.Wait(), 0);
    bound.Stop();
    ipc::ConnectDetach(self);
    ipc::name_detach(open_to_all, 0);
}

}  // namespace
}  // namespace msgkit::test

namespace msgkit::test {
namespace {

// The state letter /proc tells of process `pid` ('S': asleep), or 0.
char ProcessState(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char line[512] = {};
    const size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    const char* end = strrchr(line, ')');
    return n > 0 && end != nullptr && end[1] == ' ' ? end[2] : 0;
}

// Whatever waits on a channel is taken highest priority first, whichever
// connection and source it came by: each case queues its traffic one
// client at a time, in the order listed, while the server takes nothing,
// then takes it all, three rounds over.
TEST_F(Priorities, WhatWaitsIsTakenHighestPriorityFirstWhateverItCameBy) {
    SKIP_WITHOUT_REAL_TIME();
    struct Sender {
        Sched as;
        int pulse;   // -2: a message of `as`; else a pulse of this priority
        size_t len;  // a message's length: by the region or by the socket
    };
    const Sched fifo80{SCHED_FIFO, 80};
    const std::vector<Sender> eight_then_one = {
        {kOther, -2, 8}, {kOther, -2, 8}, {kOther, -2, 8}, {kOther, -2, 8}, {kOther, -2, 8},
        {kOther, -2, 8}, {kOther, -2, 8}, {kOther, -2, 8}, {fifo80, -2, 8},
    };
    const struct {
        const char* what;
        std::vector<Sender> senders;
    } cases[] = {
        {"eight SCHED_OTHER requests, then one of SCHED_FIFO 80", eight_then_one},
        {"by socket and by region, pulses among them",
         {{kOther, -2, 40000},
          {{SCHED_RR, 30}, -2, 8},
          {kOther, 50, 0},
          {kOther, -2, 8},
          {fifo80, -2, 40000},
          {{SCHED_FIFO, 10}, -1, 0}}},
        {"a pulse above a message", {{fifo80, -2, 8}, {kOther, 90, 0}, {{SCHED_FIFO, 20}, -2, 8}}},
    };
    for (const auto& c : cases) {
        const size_t n = c.senders.size();
        std::vector<std::array<int, 2>> go(n), queued(n);
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(pipe(go[i].data()) == 0 && pipe(queued[i].data()) == 0);
        std::vector<std::unique_ptr<Peer>> peers;
        for (size_t i = 0; i < n; ++i) {
            const Sender s = c.senders[i];
            const int go_fd = go[i][0], queued_fd = queued[i][1];
            peers.push_back(std::make_unique<Peer>([s, go_fd, queued_fd, go, queued] {
                // The other ends are the server's: a go pipe it closes ends this peer.
                for (size_t k = 0; k < go.size(); ++k) {
                    close(go[k][1]);
                    close(queued[k][0]);
                }
                // Real-time from the start: its open says so, and the
                // channel ranks what waits from then on.
                if (!RunAt(s.as)) return 1;
                const int coid = ipc::name_open("own", 0);
                if (coid == -1) return 1;
                std::vector<char> msg(s.len < sizeof(Request) ? sizeof(Request) : s.len, 0);
                const Request rq{kEcho, 0};
                memcpy(msg.data(), &rq, sizeof rq);
                for (char g; read(go_fd, &g, 1) == 1;) {
                    // A pulse is queued once its send returned; a message
                    // once its sender sleeps in its send, which the server
                    // sees to.
                    if (s.pulse != -2) {
                        if (ipc::MsgSendPulse(coid, s.pulse, 14, 0) != 0) return 3;
                        if (write(queued_fd, "q", 1) != 1) return 2;
                    } else {
                        if (write(queued_fd, "q", 1) != 1) return 2;
                        if (ipc::MsgSend(coid, msg.data(), msg.size(), nullptr, 0) != 0) return 4;
                    }
                }
                return 0;
            }));
        }
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(AnswerOpen()) << c.what;
            close(go[i][0]);
            close(queued[i][1]);
        }
        std::vector<int> expected;
        for (const Sender& s : c.senders) expected.push_back(s.pulse < 0 ? s.as.priority : s.pulse);
        std::stable_sort(expected.begin(), expected.end(), std::greater<>());
        for (int round = 0; round < 3; ++round) {
            const std::string what = std::string(c.what) + ", round " + std::to_string(round + 1);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(write(go[i][1], "g", 1), 1);
                char q;
                ASSERT_EQ(read(queued[i][0], &q, 1), 1) << what;
                // A message is queued once its sender sleeps in its send.
                if (c.senders[i].pulse == -2) {
                    ASSERT_TRUE(WaitFor([&] { return ProcessState(peers[i]->pid()) == 'S'; }))
                        << what;
                }
            }
            std::vector<int> taken, rcvids;
            while (taken.size() < n) {
                alignas(8) char buf[64];
                ipc::_msg_info info;
                const int r = Receive(buf, sizeof buf, &info);
                ASSERT_NE(r, kTimedOut) << what;
                ipc::_pulse p;
                memcpy(&p, buf, sizeof p);
                if ((r == 0 && p.code != 14) || (r > 0 && !IsEcho(buf))) continue;
                taken.push_back(info.priority);
                if (r > 0) rcvids.push_back(r);
            }
            EXPECT_EQ(taken, expected) << what;
            for (int rcvid : rcvids) ipc::MsgReply(rcvid, 0, nullptr, 0);
        }
        for (size_t i = 0; i < n; ++i) {
            close(go[i][1]);
            EXPECT_EQ(peers[i]->Wait(), 0) << c.what;
            close(queued[i][0]);
        }
        RunAt(kOther);
    }
}

}  // namespace
}  // namespace msgkit::test

namespace msgkit::test {
namespace {

// A timer's pulse carries the priority its event names (-1: its creating
// thread's at timer_create) and lends it to the thread that handles it.
TEST_F(Priorities, ATimersPulseCarriesAndLendsThePriorityItsEventNames) {
    SKIP_WITHOUT_REAL_TIME();
    const int self = ipc::ConnectAttach(0, 0, attach_->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(self, -1);
    const struct {
        int named;
        Sched creator;
        int carried;
    } cases[] = {
        {33, kOther, 33}, {-1, {SCHED_FIFO, 20}, 20}, {-1, kOther, 0}, {0, {SCHED_FIFO, 40}, 0}};
    for (const auto& c : cases) {
        const std::string what = "a timer of priority " + std::to_string(c.named) + " made at " +
                                 ::testing::PrintToString(c.creator);
        ASSERT_TRUE(RunAt(c.creator)) << what;
        ipc::sigevent ev;
        ipc::SIGEV_PULSE_INIT(&ev, self, c.named, 15, 0);
        ipc::timer_t timer;
        ASSERT_EQ(ipc::timer_create(CLOCK_MONOTONIC, &ev, &timer), 0) << what;
        ASSERT_TRUE(RunAt(kOther));
        const itimerspec once{{0, 0}, {0, 1000000}};
        ASSERT_EQ(ipc::timer_settime(timer, 0, &once, nullptr), 0);
        ipc::_pulse p{};
        ipc::_msg_info info{};
        for (;;) {
            alignas(8) char buf[64];
            const int r = Receive(buf, sizeof buf, &info);
            ASSERT_NE(r, kTimedOut) << what;
            memcpy(&p, buf, sizeof p);
            if (r == 0 && p.code == 15) break;
        }
        EXPECT_EQ(info.priority, c.carried) << what;
        const Sched lent = c.carried > 0 ? Sched{SCHED_FIFO, c.carried} : kOther;
        EXPECT_EQ(Now(), lent) << what;
        ipc::timer_delete(timer);
    }
    RunAt(kOther);
    ipc::ConnectDetach(self);
}

}  // namespace
}  // namespace msgkit::test
