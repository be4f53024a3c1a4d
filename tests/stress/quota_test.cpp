// Connection limits between users: on a channel of 64 connections
// (MSGKIT_MAX_CONNECTIONS), each user other than the server's own and root
// holds at most its share (half, or MSGKIT_MAX_PER_UID), and those users
// together leave the last sixteenth to the server's own user and root.  The
// server is `sample` in the system scope, run as a user of its own (neither
// root nor the others), which the system directory's group lets attach;
// the other users are uids 65534 and 65533, each holding its connections
// in one `stress-peer hold` process.
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include "stress.h"

namespace stress {
namespace {

using msgkit::test::SpawnOptions;

constexpr uid_t kServerUid = 4243;  // the server's own user
constexpr gid_t kAttachers = 4244;  // the system directory's group, which may attach there
constexpr uid_t kFirst = 65534;
constexpr uid_t kSecond = 65533;
constexpr int kTotal = 64;
constexpr int kReserve = kTotal / 16;  // the server's own user's and root's alone

// What a holder says once it has opened all it could.
struct Held {
    int opened = -1;
    int err = 0;
    int served = -1;
};

struct QuotaCase {
    const char* what;
    int per_uid;                    // MSGKIT_MAX_PER_UID (0: not set)
    int share;                      // what one other user holds at most
    bool reserve_stops_the_second;  // both shares together reach into the reserve
};

void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.what; }

class Quotas : public StressTest, public ::testing::WithParamInterface<QuotaCase> {
protected:
    // Starts a holder as `uid` that opens sample up to `most` times, and
    // waits for what it says.
    ::testing::AssertionResult Hold(uid_t uid, int most, Child* holder, Held* held) {
        *holder = SpawnAs(uid, {static_cast<gid_t>(uid)}, "stress-peer",
                          {"hold", "sample", std::to_string(most)});
        if (!WaitUntil([&] {
                return holder->Out().find('\n') != std::string::npos || !holder->Running();
            }))
            return ::testing::AssertionFailure()
                   << "uid " << uid << " said nothing of its connections";
        const std::string out = holder->Out();
        if (sscanf(out.c_str(), "opened %d errno %d served %d", &held->opened, &held->err,
                   &held->served) != 3)
            return ::testing::AssertionFailure() << "uid " << uid << ": " << holder->Wait();
        return ::testing::AssertionSuccess();
    }
};

TEST_P(Quotas, OtherUsersHoldTheirShareAndTheServersOwnUserAndRootTheRest) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the test runs the server and its clients as other users";
    const QuotaCase& c = GetParam();
    ASSERT_EQ(chown(system_dir().c_str(), 0, kAttachers), 0);
    ASSERT_EQ(chmod(system_dir().c_str(), 01775), 0);
    SpawnOptions options;
    options.env = {"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:0,uid:65534,uid:65533",
                   "MSGKIT_MAX_CONNECTIONS=" + std::to_string(kTotal)};
    if (c.per_uid != 0) options.env.push_back("MSGKIT_MAX_PER_UID=" + std::to_string(c.per_uid));
    Child server = SpawnAs(kServerUid, {kServerUid, kAttachers}, "sample", {}, options);
    ASSERT_TRUE(WaitForSystemName("sample", &server)) << server.Wait();

    // Each other user gets its share, and no more: the open after it says
    // EAGAIN, while what it holds is served.
    Child first, second, own;
    Held a, b, o;
    ASSERT_TRUE(Hold(kFirst, kTotal, &first, &a));
    EXPECT_EQ(a.opened, c.share) << "uid 65534";
    EXPECT_EQ(a.err, EAGAIN) << "uid 65534: " << strerror(a.err);
    EXPECT_EQ(a.served, a.opened) << "uid 65534";
    ASSERT_TRUE(Hold(kSecond, kTotal, &second, &b));
    EXPECT_EQ(b.err, EAGAIN) << "uid 65533: " << strerror(b.err);
    EXPECT_EQ(b.served, b.opened) << "uid 65533";
    if (c.reserve_stops_the_second) {
        EXPECT_LT(b.opened, c.share) << "uid 65533 took from the reserve";
        EXPECT_GT(b.opened, 0) << "uid 65533";
    } else {
        EXPECT_EQ(b.opened, c.share) << "uid 65533";
    }

    // The server's own user and root are still let in.
    ASSERT_TRUE(Hold(kServerUid, 2, &own, &o));
    EXPECT_EQ(o.opened, 2) << "the server's own user: " << strerror(o.err);
    EXPECT_EQ(o.served, 2) << "the server's own user";
    std::vector<int> mine;
    int err = 0;
    ipc::SetSendTimeout(static_cast<int>(msgkit::test::kTimeout.count()));
    for (int i = 0; i < kTotal; ++i) {
        const int coid = ipc::name_open("sample", 0);
        if (coid == -1) {
            err = errno;
            break;
        }
        mine.push_back(coid);
    }
    EXPECT_EQ(err, EAGAIN) << strerror(err);
    EXPECT_GT(mine.size(), 0u) << "root was not let in";
    if (c.reserve_stops_the_second) {
        EXPECT_EQ(static_cast<int>(mine.size()) + o.opened, kReserve)
            << "the other users left the server's own user and root another part than the last "
               "sixteenth";
    }
    Totals().AddLimit(std::string("a channel of 64 connections, ") + c.what + ": uid 65534 held " +
                      std::to_string(a.opened) + ", uid 65533 " + std::to_string(b.opened) +
                      ", then the server's own user " + std::to_string(o.opened) + " and root " +
                      std::to_string(mine.size()));
    const ipc::_io_connect hello{ipc::_IO_CONNECT, 0, 0};
    for (int coid : mine)
        EXPECT_EQ(ipc::MsgSend(coid, &hello, sizeof hello, nullptr, 0), 0) << strerror(errno);
    for (int coid : mine) ipc::name_close(coid);
    ipc::SetSendTimeout(0);

    for (Child* holder : {&first, &second, &own}) EXPECT_TRUE(holder->Running()) << holder->Wait();
    EXPECT_TRUE(server.Running()) << server.Wait();
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.Wait().exited);
}

// With few descriptors (RLIMIT_NOFILE 400) and the default connection
// limits, far beyond what the descriptors hold: another user's connections,
// each from a process of its own (3 descriptors each at the server), stop
// while the server's own user and root still get in.
class Descriptors : public Quotas {};

TEST_F(Descriptors, FewStillLeaveTheReserveToTheServersOwnUserAndRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the test runs the server and its clients as other users";
    ASSERT_EQ(chown(system_dir().c_str(), 0, kAttachers), 0);
    ASSERT_EQ(chmod(system_dir().c_str(), 01775), 0);
    SpawnOptions options;
    options.env = {"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:0,uid:65534"};
    // Soft and hard limit both: the server raises its soft limit to its hard one.
    options.wrapper = {"/bin/sh", "-c", "ulimit -n 400 && exec \"$0\" \"$@\""};
    Child server = SpawnAs(kServerUid, {kServerUid, kAttachers}, "sample", {}, options);
    ASSERT_TRUE(WaitForSystemName("sample", &server)) << server.Wait();

    Child other =
        SpawnAs(kFirst, {static_cast<gid_t>(kFirst)}, "stress-peer", {"holders", "sample", "400"});
    ASSERT_TRUE(
        WaitUntil([&] { return other.Out().find('\n') != std::string::npos || !other.Running(); }));
    Held a;
    ASSERT_EQ(
        sscanf(other.Out().c_str(), "opened %d errno %d served %d", &a.opened, &a.err, &a.served),
        3)
        << other.Wait();
    EXPECT_EQ(a.err, EAGAIN) << "uid 65534: " << strerror(a.err);
    EXPECT_GT(a.opened, 0);

    Child own;
    Held o;
    ASSERT_TRUE(Hold(kServerUid, 2, &own, &o));
    EXPECT_EQ(o.opened, 2) << "the server's own user: " << strerror(o.err);
    EXPECT_EQ(o.served, 2) << "the server's own user";
    ipc::SetSendTimeout(static_cast<int>(msgkit::test::kTimeout.count()));
    const int coid = ipc::name_open("sample", 0);
    EXPECT_NE(coid, -1) << "root was not let in: " << strerror(errno);
    const ipc::_io_connect hello{ipc::_IO_CONNECT, 0, 0};
    if (coid != -1) {
        EXPECT_EQ(ipc::MsgSend(coid, &hello, sizeof hello, nullptr, 0), 0) << strerror(errno);
        ipc::name_close(coid);
    }
    ipc::SetSendTimeout(0);
    Totals().AddLimit("RLIMIT_NOFILE 400, default limits: uid 65534 held " +
                      std::to_string(a.opened) + " connections of a process each before EAGAIN");

    EXPECT_TRUE(other.Running()) << other.Wait();
    EXPECT_TRUE(server.Running()) << server.Wait();
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.Wait().exited);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, Quotas,
    ::testing::Values(QuotaCase{"HalfOfTheChannelByDefault", 0, kTotal / 2, true},
                      QuotaCase{"AsMaxPerUidSays", 10, 10, false}),
    [](const ::testing::TestParamInfo<QuotaCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stress
