// Access: a process of another user cannot connect to, list, attach or
// replace the names of this user's directory, even when the directory and
// the socket are opened up for it; and a name never resolves outside the
// directory, not even to a live server's socket.  A user whose fallback
// name directory another user took first still finds the system's names;
// and a client tells where its buffers lie only to a server of its own
// user.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/sample_protocol.h>

#include "region.h"
#include "stress.h"
#include "wire.h"

namespace stress {
namespace {

ino_t Inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "what result errno" lines of stress-peer nobody.
std::map<std::string, std::pair<long, int>> Tries(const std::string& out) {
    std::map<std::string, std::pair<long, int>> tries;
    std::istringstream lines(out);
    std::string what;
    long result;
    int err;
    while (lines >> what >> result >> err) tries[what] = {result, err};
    return tries;
}

struct Opening {
    const char* what;
    bool opened;  // directory searchable and socket writable for others
};

class OtherUser : public StressTest, public ::testing::WithParamInterface<Opening> {};

TEST_P(OtherUser, CannotConnectListAttachOrReplace) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the test runs a child as uid 65534 to play another user";
    const Opening& opening = GetParam();
    Child server;
    ASSERT_TRUE(Start("sample", "sample", &server));
    const std::string socket = name_dir() + "/sample";
    const ino_t inode = Inode(socket);
    const std::string parent = name_dir().substr(0, name_dir().rfind('/'));
    if (opening.opened) {
        ASSERT_EQ(chmod(parent.c_str(), 0711), 0);
        ASSERT_EQ(chmod(name_dir().c_str(), 0711), 0);  // private enough for the platform
        ASSERT_EQ(chmod(socket.c_str(), 0777), 0);
    }

    const Outcome end = Run("stress-peer", {"nobody", name_dir(), "sample"});
    ASSERT_TRUE(end.Exited(0)) << end;
    auto tries = Tries(end.out);
    // What the other user may get at best: a socket that refuses it.
    const std::pair<long, int> refused{-1, EACCES};
    const std::map<std::string, std::pair<long, int>> expected = {
        {"name_open", refused},
        {"name_list", refused},
        {"name_attach_same", refused},
        {"name_attach_new", refused},
        {"raw_connect", opening.opened ? std::pair<long, int>{2, 0} : refused},
        {"unlink", refused},
        {"rename", refused},
        {"create", refused},
        {"lock", refused},
    };
    for (const auto& [what, result] : expected) {
        EXPECT_EQ(tries[what], result) << what << " as uid 65534 gave " << tries[what].first << " ("
                                       << strerror(tries[what].second) << ")";
    }

    ASSERT_EQ(chmod(name_dir().c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), 0700), 0);
    EXPECT_EQ(Inode(socket), inode) << "the name was replaced";
    for (const char* planted : {"intruder", "moved", "planted"})
        EXPECT_EQ(Inode(name_dir() + "/" + planted), 0u) << planted;
    const int coid = OpenName("sample");
    EXPECT_EQ(SendType(coid, MSG_IN_OUT, 8), 0) << "the server no longer serves its own user";
    EXPECT_TRUE(server.Running()) << server.Wait();
    ipc::name_close(coid);
}

INSTANTIATE_TEST_SUITE_P(Directories, OtherUser,
                         ::testing::Values(Opening{"private", false}, Opening{"opened_up", true}),
                         [](const ::testing::TestParamInfo<Opening>& info) {
                             return std::string(info.param.what);
                         });

class Names : public StressTest {};

// Each of these would lead to the live server's socket if it were taken as
// a path; none is taken.
TEST_F(Names, NeverResolveOutsideTheDirectory) {
    Child server;
    ASSERT_TRUE(Start("sample", "sample", &server));
    const std::string dir = name_dir().substr(name_dir().rfind('/') + 1);
    const std::string paths[] = {"../" + dir + "/sample", "./sample",    "sample/", "/sample",
                                 name_dir() + "/sample",  "x/../sample", "..",      ".sample"};
    for (const std::string& name : paths) {
        errno = 0;
        EXPECT_EQ(ipc::name_open(name.c_str(), 0), -1) << name;
        EXPECT_TRUE(errno == EINVAL || errno == ENAMETOOLONG) << name << ": " << strerror(errno);
        errno = 0;
        EXPECT_EQ(ipc::name_attach(nullptr, name.c_str(), 0), nullptr) << name;
        EXPECT_TRUE(errno == EINVAL || errno == ENAMETOOLONG) << name << ": " << strerror(errno);
    }
    // Nothing was attached or created anywhere on the way.
    EXPECT_EQ(Inode(name_dir() + "/x"), 0u);
    EXPECT_EQ(Inode(name_dir() + "/.sample"), 0u);
    const int coid = OpenName("sample");
    EXPECT_EQ(SendType(coid, MSG_IN_OUT, 8), 0);
    EXPECT_TRUE(server.Running()) << server.Wait();
    ipc::name_close(coid);
}

// --- a fallback name directory taken by another user ------------------------

// The user whose /tmp/msgkit-<uid> is taken: no other test runs as it, so
// that the directory, shared by every test on the machine, is this one's.
constexpr uid_t kSquatted = 47113;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SquattedDirectory : public StressTest {
protected:
    void SetUp() override {
        StressTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: uid 65534 takes another user's directory first";
        // The directory is the machine's, not this run's: another run of
        // the suite at the same time waits here for its turn.
        lock_fd_ = open((dir_ + ".test-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(lock_fd_, -1) << strerror(errno);
        ASSERT_EQ(flock(lock_fd_, LOCK_EX), 0) << strerror(errno);
        // Whatever a run that was killed left there goes, files and all.
        nftw(
            dir_.c_str(),
            [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0) << dir_ << ": " << strerror(errno);
        made_ = true;
        ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0) << strerror(errno);
    }
    void TearDown() override {
        if (made_) {
            EXPECT_EQ(rmdir(dir_.c_str()), 0) << dir_ << ": " << strerror(errno);
        }
        if (lock_fd_ != -1) close(lock_fd_);
        StressTest::TearDown();
    }
    // Runs `exe` as the user, with neither MSGKIT_NAME_DIR nor
    // XDG_RUNTIME_DIR set: its user directory is the one in /tmp.
    Outcome RunAsTheUser(const std::string& exe, const std::vector<std::string>& args) {
        std::vector<std::string> all{"-u", "MSGKIT_NAME_DIR", "-u", "XDG_RUNTIME_DIR",
                                     msgkit::test::BinPath(exe)};
        all.insert(all.end(), args.begin(), args.end());
        return SpawnAs(kSquatted, {kSquatted}, "/usr/bin/env", all).Wait();
    }

    const std::string dir_ = "/tmp/msgkit-" + std::to_string(kSquatted);
    const std::string problem_ =
        dir_ + " is owned by uid 65534, not by this user (uid " + std::to_string(kSquatted) + ")";
    bool made_ = false;
    int lock_fd_ = -1;
};

TEST_F(SquattedDirectory, SystemNamesAreFoundWithOneWarningAndAttachStillRefuses) {
    msgkit::test::SpawnOptions options;
    options.env = {"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=uid:" + std::to_string(kSquatted)};
    Child server = Spawn("sample", {}, options);
    ASSERT_TRUE(WaitForSystemName("sample", &server)) << server.Wait();

    // Every lookup finds the system's name; the user is warned once.
    const Outcome lookups = RunAsTheUser("stress-peer", {"lookups", "sample"});
    ASSERT_TRUE(lookups.Exited(0)) << lookups;
    auto tries = Tries(lookups.out);
    const std::pair<long, int> system{ipc::NAME_SCOPE_SYSTEM, 0};
    const std::map<std::string, std::pair<long, int>> expected = {
        {"name_query", {0, 0}},        {"name_query_scope", system}, {"name_list", {1, 0}},
        {"name_list_scope", system},   {"name_open", {0, 0}},        {"send", {0, 0}},
        {"name_attach", {-1, EACCES}},
    };
    for (const auto& [what, result] : expected) {
        EXPECT_EQ(tries[what], result) << what << " gave " << tries[what].first << " ("
                                       << strerror(tries[what].second) << ")\n"
                                       << lookups;
    }
    EXPECT_EQ(lookups.err,
              "stress-peer: " + problem_ + "; looking names up in the system scope only\n");

    // The tool, likewise.
    const Outcome ping = RunAsTheUser("msgkit", {"ping", "-n", "3", "sample"});
    EXPECT_TRUE(ping.Exited(0)) << ping;
    EXPECT_NE(ping.out.find("3 round trips to 'sample'"), std::string::npos) << ping;
    EXPECT_EQ(Count(ping.err, "looking names up in the system scope only"), 1u) << ping;

    // A server of the user's own still cannot attach there.
    const Outcome attach = RunAsTheUser("sample", {});
    EXPECT_TRUE(attach.Exited(1)) << attach;
    EXPECT_NE(attach.err.find(problem_), std::string::npos) << attach;
    EXPECT_NE(attach.err.find("Can not attach the name 'sample': Permission denied"),
              std::string::npos)
        << attach;

    EXPECT_TRUE(server.Running()) << server.Wait();
    EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
}

// --- where a client's buffers lie, told to its server -----------------------

namespace region = ipc::region;
using ipc::wire::Header;

constexpr uint32_t kLargeMessage = 40000;  // past the region: it goes by socket
constexpr uint32_t kBigReply = 65536;

// What a raw server saw in a real client's region while the client's send
// of a large message, with a big reply buffer and no timeout, waited for it.
struct Offered {
    int stage = 0;  // how far the raw server got: kAnswered at the end
    uint32_t msglen = 0;
    uint32_t cap = 0;
    region::PartList request;  // the request area, read as a part list
    region::PartList reply_parts;
    uint32_t reply_offered = 0;
};
enum Stage { kListening = 1, kAccepted, kOpened, kTookTheMessage, kAnswered };

bool AllZero(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    return std::all_of(bytes, bytes + n, [](unsigned char c) { return c == 0; });
}

bool SendFrame(int fd, const Header& h) { return send(fd, &h, sizeof h, MSG_NOSIGNAL) == sizeof h; }

// The next frame on `fd` into `buf`, its header in `*h`: its length, or -1.
// A region passed with it is mapped into `*region` (if given and none yet).
ssize_t NextFrame(int fd, std::vector<char>& buf, Header* h, region::Layout** region = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())) != 1) return -1;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    int passed = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&passed, CMSG_DATA(c), sizeof passed);
    if (n >= static_cast<ssize_t>(sizeof *h)) memcpy(h, buf.data(), sizeof *h);
    if (passed != -1) {
        if (n >= static_cast<ssize_t>(sizeof *h) && h->kind == ipc::wire::kRegion &&
            region != nullptr && *region == nullptr && (*region = region::Map(passed)) != nullptr)
            (*region)->server.taken.store(1);
        close(passed);
    }
    return n < static_cast<ssize_t>(sizeof *h) ? -1 : n;
}

// A server of the test's own making at `path`, run as `uid`: it takes one
// connection, answers the open and the small sends by socket, takes the
// region that comes after them, takes the large message from the socket,
// and reports what the region holds before it replies 7.  Its exit status
// is the stage it reached.
int RawServer(const std::string& path, uid_t uid, int ready_fd, int report_fd) {
    Offered seen{};
    auto report = [&](int stage) {
        seen.stage = stage;
        (void)!write(report_fd, &seen, sizeof seen);
        return stage;
    };
    if (uid != 0 && (setgroups(0, nullptr) == -1 || setgid(uid) == -1 || setuid(uid) == -1))
        return report(0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 ||
        listen(listener, 4) == -1)
        return report(0);
    (void)!write(ready_fd, "r", 1);
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())) != 1)
        return report(kListening);
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> buf(sizeof(Header) + ipc::wire::kChunkMax);
    // The hello, with the event socket.
    p = pollfd{conn, POLLIN, 0};
    if (conn == -1 || poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())) != 1)
        return report(kListening);
    Header h{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(conn, &m, MSG_CMSG_CLOEXEC);
    int fds[2] = {-1, -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(fds, CMSG_DATA(c),
                   std::min(sizeof fds, static_cast<size_t>(c->cmsg_len - CMSG_LEN(0))));
    memcpy(&h, buf.data(), sizeof h);
    if (fds[1] != -1) close(fds[1]);
    if (n < static_cast<ssize_t>(sizeof h) || h.kind != ipc::wire::kHello) return report(kAccepted);
    // The open and the small sends, and the region among them.
    region::Layout* r = nullptr;
    int stage = kAccepted;
    for (;;) {
        if (NextFrame(conn, buf, &h, &r) == -1) return report(stage);
        if (h.kind == ipc::wire::kRegion) continue;
        if (h.kind == ipc::wire::kRing && r != nullptr) {
            // The send that carried the region, through it: the server
            // took it before the send looked.
            const uint32_t seq = r->client.req_seq.load();
            r->rep = region::ReplyHead{seq, region::kReply, 0, 0, 0};
            r->server.rep_seq.store(seq);
            SendFrame(conn, Header{ipc::wire::kRing, 0, 0, 0});
            continue;
        }
        if (h.kind != ipc::wire::kMsg) return report(stage);
        if (h.a == kLargeMessage) break;
        SendFrame(conn, Header{ipc::wire::kReply, 0, 0, 0});
        stage = kOpened;
    }
    if (r == nullptr) return report(kOpened);
    // The large message by socket, with the bytes it streams ahead.
    seen.msglen = h.a;
    seen.cap = h.b;
    for (uint32_t streamed = 0; streamed < h.c;) {
        Header s{};
        const ssize_t got = NextFrame(conn, buf, &s);
        if (got == -1 || s.kind != ipc::wire::kStream) return report(kOpened);
        streamed += static_cast<uint32_t>(got - static_cast<ssize_t>(sizeof s));
    }
    // The client waits for its reply now: whatever it offers is in place.
    memcpy(&seen.request, r->request, sizeof seen.request);
    memcpy(&seen.reply_parts, &r->reply_parts, sizeof seen.reply_parts);
    seen.reply_offered = r->client.reply_offered.load();
    if (!SendFrame(conn, Header{ipc::wire::kReply, 7, 0, 0})) return report(kTookTheMessage);
    report(kAnswered);
    // Until the client has its reply and hangs up.
    p = pollfd{conn, POLLIN, 0};
    poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count()));
    return 0;
}

// A real client: its send of the large message, with the big reply buffer
// and no timeout (the test's wait for this process bounds it), must get the
// raw server's 7.
int RealClient() {
    ipc::SetSendTimeout(static_cast<int>(msgkit::test::kTimeout.count()));
    const int coid = ipc::name_open("raw", 0);
    if (coid == -1) return 2;
    // A connection makes its region at its second send and uses it from the
    // third.
    for (int i = 0; i < 2; ++i)
        if (ipc::MsgSend(coid, "s", 1, nullptr, 0) != 0) return 4;
    ipc::SetSendTimeout(0);
    std::vector<char> msg(kLargeMessage, 'm');
    std::vector<char> reply(kBigReply);
    return ipc::MsgSend(coid, msg.data(), msg.size(), reply.data(), reply.size()) == 7 ? 0 : 3;
}

Child Fork(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return Child(pid, "/dev/null", "/dev/null");
}

struct ServerUser {
    const char* what;
    uid_t uid;
    bool told;  // the client tells this server where its buffers lie
};

void PrintTo(const ServerUser& c, std::ostream* os) { *os << c.what; }

class BuffersTold : public StressTest, public ::testing::WithParamInterface<ServerUser> {};

TEST_P(BuffersTold, OnlyToAServerOfTheClientsOwnUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the raw server runs as uid 65534";
    const ServerUser& c = GetParam();
    // uid 65534 may add its name to the system directory through its group.
    ASSERT_EQ(chown(system_dir().c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(system_dir().c_str(), 01775), 0);
    int ready[2], report[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const std::string path = system_dir() + "/raw";
    Child server = Fork([&] { return RawServer(path, c.uid, ready[1], report[1]); });
    close(ready[1]);
    close(report[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte;
    ASSERT_TRUE(poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())) == 1 &&
                read(ready[0], &byte, 1) == 1)
        << "the raw server does not listen: " << server.Wait();
    close(ready[0]);

    Child client = Fork(RealClient);
    Offered seen{};
    p = pollfd{report[0], POLLIN, 0};
    size_t got = 0;
    while (got < sizeof seen &&
           poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())) == 1) {
        const ssize_t n = read(report[0], reinterpret_cast<char*>(&seen) + got, sizeof seen - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(report[0]);
    EXPECT_TRUE(client.Wait().Exited(0)) << "the client's send did not get the raw server's reply";
    EXPECT_TRUE(server.Wait().Exited(0));
    ASSERT_EQ(got, sizeof seen) << "no report from the raw server";
    ASSERT_EQ(seen.stage, kAnswered);
    EXPECT_EQ(seen.msglen, kLargeMessage);
    EXPECT_EQ(seen.cap, kBigReply);
    const auto& request = seen.request;
    const auto& reply = seen.reply_parts;
    if (c.told) {
        EXPECT_EQ(request.total, kLargeMessage);
        EXPECT_GE(request.count, 1u);
        EXPECT_NE(request.parts[0].base, 0u);
        EXPECT_EQ(reply.total, kBigReply);
        EXPECT_GE(reply.count, 1u);
        EXPECT_NE(reply.parts[0].base, 0u);
        EXPECT_EQ(seen.reply_offered, 1u);
    } else {
        // The request area holds what went through it (the open), never a
        // part list.
        EXPECT_EQ(request.count, 0u);
        EXPECT_TRUE(AllZero(request.parts, sizeof request.parts))
            << "the message's address was told";
        EXPECT_TRUE(AllZero(&reply, sizeof reply)) << "the reply buffer's address was told";
        EXPECT_EQ(seen.reply_offered, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, BuffersTold,
                         ::testing::Values(ServerUser{"AnotherUser", 65534, false},
                                           ServerUser{"TheClientsOwnUser", 0, true}),
                         [](const ::testing::TestParamInfo<ServerUser>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
}  // namespace stress
