// The system name scope and access beyond the server's own user, end to
// end: real servers in the test's system directory, real clients run as
// another user (uid 65534) with and without a group.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <msgkit/ipc.h>

#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;

// Three fixtures divide the work. SystemScope needs root: its tests run servers in the system name
// directory, use SpawnAs to put a client or a server under another uid, and stop each server
// before they judge its exit status or its log. Environment runs servers whose settings must end
// them before they attach, and looks for entries left behind. Calls uses the ipc functions in this
// process, where scope and policies stay set from one call to the next, so its TearDown puts the
// defaults back. Tests that change the system directory's owner or mode do it before they start
// the program under test.
constexpr uid_t kOther = 65534;
constexpr gid_t kOtherGroup = 65534;
constexpr gid_t kGroup = 4242;  // a group nobody else on the machine has

// One value in, one value out: what a served client gets back.
const std::vector<std::string> kSend = {"--system", "send", "sample", "0x303", "0000", "i32:5"};

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Puts a file of `text` owned by uid 65534 at `path`, in place of whatever
// stands there: what another member of the directory's group could do
// where it is not sticky.
void PlantForeignFile(const std::string& path, const std::string& text) {
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chown(path.c_str(), kOther, kOtherGroup), 0) << path;
}

// The tests start their servers as root unless they use SpawnAs, so root is both the servers' own
// user and the user who stops them.
class SystemScope : public msgkit::test::ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();  // first: TearDown undoes it, also after a skip
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the system scope takes root's names only";
    }

    // `sample` in the system scope with `allow` as MSGKIT_ALLOW (none when
    // null).
    ::testing::AssertionResult StartSystemSample(const char* allow, Child* server) {
        // On success the caller has a running server and must stop it. The failure is returned,
        // not raised, so that ASSERT_TRUE ends the calling test.
        SpawnOptions options;
        options.env = {"MSGKIT_SCOPE=system"};
        // Null leaves the variable unset, while "" sets it to nothing; the Access cases expect the
        // same refusal from both.
        if (allow != nullptr) options.env.push_back(std::string("MSGKIT_ALLOW=") + allow);
        *server = Spawn("sample", {}, options);
        if (!WaitForSystemName("sample", server))
            return ::testing::AssertionFailure() << "sample did not attach: " << server->Wait();
        return ::testing::AssertionSuccess();
    }
};

struct AccessCase {
    const char* what;
    const char* allow;          // MSGKIT_ALLOW, or null for none
    std::vector<gid_t> groups;  // the client's group, then its supplementary groups
    bool served;
};

// Lets the test framework print a case by its name and not as raw bytes.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.what; }

class Access : public SystemScope, public ::testing::WithParamInterface<AccessCase> {};

// Each case has a server of its own, tried first by the other user and then by root. The second
// try shows that a refusal came from the policy and not from a server that serves nobody.
TEST_P(Access, OtherUsersAreServedOnlyAsThePolicySays) {
    const AccessCase& c = GetParam();
    Child server;
    ASSERT_TRUE(StartSystemSample(c.allow, &server));
    Outcome end = SpawnAs(kOther, c.groups, "msgkit", kSend).Wait();
    if (c.served) {
        EXPECT_TRUE(end.Exited(0)) << end;
        EXPECT_NE(end.out.find("status 0"), std::string::npos) << end;
    } else {
        EXPECT_TRUE(end.Exited(1)) << end;
        // The whole text is compared: the client fails when it opens the name, before it sends
        // anything.
        EXPECT_EQ(end.err, "msgkit: cannot open 'sample': Permission denied\n") << end;
    }
    // The server's own user is served whatever the policy.
    const Outcome own = Run("msgkit", kSend);
    EXPECT_TRUE(own.Exited(0)) << own;
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
}

// The policy gid:4242 meets the group as a supplementary one, as the primary one and not at all:
// served, served, refused. The list "uid:1000,gid:4242" shows that one matching entry is enough.
INSTANTIATE_TEST_SUITE_P(
    Policies, Access,
    ::testing::Values(AccessCase{"DefaultRefusesOthers", nullptr, {kOtherGroup}, false},
                      AccessCase{"EmptyIsTheDefault", "", {kOtherGroup}, false},
                      AccessCase{"AllowedUid", "uid:65534", {kOtherGroup}, true},
                      AccessCase{"AllowedUserName", "uid:nobody", {kOtherGroup}, true},
                      AccessCase{"AnotherUid", "uid:1000", {kOtherGroup}, false},
                      AccessCase{"SupplementaryGroup", "gid:4242", {kOtherGroup, kGroup}, true},
                      AccessCase{"PrimaryGroup", "gid:4242", {kGroup}, true},
                      AccessCase{"NotInTheGroup", "gid:4242", {kOtherGroup}, false},
                      AccessCase{"GroupInAList", "uid:1000,gid:4242", {kOtherGroup, kGroup}, true},
                      AccessCase{"Everyone", "*", {kOtherGroup}, true}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.what); });

// A message too large for one frame from another user: the server reads
// the rest from the sender the way it asks any sender.
TEST_F(SystemScope, LargeMessagesOfAnotherUserAreRead) {
    Child server;
    ASSERT_TRUE(StartSystemSample("uid:65534", &server));
    const std::string tail = "0123456789abcdef";
    const std::string fill(32768, 'a');
    const int length = static_cast<int>(2 * fill.size() + tail.size());
    const Outcome end = SpawnAs(kOther, {kOtherGroup}, "msgkit",
                                {"--system", "--json", "send", "--reply-size", "20", "sample",
                                 "0x305", "0000", "i32:" + std::to_string(length), "i32:16",
                                 "str:" + fill, "str:" + fill, "str:" + tail})
                            .Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    // The data's length (65552), then its last 16 bytes reversed.
    EXPECT_NE(end.out.find("\"status\":0,\"reply\":\"1000010066656463626139383736353433323130\""),
              std::string::npos)
        << end.out;
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
}

// The socket file lets in whoever the policy may allow, and nobody else.
TEST_F(SystemScope, SocketModeFollowsThePolicy) {
    const struct {
        const char* allow;
        mode_t mode;
        gid_t group;
    } cases[] = {
        {nullptr, 0600, 0}, {"gid:4242", 0660, kGroup}, {"uid:65534", 0666, 0}, {"*", 0666, 0}};
    for (const auto& c : cases) {
        Child server;
        ASSERT_TRUE(StartSystemSample(c.allow, &server));
        struct stat st;
        ASSERT_EQ(stat((system_dir() + "/sample").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << (c.allow ? c.allow : "(none)");
        EXPECT_EQ(st.st_gid, c.group) << (c.allow ? c.allow : "(none)");
        EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
        EXPECT_TRUE(server.Wait().Exited(0));
    }
}

// A refused process is told at once and named in the server's log once,
// however often it tries.
TEST_F(SystemScope, RefusedPeerIsLoggedOncePerProcess) {
    Child server;
    ASSERT_TRUE(StartSystemSample("uid:1000", &server));
    const std::string home = scratch_dir() + "/other";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kOther, kOtherGroup), 0);
    ASSERT_EQ(chmod(scratch_dir().c_str(), 0711), 0);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Three tries, each refused with EACCES: exit 0.
        if (setgroups(0, nullptr) == -1 || setgid(kOtherGroup) == -1 || setuid(kOther) == -1)
            _exit(2);
        setenv("MSGKIT_NAME_DIR", home.c_str(), 1);
        for (int i = 0; i < 3; ++i)
            if (ipc::name_open("sample", 0) != -1 || errno != EACCES) _exit(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    const Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    const std::string line = "sample: refused a connection to 'sample' from pid " +
                             std::to_string(pid) + " (uid 65534, gid 65534): not allowed\n";
    EXPECT_EQ(Count(end.err, line), 1u) << end;
    EXPECT_EQ(Count(end.err, "refused"), 1u) << end;
}

// msgkit works in the system scope, and without --system finds its names
// after the user's own.
TEST_F(SystemScope, ToolListsSendsAndStops) {
    Child system, user;
    ASSERT_TRUE(StartSystemSample(nullptr, &system));
    user = Spawn("sample");
    ASSERT_TRUE(WaitForName("sample", &user));
    Child program = Spawn("program", {}, SpawnOptions{{"MSGKIT_SCOPE=system"}, {}});
    ASSERT_TRUE(WaitForSystemName("program", &program));

    const Outcome both = Run("msgkit", {"--json", "list"});
    ASSERT_TRUE(both.Exited(0)) << both;
    // Each name's object starts so; the server's user and unit follow.
    EXPECT_NE(both.out.find("{\"name\":\"program\",\"pid\":" + std::to_string(program.pid()) +
                            ",\"live\":true,\"scope\":\"system\","),
              std::string::npos)
        << both.out;
    const size_t user_sample =
        both.out.find("{\"name\":\"sample\",\"pid\":" + std::to_string(user.pid()) +
                      ",\"live\":true,\"scope\":\"user\",");
    const size_t system_sample =
        both.out.find("{\"name\":\"sample\",\"pid\":" + std::to_string(system.pid()) +
                      ",\"live\":true,\"scope\":\"system\",");
    EXPECT_NE(user_sample, std::string::npos) << both.out;
    EXPECT_NE(system_sample, std::string::npos) << both.out;
    EXPECT_LT(user_sample, system_sample) << "the user's first: " << both.out;
    EXPECT_EQ(both.out.find('}', user_sample) + 2, system_sample)
        << "one after the other: " << both.out;
    const Outcome only_system = Run("msgkit", {"--system", "list"});
    ASSERT_TRUE(only_system.Exited(0)) << only_system;
    // The SCOPE column, then USER and UNIT.
    EXPECT_EQ(Count(only_system.out, " system  "), 2u) << only_system.out;
    EXPECT_EQ(Count(only_system.out, " user    "), 0u) << only_system.out;
    const Outcome only_user = Run("msgkit", {"--user", "list"});
    EXPECT_EQ(Count(only_user.out, "\n"), 2u) << only_user.out;
    EXPECT_EQ(only_user.out.find("program"), std::string::npos) << only_user.out;

    EXPECT_TRUE(Run("msgkit", kSend).Exited(0));
    EXPECT_TRUE(Run("msgkit", {"send", "program", "0x300"}).Exited(0))
        << "found in the system scope";
    EXPECT_TRUE(Run("msgkit", {"--user", "send", "program", "0x300"}).Exited(1));
    // Without a scope the user's own "sample" comes first.
    EXPECT_TRUE(Run("msgkit", {"stop", "sample"}).Exited(0));
    EXPECT_TRUE(user.Wait().Exited(0));
    EXPECT_TRUE(system.Running());
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(system.Wait().Exited(0));
    EXPECT_TRUE(Run("msgkit", {"stop", "program"}).Exited(0));
    EXPECT_TRUE(program.Wait().Exited(0));
}

// A service sees who sent each message, as the kernel tells it; here the
// test itself is the server, attached through the attach flag.
TEST_F(SystemScope, MessagesCarryTheSendersUidAndGid) {
    ASSERT_EQ(ipc::name_allow("*", nullptr, 0), 0);
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "whoami", ipc::NAME_FLAG_SYSTEM);
    ASSERT_EQ(ipc::name_allow("", nullptr, 0), 0);
    ASSERT_NE(attach, nullptr) << strerror(errno);
    struct stat st;
    EXPECT_EQ(lstat((system_dir() + "/whoami").c_str(), &st), 0) << "in the system scope";
    // A guard pulse ends a receive that would wait forever.
    const int self = ipc::ConnectAttach(0, 0, attach->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ipc::sigevent guard;
    ipc::SIGEV_PULSE_INIT(&guard, self, -1, 1, 0);
    ipc::timer_t timer;
    ASSERT_EQ(ipc::timer_create(CLOCK_MONOTONIC, &guard, &timer), 0);
    const itimerspec in{{0, 0}, {msgkit::test::kTimeout.count() / 1000, 0}};
    ipc::timer_settime(timer, 0, &in, nullptr);

    Child client =
        SpawnAs(kOther, {kOtherGroup, kGroup}, "msgkit", {"--system", "send", "whoami", "0x300"});
    std::vector<std::pair<uint16_t, std::pair<uid_t, gid_t>>> seen;
    for (;;) {
        char msg[64] = {};
        ipc::_msg_info info;
        const int rcvid = ipc::MsgReceive(attach->chid, msg, sizeof msg, &info);
        if (rcvid <= 0) break;  // the guard, or the client left
        uint16_t type;
        memcpy(&type, msg, sizeof type);
        seen.push_back({type, {info.uid, info.gid}});
        ipc::MsgReply(rcvid, 0, nullptr, 0);
        if (type == ipc::_IO_CLOSE) break;
    }
    const Outcome end = client.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, ipc::_IO_CONNECT);
    EXPECT_EQ(seen[1].first, 0x300);
    for (const auto& [type, who] : seen) {
        EXPECT_EQ(who.first, kOther) << "type " << type;
        EXPECT_EQ(who.second, kOtherGroup) << "type " << type;
    }
    ipc::timer_delete(timer);
    ipc::ConnectDetach(self);
    ipc::name_detach(attach, 0);
}

// A stale system name is reclaimed like a user one; a live one is never
// taken.
TEST_F(SystemScope, ClaimsAndReclaimsLikeTheUserScope) {
    Child first;
    ASSERT_TRUE(StartSystemSample(nullptr, &first));
    const Outcome second = Run("sample", {}, SpawnOptions{{"MSGKIT_SCOPE=system"}, {}});
    EXPECT_TRUE(second.Exited(1)) << second;
    EXPECT_NE(second.err.find("Can not attach the name 'sample': File exists"), std::string::npos)
        << second;
    ASSERT_TRUE(first.Signal(SIGKILL));
    first.Wait();
    Child next;
    ASSERT_TRUE(StartSystemSample(nullptr, &next));
    EXPECT_TRUE(Run("msgkit", kSend).Exited(0));
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(next.Wait().Exited(0));
}

// Root makes the directory when it is missing; whatever root's umask,
// every user sees its names and who serves them.
TEST_F(SystemScope, MissingDirectoryIsMadeForEveryone) {
    ASSERT_EQ(rmdir(system_dir().c_str()), 0);
    Child server =
        Spawn("/bin/sh", {"-c", "umask 077; exec \"$0\"", msgkit::test::BinPath("sample")},
              SpawnOptions{{"MSGKIT_SCOPE=system"}, {}});
    ASSERT_TRUE(WaitForSystemName("sample", &server)) << server.Wait();
    struct stat st;
    ASSERT_EQ(stat(system_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const Outcome list =
        SpawnAs(kOther, {kOtherGroup}, "msgkit", {"--system", "--json", "list"}).Wait();
    EXPECT_TRUE(list.Exited(0)) << list;
    EXPECT_NE(list.out.find("{\"name\":\"sample\",\"pid\":" + std::to_string(server.pid()) +
                            ",\"live\":true,\"scope\":\"system\","),
              std::string::npos)
        << list.out;
    // The server's user is what it published; its executable, which only
    // its own user and root may read, is unknown to the other user.
    EXPECT_NE(list.out.find(",\"uid\":" + std::to_string(geteuid()) + ","), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find(",\"executable\":null}"), std::string::npos) << list.out;
    const Outcome status =
        SpawnAs(kOther, {kOtherGroup}, "msgkit", {"--system", "status", "sample"}).Wait();
    EXPECT_TRUE(status.Exited(0)) << status;
    EXPECT_NE(status.out.find("\nexecutable:    unknown\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\npid:           " + std::to_string(server.pid()) + "\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\nconnections:   0\n"), std::string::npos) << status.out;
    EXPECT_EQ(status.err, "");
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
}

TEST_F(SystemScope, UnprivilegedServerIsRefusedClearly) {
    const Outcome end =
        SpawnAs(kOther, {kOtherGroup}, "sample", {}, SpawnOptions{{"MSGKIT_SCOPE=system"}, {}})
            .Wait();
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.err,
              "sample: only root may attach names in the system name directory " + system_dir() +
                  " (this is uid 65534)\nsample: Can not attach the name 'sample': Operation not "
                  "permitted\n");
}

// The administrator's group may attach there too.
TEST_F(SystemScope, TheDirectorysGroupMayAttach) {
    ASSERT_EQ(chown(system_dir().c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(system_dir().c_str(), 01775), 0);
    Child server = SpawnAs(kOther, {kOtherGroup, kGroup}, "sample", {},
                           SpawnOptions{{"MSGKIT_SCOPE=system"}, {}});
    ASSERT_TRUE(WaitForSystemName("sample", &server)) << server.Wait();
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(1))
        << "root is another user to it";
    EXPECT_TRUE(
        SpawnAs(kOther, {kOtherGroup}, "msgkit", {"--system", "stop", "sample"}).Wait().Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
}

// A directory of the service's own user (the runtime directory a service
// manager makes for a unit's user) is not root's: refused, saying what to
// make instead.
TEST_F(SystemScope, DirectoryOfTheServicesOwnUserIsRefused) {
    ASSERT_EQ(chown(system_dir().c_str(), kOther, kOtherGroup), 0);
    const Outcome end =
        SpawnAs(kOther, {kOtherGroup}, "sample", {}, SpawnOptions{{"MSGKIT_SCOPE=system"}, {}})
            .Wait();
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.err,
              "sample: the system name directory " + system_dir() +
                  " is owned by uid 65534, not by root (for services of another user: root's, mode "
                  "1775, with their group)\nsample: Can not attach the name 'sample': Permission "
                  "denied\n");
    EXPECT_FALSE(msgkit::test::IsAttached(system_dir() + "/sample"));
}

// Another user's file linked in at the places of a name's lock, status
// and description before the server attaches is never opened for writing:
// the server makes its files new.
TEST_F(SystemScope, FilesLinkedInBeforeAttachAreLeftAlone) {
    const std::string theirs = scratch_dir() + "/theirs";
    ASSERT_NO_FATAL_FAILURE(PlantForeignFile(theirs, "theirs\n"));
    ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
    for (const char* file : {".sample.lock", ".sample.status", ".sample.interface"})
        ASSERT_EQ(link(theirs.c_str(), (system_dir() + "/" + file).c_str()), 0) << file;
    Child server;
    ASSERT_TRUE(StartSystemSample(nullptr, &server));
    struct stat st;
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(ReadAll(theirs), "theirs\n");
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u) << "still linked beside the name";
    const Outcome status = Run("msgkit", {"--system", "--json", "status", "sample"});
    EXPECT_TRUE(status.Exited(0)) << status;
    EXPECT_NE(status.out.find("\"connections\":0,"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\"description\":true"), std::string::npos) << status.out;
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
}

// A status record, a description or a socket beside a live name that is
// not the lock owner's own is not the server's word: status and describe
// do not show it, and no client connects to the socket.
TEST_F(SystemScope, ForeignFilesBesideALiveNameAreNotBelieved) {
    Child server;
    ASSERT_TRUE(StartSystemSample(nullptr, &server));
    // The server's own record, as another user's file, with a forged count.
    const std::string status_path = system_dir() + "/.sample.status";
    std::string record = ReadAll(status_path);
    ASSERT_EQ(record.size(), 32u);
    const int32_t forged = 999999;
    memcpy(&record[24], &forged, sizeof forged);
    ASSERT_NO_FATAL_FAILURE(PlantForeignFile(status_path, record));
    ASSERT_NO_FATAL_FAILURE(
        PlantForeignFile(system_dir() + "/.sample.interface", "forged description\n"));

    const Outcome status = Run("msgkit", {"--system", "--json", "status", "sample"});
    EXPECT_TRUE(status.Exited(0)) << status;
    EXPECT_EQ(status.out.find("999999"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("65534"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\"uid\":0,"), std::string::npos) << status.out;
    const Outcome describe = Run("msgkit", {"--system", "describe", "sample"});
    EXPECT_EQ(describe.out.find("forged"), std::string::npos) << describe;
    EXPECT_FALSE(describe.Exited(0)) << describe;

    // An impostor's socket in place of the server's.
    const std::string sock = system_dir() + "/sample";
    ASSERT_EQ(unlink(sock.c_str()), 0);
    const int impostor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_NE(impostor, -1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(impostor, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(impostor, 16), 0);
    ASSERT_EQ(chown(sock.c_str(), kOther, kOtherGroup), 0);
    const Outcome ping = Run("msgkit", {"--system", "--timeout", "1000", "ping", "sample"});
    EXPECT_FALSE(ping.Exited(0)) << ping;
    pollfd p{impostor, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a client connected to the impostor";
    const Outcome list = Run("msgkit", {"--system", "--json", "list"});
    EXPECT_NE(list.out.find("{\"name\":\"sample\",\"pid\":" + std::to_string(server.pid()) +
                            ",\"live\":false"),
              std::string::npos)
        << list.out;
    close(impostor);
}

TEST_F(SystemScope, UnsafeDirectoryIsRefusedByName) {
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::string reason;
    } cases[] = {
        {"not root's", kOther, 0755,
         "is owned by uid 65534, not by root (for services of another user: root's, mode 1775, "
         "with their group)"},
        {"writable by all", 0, 0777, "may be written by any user (mode 0777): set mode 1775"},
        {"sticky but writable by all", 0, 01777,
         "may be written by any user (mode 1777): set mode 1775"},
        {"writable by all but its group", 0, 0757,
         "may be written by any user (mode 0757): set mode 0755"},
        {"writable by its group, not sticky", 0, 0775,
         "may be written by its group but is not sticky (mode 0775): set mode 1775 (chmod +t " +
             system_dir() + ")"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chown(system_dir().c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(system_dir().c_str(), c.mode), 0);
        const Outcome end = Run("sample", {}, SpawnOptions{{"MSGKIT_SCOPE=system"}, {}});
        EXPECT_TRUE(end.Exited(1)) << c.what << ": " << end;
        EXPECT_NE(end.err.find("sample: the system name directory " + system_dir() + " " +
                               c.reason + "\n"),
                  std::string::npos)
            << c.what << ": " << end;
        const Outcome list = Run("msgkit", {"--system", "list"});
        EXPECT_TRUE(list.Exited(1)) << c.what << ": " << list;
        EXPECT_NE(list.err.find(c.reason), std::string::npos) << c.what << ": " << list;
    }
}

// What a server refuses to start with, before it attaches anything.  These
// need no root.
class Environment : public msgkit::test::ProcessTest {};

TEST_F(Environment, BadSettingsStopTheServerNamingTheBadPart) {
    const struct {
        std::vector<std::string> env;
        std::string message;
    } cases[] = {
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:no-such-user"},
         "'uid:no-such-user' names no user"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=gid:no-such-group"},
         "'gid:no-such-group' names no group"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:"}, "'uid:' names no user"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:-1"}, "'uid:-1' names no user"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:1000,,gid:0"},
         "an empty entry in 'uid:1000,,gid:0'"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:1000,"}, "an empty entry in 'uid:1000,'"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=everyone"},
         "'everyone' is neither uid:USER nor gid:GROUP"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW= *"}, "' *' is neither uid:USER nor gid:GROUP"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=*,uid:0"}, "'*' allows everyone and stands alone"},
        {{"MSGKIT_SCOPE=global"}, "MSGKIT_SCOPE is 'global', neither 'user' nor 'system'"},
        {{"MSGKIT_ALLOW=*"}, "MSGKIT_ALLOW lets other users in only with MSGKIT_SCOPE=system"},
        {{"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=*", "MSGKIT_ADMIN=uid:no-such-user"},
         "MSGKIT_ADMIN is not a policy: 'uid:no-such-user' names no user"},
        {{"MSGKIT_ADMIN=gid:"}, "MSGKIT_ADMIN is not a policy: 'gid:' names no group"},
        {{"MSGKIT_ADMIN=*,uid:0"},
         "MSGKIT_ADMIN is not a policy: '*' allows everyone and stands alone"},
    };
    for (const char* exe : {"sample", "program", "server"}) {
        for (const auto& c : cases) {
            const Outcome end = Run(exe, {}, SpawnOptions{c.env, {}});
            EXPECT_TRUE(end.Exited(1)) << exe << " " << c.env.back() << ": " << end;
            EXPECT_NE(end.err.find(std::string(exe) + ": "), std::string::npos) << end;
            EXPECT_NE(end.err.find(c.message), std::string::npos)
                << exe << " " << c.env.back() << ": " << end;
            EXPECT_FALSE(HasNameEntry(exe));
            struct stat st;
            EXPECT_EQ(lstat((system_dir() + "/" + exe).c_str(), &st), -1) << "attached nothing";
        }
    }
}

// The platform calls themselves, in process.
class Calls : public msgkit::test::ProcessTest {
protected:
    // The tests here share one process, so a policy or scope left set would carry over to
    // whichever runs next.
    void TearDown() override {
        ipc::name_allow("", nullptr, 0);
        ipc::name_admin("", nullptr, 0);
        ipc::name_scope(ipc::NAME_SCOPE_ANY);
        ProcessTest::TearDown();
    }
};

TEST_F(Calls, PoliciesParseOrSayWhatIsWrong) {
    for (const char* good :
         {"", "*", "uid:0", "uid:root", "gid:0", "gid:root", "uid:1000,gid:0,uid:65534"}) {
        char why[128] = "x";
        EXPECT_EQ(ipc::name_allow(good, why, sizeof why), 0) << good << ": " << why;
        EXPECT_STREQ(why, "") << good;
    }
    ASSERT_EQ(ipc::name_allow("uid:0", nullptr, 0), 0);
    char why[128] = "";
    errno = 0;
    EXPECT_EQ(ipc::name_allow("uid:0,gid:", why, sizeof why), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(why, "'gid:' names no group");
    EXPECT_EQ(ipc::name_allow(nullptr, nullptr, 0), -1);
    // The administrators' policy is read by the same rules.
    for (const char* good : {"", "*", "uid:root", "gid:0,uid:65534"}) {
        char admin_why[128] = "x";
        EXPECT_EQ(ipc::name_admin(good, admin_why, sizeof admin_why), 0)
            << good << ": " << admin_why;
        EXPECT_STREQ(admin_why, "") << good;
    }
    errno = 0;
    EXPECT_EQ(ipc::name_admin("uid:0,gid:", why, sizeof why), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(why, "'gid:' names no group");
    EXPECT_EQ(ipc::name_admin(nullptr, nullptr, 0), -1);
    // A policy that did not parse left the one before in force: still
    // "uid:0", which the user scope refuses.
    errno = 0;
    EXPECT_EQ(ipc::name_attach(nullptr, "wide", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(HasNameEntry("wide"));
    ASSERT_EQ(ipc::name_allow("", nullptr, 0), 0);
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "narrow", 0);
    EXPECT_NE(attach, nullptr) << strerror(errno);
    if (attach != nullptr) ipc::name_detach(attach, 0);
}

TEST_F(Calls, ScopeChoiceIsCheckedAndKept) {
    errno = 0;
    EXPECT_EQ(ipc::name_scope(3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ipc::name_scope(ipc::NAME_SCOPE_SYSTEM), ipc::NAME_SCOPE_ANY);
    char dir[256];
    if (geteuid() == 0) {
        ASSERT_EQ(ipc::name_directory(dir, sizeof dir), 0);
        EXPECT_EQ(dir, system_dir());
    } else {
        errno = 0;
        EXPECT_EQ(ipc::name_directory(dir, sizeof dir), -1)
            << "the test's system directory is not root's";
        EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(ipc::name_scope(ipc::NAME_SCOPE_USER), ipc::NAME_SCOPE_SYSTEM);
    ASSERT_EQ(ipc::name_directory(dir, sizeof dir), 0);
    EXPECT_EQ(dir, name_dir());
}

}  // namespace
