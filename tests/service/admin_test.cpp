// The administrators of a server that other users reach, end to end: real
// servers in the test's system directory, run by root and open to another
// user (uid 65534), whose clients try to stop them and to take their
// events.  Only the server's own user, root and whom MSGKIT_ADMIN names
// may stop it or take another user's event registration.
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <msgkit/ipc.h>

#include <msgkit/server/protocol.h>

#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOther = 65534;
constexpr gid_t kOtherGroup = 65534;
constexpr uid_t kThird = 65533;  // yet another user
constexpr gid_t kGroup = 4242;   // a group nobody else on the machine has

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A server executable of one flavour and the name it attaches.
struct Server {
    const char* exe;
    const char* name;
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.exe; }

class Administrators : public msgkit::test::ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();  // first: TearDown undoes it, also after a skip
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the system scope takes root's names only";
    }

    // `exe` in the system scope, open to everyone, with `admin` as
    // MSGKIT_ADMIN (none when null).
    ::testing::AssertionResult StartSystemServer(const Server& server, const char* admin,
                                                 Child* child) {
        SpawnOptions options;
        options.env = {"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=*"};
        if (admin != nullptr) options.env.push_back(std::string("MSGKIT_ADMIN=") + admin);
        *child = Spawn(server.exe, {}, options);
        if (!WaitForSystemName(server.name, child))
            return ::testing::AssertionFailure()
                   << server.exe << " did not attach: " << child->Wait();
        return ::testing::AssertionSuccess();
    }

    // Root's stop, which always works, and the server's clean end.
    Outcome StopAsRoot(const Server& server, Child* child) {
        const Outcome stop = Run("msgkit", {"--system", "stop", server.name});
        EXPECT_TRUE(stop.Exited(0)) << stop;
        return child->Wait();
    }

    // Waits until `child`'s standard error holds `what`; false on timeout
    // or when the child ends first.
    static bool WaitForErr(Child* child, const std::string& what) {
        const auto written = [&] { return child->Err().find(what) != std::string::npos; };
        WaitFor([&] { return written() || !child->Running(); });
        return written();
    }
};

// ---------------------------------------------------------------------------
// Stopping

struct StopCase {
    const char* what;
    const char* admin;          // MSGKIT_ADMIN, or null for none
    std::vector<gid_t> groups;  // the other user's group, then its supplementary groups
    bool by_pulse;
    bool stops;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

const StopCase kStopCases[] = {
    {"MessageOfAnotherUserIsRefused", nullptr, {kOtherGroup}, false, false},
    {"PulseOfAnotherUserIsDropped", nullptr, {kOtherGroup}, true, false},
    {"MessageOfAnotherAdministratorsUserIsRefused", "uid:1000", {kOtherGroup}, false, false},
    {"MessageOfAnAdministratorStops", "uid:65534", {kOtherGroup}, false, true},
    {"PulseOfAnAdministratorStops", "uid:65534", {kOtherGroup}, true, true},
    {"AdministratorByName", "uid:nobody", {kOtherGroup}, false, true},
    {"AdministratorBySupplementaryGroup", "gid:4242", {kOtherGroup, kGroup}, true, true},
    {"AdministratorByPrimaryGroup", "gid:4242", {kGroup}, false, true},
};

const Server kStopServers[] = {{"sample", "sample"}, {"program", "program"}};

class Stopping : public Administrators,
                 public ::testing::WithParamInterface<std::tuple<Server, StopCase>> {};

TEST_P(Stopping, OnlyAdministratorsStopAServerOthersReach) {
    const Server& server = std::get<0>(GetParam());
    const StopCase& c = std::get<1>(GetParam());
    Child child;
    ASSERT_TRUE(StartSystemServer(server, c.admin, &child));
    const std::string name = server.name;
    // The stop message, or the stop pulse by itself (refused, it says
    // nothing back: the tool would only wait) or through `stop --pulse`.
    std::vector<std::string> args = {"--system", "stop", name};
    if (c.by_pulse)
        args = c.stops ? std::vector<std::string>{"--system", "stop", "--pulse", name}
                       : std::vector<std::string>{"--system", "pulse", name, "0", "0"};
    const Outcome other = SpawnAs(kOther, c.groups, "msgkit", args).Wait();
    if (c.stops) {
        EXPECT_TRUE(other.Exited(0)) << other;
        EXPECT_EQ(other.out, "stopped '" + name + "'\n") << other;
        const Outcome end = child.Wait();
        EXPECT_TRUE(end.Exited(0)) << end;
        EXPECT_EQ(Count(end.err, "not an administrator"), 0u) << end;
        return;
    }
    const std::string logged = std::string(server.exe) + ": " +
                               (c.by_pulse ? "dropped a stop pulse" : "refused a stop message") +
                               " from pid ";
    if (c.by_pulse) {
        EXPECT_TRUE(other.Exited(0)) << other;
        EXPECT_TRUE(WaitForErr(&child, logged)) << child.Err();
    } else {
        EXPECT_TRUE(other.Exited(1)) << other;
        EXPECT_EQ(other.err,
                  "msgkit: '" + name +
                      "' refused the stop message: only the server's administrators may stop it\n")
            << other;
    }
    ASSERT_TRUE(child.Running()) << child.Wait();
    // Root, and the server's own user, still stop it.
    const Outcome end = StopAsRoot(server, &child);
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(Count(end.err, logged), 1u) << end;
    EXPECT_NE(end.err.find("(uid 65534, gid " + std::to_string(c.groups[0]) +
                           "): not an administrator of this server\n"),
              std::string::npos)
        << end;
}

INSTANTIATE_TEST_SUITE_P(Flavours, Stopping,
                         ::testing::Combine(::testing::ValuesIn(kStopServers),
                                            ::testing::ValuesIn(kStopCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Server, StopCase>>& info) {
                             return std::string(std::get<0>(info.param).exe == std::string("sample")
                                                    ? "Procedural_"
                                                    : "ClassBased_") +
                                    std::get<1>(info.param).what;
                         });

// However often one process of another user tries, the server answers
// each try and names that process once for each kind.
TEST_F(Administrators, RefusedStopsAreLoggedOncePerProcess) {
    const Server server{"sample", "sample"};
    Child child;
    ASSERT_TRUE(StartSystemServer(server, nullptr, &child));
    const std::string home = scratch_dir() + "/other";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kOther, kOtherGroup), 0);
    ASSERT_EQ(chmod(scratch_dir().c_str(), 0711), 0);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Three stop messages, each refused with EPERM, three stop pulses,
        // and a last message, which the server takes after the pulses:
        // exit 0.
        if (setgroups(0, nullptr) == -1 || setgid(kOtherGroup) == -1 || setuid(kOther) == -1)
            _exit(2);
        setenv("MSGKIT_NAME_DIR", home.c_str(), 1);
        ipc::name_scope(ipc::NAME_SCOPE_SYSTEM);
        ipc::SetSendTimeout(static_cast<int>(msgkit::test::kTimeout.count()));
        const int coid = ipc::name_open("sample", 0);
        if (coid == -1) _exit(3);
        const msg_header_t stop{MSG_COMPLETE};
        for (int i = 0; i < 3; ++i)
            if (ipc::MsgSend(coid, &stop, sizeof stop, nullptr, 0) != -1 || errno != EPERM)
                _exit(4);
        for (int i = 0; i < 3; ++i)
            if (ipc::MsgSendPulse(coid, -1, PULSE_COMPLETE, 0) != 0) _exit(5);
        if (ipc::MsgSend(coid, &stop, sizeof stop, nullptr, 0) != -1 || errno != EPERM) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_TRUE(child.Running()) << child.Wait();
    const Outcome end = StopAsRoot(server, &child);
    EXPECT_TRUE(end.Exited(0)) << end;
    const std::string who = " from pid " + std::to_string(pid) +
                            " (uid 65534, gid 65534): not an administrator of this server\n";
    EXPECT_EQ(Count(end.err, "sample: refused a stop message" + who), 1u) << end;
    EXPECT_EQ(Count(end.err, "sample: dropped a stop pulse" + who), 1u) << end;
    EXPECT_EQ(Count(end.err, "not an administrator"), 2u) << end;
}

// Root administers every server that lets it in, also one of another
// user; a third user does not.
TEST_F(Administrators, RootStopsAServerOfAnotherUser) {
    ASSERT_EQ(chown(system_dir().c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(system_dir().c_str(), 01775), 0);
    Child server = SpawnAs(kOther, {kOtherGroup, kGroup}, "sample", {},
                           SpawnOptions{{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=*"}, {}});
    ASSERT_TRUE(WaitForSystemName("sample", &server)) << server.Wait();
    const Outcome third =
        SpawnAs(kThird, {kThird}, "msgkit", {"--system", "stop", "sample"}).Wait();
    EXPECT_TRUE(third.Exited(1)) << third;
    EXPECT_NE(third.err.find("refused the stop message"), std::string::npos) << third;
    ASSERT_TRUE(server.Running()) << server.Wait();
    const Outcome end = StopAsRoot({"sample", "sample"}, &server);
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(Count(end.err, "(uid 65533, gid 65533): not an administrator of this server\n"), 1u)
        << end;
}

// ---------------------------------------------------------------------------
// What the platform tells: MSG_INFO_ADMIN on each message and pulse of an
// administrator, decided from the kernel's credentials at accept.  Here
// the test itself is the server.

struct FlagCase {
    const char* what;
    const char* admin;          // the administrators' policy (name_admin)
    std::vector<gid_t> groups;  // the other user's group, then its supplementary groups
    bool administers;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.what; }

class Flags : public Administrators, public ::testing::WithParamInterface<FlagCase> {
protected:
    void TearDown() override {
        ipc::name_allow("", nullptr, 0);
        ipc::name_admin("", nullptr, 0);
        Administrators::TearDown();
    }
};

TEST_P(Flags, MessagesAndPulsesTellWhetherTheSenderAdministers) {
    const FlagCase& c = GetParam();
    ASSERT_EQ(ipc::name_allow("*", nullptr, 0), 0);
    ASSERT_EQ(ipc::name_admin(c.admin, nullptr, 0), 0);
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "whoami", ipc::NAME_FLAG_SYSTEM);
    // Taken at attach: later changes are for later names.
    ASSERT_EQ(ipc::name_admin("", nullptr, 0), 0);
    ASSERT_NE(attach, nullptr) << strerror(errno);
    // A guard pulse ends a receive that would wait forever.
    constexpr int kGuard = 99;
    const int self = ipc::ConnectAttach(0, 0, attach->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(self, -1) << strerror(errno);
    ipc::sigevent guard;
    ipc::SIGEV_PULSE_INIT(&guard, self, -1, kGuard, 0);
    ipc::timer_t timer;
    ASSERT_EQ(ipc::timer_create(CLOCK_MONOTONIC, &guard, &timer), 0);
    const itimerspec in{{0, 0}, {msgkit::test::kTimeout.count() / 1000, 0}};
    ipc::timer_settime(timer, 0, &in, nullptr);
    ASSERT_EQ(ipc::MsgSendPulse(self, -1, 7, 0), 0);  // this process's own

    Child client =
        SpawnAs(kOther, c.groups, "/bin/sh",
                {"-c", "msgkit --system pulse whoami 5 0 && msgkit --system send whoami 0x300"});
    struct Seen {
        bool pulse;
        int what;  // the pulse's code or the message's type
        ipc::_msg_info info;
    };
    std::vector<Seen> seen;
    // Until the pulse, and the close that follows the message (answered, so
    // that the client need not wait for it).
    bool got_pulse = false, got_message = false, got_close = false;
    while (!got_pulse || !got_close) {
        char msg[64] = {};
        ipc::_msg_info info;
        const int rcvid = ipc::MsgReceive(attach->chid, msg, sizeof msg, &info);
        ASSERT_NE(rcvid, -1) << strerror(errno);
        if (rcvid == 0) {
            ipc::_pulse pulse;
            memcpy(&pulse, msg, sizeof pulse);
            ASSERT_NE(pulse.code, kGuard)
                << "the client's pulse and message never came: " << client.Wait();
            seen.push_back({true, pulse.code, info});
            got_pulse = got_pulse || pulse.code == 5;
            continue;
        }
        uint16_t type;
        memcpy(&type, msg, sizeof type);
        seen.push_back({false, type, info});
        ipc::MsgReply(rcvid, 0, nullptr, 0);
        got_close = got_message && type == ipc::_IO_CLOSE;
        got_message = got_message || type == 0x300;
    }
    const Outcome end = client.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    const int16_t other_flags = c.administers ? ipc::MSG_INFO_ADMIN : 0;
    for (const Seen& s : seen) {
        const std::string what = std::string(s.pulse ? "pulse " : "type ") + std::to_string(s.what);
        if (s.pulse && s.what == 7) {  // from this process
            EXPECT_EQ(s.info.flags, ipc::MSG_INFO_ADMIN) << what;
            EXPECT_EQ(s.info.pid, getpid()) << what;
            EXPECT_EQ(s.info.uid, geteuid()) << what;
        } else if (s.pulse && s.what < 0) {  // the platform's own (a disconnect)
            EXPECT_EQ(s.info.flags, 0) << what;
            EXPECT_EQ(s.info.pid, 0) << what;
        } else {  // the other user's
            EXPECT_EQ(s.info.flags, other_flags) << what;
            EXPECT_EQ(s.info.uid, kOther) << what;
            EXPECT_EQ(s.info.gid, c.groups[0]) << what;
            EXPECT_GT(s.info.pid, 0) << what;
        }
    }
    ipc::timer_delete(timer);
    ipc::ConnectDetach(self);
    ipc::name_detach(attach, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, Flags,
    ::testing::Values(FlagCase{"NobodyNamed", "", {kOtherGroup}, false},
                      FlagCase{"AnotherUserNamed", "uid:1000", {kOtherGroup}, false},
                      FlagCase{"NamedByUid", "uid:65534", {kOtherGroup}, true},
                      FlagCase{
                          "NamedBySupplementaryGroup", "gid:4242", {kOtherGroup, kGroup}, true},
                      FlagCase{"NotInTheGroup", "gid:4242", {kOtherGroup}, false},
                      FlagCase{"Everyone", "*", {kOtherGroup}, true}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// Event registration

// A server that delivers events, and how a test makes it deliver: the
// sample server ticks by itself; kit-deliver-server delivers when asked.
struct Deliverer {
    const char* what;
    Server server;
    bool ticks;
};

const Deliverer kDeliverers[] = {
    {"Procedural", {"sample", "sample"}, true},
    {"ClassBased", {"kit-deliver-server", "deliver"}, false},
};

void PrintTo(const Deliverer& d, std::ostream* os) { *os << d.what; }

struct EventCase {
    const char* what;
    const char* admin;  // MSGKIT_ADMIN, or null for none
    bool taken;         // the other user's watch takes the registration
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.what; }

const EventCase kEventCases[] = {
    {"AnotherUserCannotTakeALiveRegistration", nullptr, false},
    {"AnAdministratorTakesIt", "uid:65534", true},
};

class Events : public Administrators,
               public ::testing::WithParamInterface<std::tuple<Deliverer, EventCase>> {
protected:
    // One delivery, where the server needs to be asked.
    void Deliver(const Deliverer& d) {
        if (d.ticks) return;
        Run("msgkit", {"--system", "--quiet", "send", d.server.name, "0x3f0", "0000", "i32:7"});
    }

    // Makes deliveries until `watcher` has printed `n` of them; false on
    // timeout or when it ends first.
    bool WaitForDeliveries(const Deliverer& d, Child* watcher, size_t n) {
        bool ended = false;
        const bool printed = msgkit::test::WaitUntil(
            [&] {
                if (Count(watcher->Out(), "code=1 ") >= n) return true;
                ended = !watcher->Running();
                if (!ended) Deliver(d);
                return ended;
            },
            msgkit::test::kTimeout, std::chrono::milliseconds(d.ticks ? 20 : 5));
        return printed && !ended;
    }

    // Waits for `child`'s end while making deliveries, so that a watch that
    // was let in gets the one it waits for.
    Outcome FinishWhileDelivering(const Deliverer& d, Child* child) {
        msgkit::test::WaitUntil(
            [&] {
                if (!child->Running()) return true;
                Deliver(d);
                return false;
            },
            msgkit::test::kTimeout, std::chrono::milliseconds(d.ticks ? 20 : 5));
        return child->Wait();
    }
};

TEST_P(Events, TheRealClientKeepsItsEvents) {
    const Deliverer& d = std::get<0>(GetParam());
    const EventCase& c = std::get<1>(GetParam());
    const std::string name = d.server.name;
    Child server;
    ASSERT_TRUE(StartSystemServer(d.server, c.admin, &server));
    // The service's real client: root's watch.
    Child client = Spawn("msgkit", {"--system", "watch", name});
    ASSERT_TRUE(WaitForDeliveries(d, &client, 1)) << client.Wait();

    Child other =
        SpawnAs(kOther, {kOtherGroup}, "msgkit", {"--system", "watch", "--count", "1", name});
    const Outcome taken = FinishWhileDelivering(d, &other);
    if (c.taken) {
        EXPECT_TRUE(taken.Exited(0)) << taken;
        EXPECT_EQ(Count(taken.out, "code=1 "), 1u) << taken;
    } else {
        EXPECT_TRUE(taken.Exited(1)) << taken;
        EXPECT_EQ(taken.out, "") << taken;
        EXPECT_EQ(
            taken.err,
            "msgkit: '" + name +
                "' refused the registration: another user's client holds its events, and only "
                "the server's administrators may take them over\n")
            << taken;
        // The real client still gets every delivery.
        const size_t before = Count(client.Out(), "code=1 ");
        EXPECT_TRUE(WaitForDeliveries(d, &client, before + 2)) << client.Out();
    }
    ASSERT_TRUE(client.Signal(SIGINT));
    const Outcome watched = client.Wait();
    EXPECT_TRUE(watched.Exited(0)) << watched;

    // Once that client is gone, the registration is free for anyone.
    Child next =
        SpawnAs(kOther, {kOtherGroup}, "msgkit", {"--system", "watch", "--count", "1", name});
    const Outcome free = FinishWhileDelivering(d, &next);
    EXPECT_TRUE(free.Exited(0)) << free;
    EXPECT_EQ(Count(free.out, "code=1 "), 1u) << free;

    const Outcome end = StopAsRoot(d.server, &server);
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(Count(end.err, "refused an event registration"), c.taken ? 0u : 1u) << end;
}

INSTANTIATE_TEST_SUITE_P(
    Flavours, Events,
    ::testing::Combine(::testing::ValuesIn(kDeliverers), ::testing::ValuesIn(kEventCases)),
    [](const ::testing::TestParamInfo<std::tuple<Deliverer, EventCase>>& info) {
        return std::string(std::get<0>(info.param).what) + "_" + std::get<1>(info.param).what;
    });

}  // namespace
