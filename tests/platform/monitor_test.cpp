// Monitors of a name, against a forked test server: every message, pulse
// and reply comes as one record to an administrator's monitor, and a
// monitor that does not read never holds the server up: what it cannot
// take is dropped and counted.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <msgkit/ipc.h>
#include <msgkit/monitor.h>

#include "harness.h"

namespace msgkit::test {
namespace {

constexpr int kWaitMs = 10000;  // a bound for each wait, never a claim about time

class Monitor : public ProcessTest {};

struct Record {
    ipc::monitor_record r{};
    std::vector<uint8_t> payload;
};

// The next record, or a failure naming `what` when none came.
::testing::AssertionResult Next(int fd, Record* out, const char* what) {
    out->payload.assign(ipc::MONITOR_SNAPLEN_MAX, 0);
    const ssize_t n =
        ipc::monitor_read(fd, &out->r, out->payload.data(), out->payload.size(), kWaitMs);
    if (n < 0)
        return ::testing::AssertionFailure() << "no record of " << what << ": " << strerror(errno);
    out->payload.resize(static_cast<size_t>(n));
    return ::testing::AssertionSuccess();
}

TEST_F(Monitor, ShowsEachMessagePulseReplyAndErrorOfTheName) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    const int fd = ipc::monitor_open("svc", 8, kWaitMs);
    ASSERT_NE(fd, -1) << strerror(errno);
    SendBound bound(coid, "the exchanges with the monitored server");

    struct {
        Request rq{kEcho, 7};
        char text[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    } echo;
    char reply[64];
    EXPECT_EQ(ipc::MsgSend(coid, &echo, sizeof echo, reply, sizeof reply), 7);
    ASSERT_EQ(ipc::MsgSendPulse(coid, -1, 5, 99), 0);
    const Request fail{kError, EINVAL};
    EXPECT_EQ(ipc::MsgSend(coid, &fail, sizeof fail, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    Record m, r, p, e_msg, e;
    ASSERT_TRUE(Next(fd, &m, "the echo message"));
    EXPECT_EQ(m.r.kind, ipc::MONITOR_MESSAGE);
    EXPECT_EQ(m.r.pid, getpid());
    EXPECT_EQ(m.r.uid, geteuid());
    EXPECT_EQ(m.r.type, kEcho);
    EXPECT_EQ(m.r.length, sizeof echo);
    EXPECT_EQ(m.r.capacity, sizeof reply);
    EXPECT_TRUE(m.r.flags & ipc::MONITOR_ADMIN);
    EXPECT_EQ(m.r.dropped, 0u);
    // Cut at the snaplen.
    ASSERT_EQ(m.payload.size(), 8u);
    EXPECT_EQ(memcmp(m.payload.data(), &echo, 8), 0);

    ASSERT_TRUE(Next(fd, &r, "the echo's reply"));
    EXPECT_EQ(r.r.kind, ipc::MONITOR_REPLY);
    EXPECT_EQ(r.r.status, 7);
    EXPECT_EQ(r.r.type, kEcho);
    EXPECT_EQ(r.r.rcvid, m.r.rcvid);
    EXPECT_EQ(r.r.scoid, m.r.scoid);
    EXPECT_EQ(r.r.length,
              sizeof echo - sizeof echo.rq);  // what followed the request, padding included
    EXPECT_TRUE(r.r.flags & ipc::MONITOR_TIMED);
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "abcdefgh");

    ASSERT_TRUE(Next(fd, &p, "the pulse"));
    EXPECT_EQ(p.r.kind, ipc::MONITOR_PULSE);
    EXPECT_EQ(p.r.code, 5);
    EXPECT_EQ(p.r.status, 99);
    EXPECT_EQ(p.r.pid, getpid());
    EXPECT_EQ(p.r.scoid, m.r.scoid);
    EXPECT_TRUE(p.payload.empty());

    ASSERT_TRUE(Next(fd, &e_msg, "the message answered with an error"));
    EXPECT_EQ(e_msg.r.kind, ipc::MONITOR_MESSAGE);
    EXPECT_EQ(e_msg.r.type, kError);
    ASSERT_TRUE(Next(fd, &e, "the error"));
    EXPECT_EQ(e.r.kind, ipc::MONITOR_ERROR);
    EXPECT_EQ(e.r.status, EINVAL);
    EXPECT_EQ(e.r.type, kError);
    EXPECT_TRUE(e.r.flags & ipc::MONITOR_TIMED);

    // The server gives its name up: the monitor is told.
    Quit(server, coid);
    Record last;
    ssize_t n;
    int records = 0;
    do n = ipc::monitor_read(fd, &last.r, nullptr, 0, kWaitMs);
    while (n >= 0 && ++records < 100);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ESRCH);
    ipc::monitor_close(fd);
}

TEST_F(Monitor, ThatDoesNotReadNeverHoldsTheServerUpAndIsToldWhatItLost) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    const int fd = ipc::monitor_open("svc", 64, kWaitMs);
    ASSERT_NE(fd, -1) << strerror(errno);

    // Far more records than the monitor's socket holds, none read.
    constexpr int kRoundTrips = 5000;
    {
        SendBound bound(coid, "round trips beside a stalled monitor");
        const Request echo{kEcho, 0};
        int done = 0;
        while (done < kRoundTrips && ipc::MsgSend(coid, &echo, sizeof echo, nullptr, 0) == 0)
            ++done;
        ASSERT_EQ(done, kRoundTrips) << strerror(errno);
    }
    // Every record is either there or counted, the count with the first
    // record that fits once the monitor reads again.
    long records = 0, dropped = 0;
    Record rec;
    std::vector<uint8_t> payload(64);
    while (ipc::monitor_read(fd, &rec.r, payload.data(), payload.size(), 0) >= 0) {
        ++records;
        dropped += rec.r.dropped;
    }
    ASSERT_EQ(errno, ETIMEDOUT);
    {
        SendBound bound(coid, "a round trip once the monitor reads again");
        const Request echo{kEcho, 0};
        ASSERT_EQ(ipc::MsgSend(coid, &echo, sizeof echo, nullptr, 0), 0);
    }
    Record after;
    ASSERT_TRUE(Next(fd, &after, "the message after the stall"));
    EXPECT_EQ(after.r.kind, ipc::MONITOR_MESSAGE);
    EXPECT_GT(after.r.dropped, 0u);
    dropped += after.r.dropped;
    ASSERT_TRUE(Next(fd, &after, "its reply"));
    EXPECT_EQ(after.r.kind, ipc::MONITOR_REPLY);
    EXPECT_EQ(after.r.dropped, 0u);
    EXPECT_GT(records, 0);
    EXPECT_EQ(records + dropped + 2, 2L * kRoundTrips + 2);

    ipc::monitor_close(fd);
    Quit(server, coid);
}

// Round trips of a bare echo, each returning 0; false when one failed.
bool Echoes(int coid, int n) {
    const Request echo{kEcho, 0};
    for (int i = 0; i < n; ++i)
        if (ipc::MsgSend(coid, &echo, sizeof echo, nullptr, 0) != 0) return false;
    return true;
}

TEST_F(Monitor, ThatSleepsIsWokenByTheNextRecordEveryTime) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    const int fd = ipc::monitor_open("svc", 8, kWaitMs);
    ASSERT_NE(fd, -1) << strerror(errno);
    SendBound bound(coid, "round trips one at a time beside a waiting monitor");
    // Each exchange comes once the monitor has taken the last one's two
    // records and waits again: now while it looks again soon, now while it
    // sleeps until woken.  A wake lost leaves it waiting for the bound.
    for (int i = 0; i < 200; ++i) {
        std::atomic<pid_t> tid{0};
        std::thread reader([fd, i, &tid] {
            tid = gettid();
            Record message, reply;
            ASSERT_TRUE(Next(fd, &message, "a message")) << "exchange " << i;
            ASSERT_TRUE(Next(fd, &reply, "its reply")) << "exchange " << i;
            EXPECT_EQ(message.r.kind, ipc::MONITOR_MESSAGE);
            EXPECT_EQ(reply.r.kind, ipc::MONITOR_REPLY);
            EXPECT_EQ(reply.r.rcvid, message.r.rcvid);
            EXPECT_EQ(message.r.dropped + reply.r.dropped, 0u);
        });
        if (i % 2 == 1) {
            ASSERT_TRUE(WaitFor([&tid] { return tid.load() != 0; }));
            ASSERT_TRUE(WaitAsleep(tid.load())) << "exchange " << i;
        }
        ASSERT_TRUE(Echoes(coid, 1)) << strerror(errno);
        reader.join();
        if (HasFatalFailure()) break;
    }
    ipc::monitor_close(fd);
    Quit(server, coid);
}

TEST_F(Monitor, EachOfSixteenThatDoNotReadCountsExactlyWhatItLost) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
        fds.push_back(ipc::monitor_open("svc", 64, kWaitMs));
        ASSERT_NE(fds.back(), -1) << "monitor " << i << ": " << strerror(errno);
    }
    EXPECT_EQ(ipc::monitor_open("svc", 64, kWaitMs), -1);
    EXPECT_EQ(errno, EAGAIN);

    constexpr int kRoundTrips = 5000;
    {
        SendBound bound(coid, "round trips beside 16 stalled monitors");
        ASSERT_TRUE(Echoes(coid, kRoundTrips)) << strerror(errno);
    }
    // What each took, with what it was told it lost, is every record.
    std::vector<long> taken(fds.size()), lost(fds.size());
    std::vector<uint8_t> payload(64);
    for (size_t i = 0; i < fds.size(); ++i) {
        Record rec;
        while (ipc::monitor_read(fds[i], &rec.r, payload.data(), payload.size(), 0) >= 0) {
            ++taken[i];
            lost[i] += rec.r.dropped;
        }
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    {
        SendBound bound(coid, "a round trip once the monitors have read");
        ASSERT_TRUE(Echoes(coid, 1));
    }
    constexpr long kEveryRecord = 2L * kRoundTrips + 2;
    for (size_t i = 0; i < fds.size(); ++i) {
        Record rec;
        // The last round trip's two, and the stall's last reply where the
        // server was still writing it as the drain above looked (a reply's
        // record follows the reply): a count that is short waits here in
        // vain, one too high passes the mark.
        while (taken[i] + lost[i] < kEveryRecord) {
            ASSERT_TRUE(Next(fds[i], &rec, "a record after the stall")) << "monitor " << i;
            ++taken[i];
            lost[i] += rec.r.dropped;
        }
        EXPECT_GT(lost[i], 0) << "monitor " << i;
        EXPECT_EQ(taken[i] + lost[i], kEveryRecord) << "monitor " << i;
    }

    // One let go is freed at the server's next record: another may come.
    ipc::monitor_close(fds.back());
    fds.pop_back();
    ASSERT_TRUE(Echoes(coid, 1));
    const int again = ipc::monitor_open("svc", 64, kWaitMs);
    EXPECT_NE(again, -1) << strerror(errno);
    if (again != -1) fds.push_back(again);
    for (const int fd : fds) ipc::monitor_close(fd);
    Quit(server, coid);
}

TEST_F(Monitor, OfAProcessThatDiedWithoutReadingIsLetGo) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    // Monitors of a process that is killed before it ever reads: their
    // rings fill, and the server must not keep them for ever.
    Handshake opened;
    Peer holder([&opened] {
        for (int i = 0; i < 16; ++i)
            if (ipc::monitor_open("svc", 64, kWaitMs) == -1) return 1;
        opened.Tell();
        pause();
        return 0;
    });
    ASSERT_TRUE(opened.Heard());
    holder.Kill();
    SendBound bound(coid, "round trips until the dead monitors are let go");
    int fd = -1;
    for (int tries = 0; fd == -1 && tries < 100; ++tries) {
        ASSERT_TRUE(Echoes(coid, 1000)) << strerror(errno);
        fd = ipc::monitor_open("svc", 64, kWaitMs);
        if (fd == -1) {
            ASSERT_EQ(errno, EAGAIN);
        }
    }
    EXPECT_NE(fd, -1) << "the dead monitors still hold every place";
    if (fd != -1) ipc::monitor_close(fd);
    Quit(server, coid);
}

TEST_F(Monitor, OfANameNobodyServesOrWithTooLargeASnaplenIsRefused) {
    EXPECT_EQ(ipc::monitor_open("nobody", 16, kWaitMs), -1);
    EXPECT_EQ(errno, ENOENT);
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1);
    EXPECT_EQ(ipc::monitor_open("svc", ipc::MONITOR_SNAPLEN_MAX + 1, kWaitMs), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ipc::monitor_open("no/such", 16, kWaitMs), -1);
    Quit(server, coid);
}

}  // namespace
}  // namespace msgkit::test
