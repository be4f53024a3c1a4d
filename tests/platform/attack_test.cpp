// Peers that attack a server (or a client) on purpose: holding it, making
// connections immortal, forging platform pulses, reusing receive ids,
// wedging connects and listings, odd files in the name directory.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "wire.h"

namespace msgkit::test {
namespace {

using ipc::wire::Header;
using Clock = std::chrono::steady_clock;

// The servers run in child processes through Peer. The test body plays an ordinary client through
// the ipc calls, or a raw peer that writes wire frames itself and so can send what the library
// would refuse to.
class Attacks : public ProcessTest {
protected:
    // Each name has its socket file directly in the name directory. Raw connects rely on this, and
    // so do the tests that bind a socket there themselves to stand in for a server.
    std::string SocketOf(const std::string& name) const { return name_dir() + "/" + name; }
};

// Counts the entries of /proc/<pid>/fd, or gives -1 when the directory cannot be opened.
// WaitForFds takes -1 as low enough and returns it at once, so a server that has died fails the
// comparison with an earlier valid count instead of using up the timeout.
int OpenFds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Waits until `pid` holds at most `count` descriptors; the last count seen.
int WaitForFds(pid_t pid, int count, Millis timeout = Millis(5000)) {
    int n = -1;
    WaitUntil([&] { return (n = OpenFds(pid)) <= count; }, timeout, Millis(20));
    return n;
}

TEST_F(Attacks, ADribblingSenderHoldsTheServerOnlyForOneCallsDeadline) {
    Peer server([] { return RunTestServer("svc"); });
    const int victim = OpenName("svc");
    ASSERT_NE(victim, -1) << strerror(errno);

    // The attacker claims 1 MiB, then answers the server's read with a byte
    // now and then, between unblock requests and pulses.
    const int raw = RawConnect(SocketOf("svc"));
    ASSERT_NE(raw, -1);
    ASSERT_TRUE(SendFrame(raw, Header{ipc::wire::kHello, 1, 0, 0}));
    std::vector<char> head(ipc::wire::kInlineMax);
    const Request rq{kReadAll, 0};
    memcpy(head.data(), &rq, sizeof rq);
    ASSERT_TRUE(SendFrame(raw, Header{ipc::wire::kMsg, 1u << 20, 64, 0}, head.data(), head.size()));
    ASSERT_TRUE(FrameCame(raw, ipc::wire::kRead))
        << "the server never read the rest of the message";
    std::atomic<bool> dropped{false};
    std::thread attacker([&] {
        const auto until = Clock::now() + std::chrono::seconds(20);
        uint32_t offset = 0;
        while (Clock::now() < until) {
            if (HungUp(raw, Millis(700))) {
                dropped = true;
                return;
            }
            const char byte = 1;
            SendFrame(raw, Header{ipc::wire::kData, offset++, 0, 0}, &byte, 1);
            SendFrame(raw, Header{ipc::wire::kUnblock, 0, 0, 0});
            SendFrame(raw, Header{ipc::wire::kPulse, 5, 0, static_cast<uint32_t>(-1)});
        }
    });

    const auto asked = Clock::now();
    const Request echo{kEcho, 3};
    EXPECT_EQ(ipc::MsgSend(victim, &echo, sizeof echo, nullptr, 0), 3);
    const auto waited = std::chrono::duration_cast<Millis>(Clock::now() - asked);
    attacker.join();
    close(raw);
    EXPECT_TRUE(dropped) << "the dribbling sender was never dropped";
    // The stall timeout and a margin, far below the attacker's 20 s.
    EXPECT_LT(waited.count(), ipc::kPeerStallTimeoutMs + 5000)
        << "the victim waited " << waited.count() << " ms";

    const Request quit{kQuit, 0};
    ipc::MsgSend(victim, &quit, sizeof quit, nullptr, 0);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(Attacks, AConnectionPassedAsItsOwnEventSocketDiesWithItsClient) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    const int before = WaitForFds(server.pid(), 1 << 20, Millis(0));

    const std::string path = SocketOf("svc");
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<Peer>([path] {
            const int fd = RawConnect(path);
            if (fd == -1) return 1;
            // Its own end of the connection as the event socket.
            SendFrame(fd, Header{ipc::wire::kHello, 1, 0, 0}, nullptr, 0, fd);
            return 0;
        }));
    }
    for (auto& c : clients) EXPECT_EQ(c->Wait(), 0);
    EXPECT_EQ(WaitForFds(server.pid(), before), before)
        << "the server still holds connections of clients that exited";

    const Request quit{kQuit, 0};
    EXPECT_EQ(ipc::MsgSend(coid, &quit, sizeof quit, nullptr, 0), 0);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(Attacks, PeersCannotForgeThePlatformsPulses) {
    for (int code = ipc::_PULSE_CODE_NET_DETACH; code <= ipc::_PULSE_CODE_UNBLOCK; ++code) {
        errno = 0;
        EXPECT_EQ(ipc::MsgSendPulse(0x40000000, -1, code, 1), -1) << code;
        EXPECT_EQ(errno, EINVAL) << code;
    }

    // A server that answers unblock requests the usual way.
    Peer server([] {
        return RunTestServer("svc", [](const ipc::_pulse& p) {
            if (p.code == ipc::_PULSE_CODE_UNBLOCK) ipc::MsgError(p.value.sival_int, EINTR);
        });
    });
    const int innocent = OpenName("svc");
    const int other = OpenName("svc");
    ASSERT_NE(innocent, -1);
    ASSERT_NE(other, -1);
    std::atomic<int> result{-100};
    std::atomic<int> error{0};
    std::thread held([&] {
        const Request rq{kNoReply, 0};
        result = ipc::MsgSend(innocent, &rq, sizeof rq, nullptr, 0);
        error = errno;
    });
    const Request holding{kHolding, 0};
    EXPECT_TRUE(WaitFor([&] {
        return ipc::MsgSend(other, &holding, sizeof holding, nullptr, 0) == 1;
    })) << "the server never held the innocent client's message";

    // Unblock requests in the innocent client's name, for every receive id
    // a guess could hit; then a message on the same connection, so that
    // all of them were seen before its answer (or the hang-up) comes.
    const int raw = RawConnect(SocketOf("svc"));
    ASSERT_NE(raw, -1);
    ASSERT_TRUE(SendFrame(raw, Header{ipc::wire::kHello, 1, 0, 0}));
    for (uint32_t id = 1; id <= 64; ++id) {
        SendFrame(
            raw, Header{ipc::wire::kPulse, static_cast<uint32_t>(ipc::_PULSE_CODE_UNBLOCK), id, 0});
        SendFrame(raw, Header{ipc::wire::kPulse, static_cast<uint32_t>(ipc::_PULSE_CODE_UNBLOCK),
                              (1u << 16) | id, 0});
    }
    const Request probe{kEcho, 0};
    SendFrame(raw, Header{ipc::wire::kMsg, sizeof probe, 0, 0}, &probe, sizeof probe);
    EXPECT_TRUE(HungUp(raw, Millis(5000))) << "a peer that forged platform pulses was kept";
    close(raw);

    // The innocent client is still waiting, and gets its real answer.
    EXPECT_EQ(result.load(), -100) << "interrupted by a forged unblock: errno " << error.load();
    const Request release{kEcho, 0};
    EXPECT_EQ(ipc::MsgSend(other, &release, sizeof release, nullptr, 0), 0);
    held.join();
    EXPECT_EQ(result.load(), 1);
    const Request quit{kQuit, 0};
    ipc::MsgSend(other, &quit, sizeof quit, nullptr, 0);
    EXPECT_EQ(server.Wait(), 0);
}

// Keeps the receive id of the first kNoReply and, before answering any later
// message, replies to that stale id: a reply that lands is a misdelivery.
int StaleReplyServer() {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "svc", 0);
    if (attach == nullptr) return 10;
    int stale = 0;
    alignas(8) char buf[64];
    for (;;) {
        ipc::_msg_info info;
        Request rq;
        const int rcvid = NextRequest(attach->chid, buf, sizeof buf, &info, &rq);
        // 0 means that no id is kept yet. Only the first kNoReply is left unanswered; a later one
        // would fall through and get the status 7 like other requests.
        if (rq.op == kNoReply && stale == 0) {
            stale = rcvid;
            continue;
        }
        if (rq.op == kQuit) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            ipc::name_detach(attach, 0);
            return 0;
        }
        // Sent before the real answer on purpose. If the old id matched the current client, 99
        // would reach it first and show up as its status. The result is not looked at here, since
        // the clients check what they receive.
        ipc::MsgReply(stale, 99, nullptr, 0);  // must fail: its client is gone
        ipc::MsgReply(rcvid, 7, nullptr, 0);
    }
}

TEST_F(Attacks, AReceiveIdKeptForAGoneClientNeverReachesAnother) {
    Peer server(StaleReplyServer);
    ipc::name_close(OpenName("svc"));  // it serves
    {
        // A client whose message the server keeps, and that goes away.
        Peer gone([] {
            const int coid = ipc::name_open("svc", 0);
            ipc::SetSendTimeout(200);
            const Request rq{kNoReply, 0};
            return coid != -1 && ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0) == -1 ? 0 : 1;
        });
        ASSERT_EQ(gone.Wait(), 0);
    }
    // More clients than a 15-bit generation counts come and go, each with
    // one message (raw, to keep it quick).
    const Request rq{kEcho, 0};
    for (int i = 0; i < 33000; ++i) {
        const int fd = RawConnect(SocketOf("svc"));
        ASSERT_NE(fd, -1) << i << ": " << strerror(errno);
        ASSERT_TRUE(SendFrame(fd, Header{ipc::wire::kHello, 1, 0, 0}));
        ASSERT_TRUE(SendFrame(fd, Header{ipc::wire::kMsg, sizeof rq, 0, 0}, &rq, sizeof rq));
        Header reply{};
        ASSERT_EQ(recv(fd, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply)) << i;
        close(fd);
        ASSERT_EQ(reply.kind, ipc::wire::kReply);
        ASSERT_EQ(static_cast<int>(reply.a), 7)
            << "client " << i << " (99: the reply kept for a gone client)";
    }
    const int coid = OpenName("svc");
    const Request quit{kQuit, 0};
    ipc::MsgSend(coid, &quit, sizeof quit, nullptr, 0);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(Attacks, AWedgedServerHoldsUpNeitherOpensNorListings) {
    Peer server([] { return RunTestServer("svc"); });
    ASSERT_NE(OpenName("svc"), -1);
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    // Fill the stopped server's backlog.
    std::vector<int> queued;
    for (int i = 0; i < 1024; ++i) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SocketOf("svc").c_str());
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 1024u) << "the backlog never filled";

    Peer open([] {
        ipc::SetSendTimeout(300);
        return ipc::name_open("svc", 0) == -1 && errno == ETIMEDOUT ? 0 : 1;
    });
    Peer list([] {
        ipc::name_entry e[4];
        return ipc::name_list(e, 4) == 1 && e[0].live == 1 ? 0 : 1;
    });
    EXPECT_EQ(open.Wait(Millis(5000)), 0)
        << "an open with a timeout waited on a wedged server's backlog";
    EXPECT_EQ(list.Wait(Millis(5000)), 0) << "a listing waited on a wedged server";
    for (int fd : queued) close(fd);
    kill(server.pid(), SIGCONT);
    server.Kill();
}

TEST_F(Attacks, EveryStepOfASendKeepsItsTimeout) {
    // A server that answers the open, then asks for most of a large message
    // and reads none of it: the sender's data cannot all go.
    const std::string path = SocketOf("svc");
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    constexpr uint32_t kSize = 64u << 20;
    Peer client([] {
        const int coid = ipc::name_open("svc", 0);
        if (coid == -1) return 2;
        ipc::SetSendTimeout(500);
        std::vector<char> big(kSize, 'b');
        return ipc::MsgSend(coid, big.data(), big.size(), nullptr, 0) == -1 && errno == ETIMEDOUT
                   ? 0
                   : 1;
    });
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_NE(conn, -1);
    char buf[ipc::wire::kInlineMax + sizeof(Header)];
    Header h{};
    // The hello, the open, the region (a large message makes it at once),
    // the message.
    for (int frames = 0; frames < 4; ++frames) {
        pollfd p{conn, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_GT(recv(conn, buf, sizeof buf, 0), 0);
        memcpy(&h, buf, sizeof h);
        if (frames == 1) {
            // The open, by socket or (rung) in the connection's region.
            ASSERT_TRUE(SendFrame(conn, Header{ipc::wire::kReply, 0, 0, 0}));
        } else if (h.kind == ipc::wire::kMsg) {
            ASSERT_TRUE(SendFrame(conn, Header{ipc::wire::kRead, 4u << 20, kSize - (4u << 20), 0}));
            break;
        }
    }
    EXPECT_EQ(h.kind, ipc::wire::kMsg);
    EXPECT_EQ(client.Wait(Millis(5000)), 0)
        << "a send with a timeout hung while its data could not go";
    close(conn);
    close(listener);
}

TEST_F(Attacks, OddFilesInTheNameDirectory) {
    // A FIFO where a lock belongs, beside a socket file of the same name.
    const std::string sock = SocketOf("svc");
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing does not remove the file that bind created, so a socket file without a server
    // remains. The listing must report it with live 0.
    close(s);
    // A plain open of a FIFO blocks until someone opens the other end, so code that opens the lock
    // without care for its type would hang.
    ASSERT_EQ(mkfifo((name_dir() + "/.svc.lock").c_str(), 0600), 0);
    Peer list([] {
        ipc::name_entry e[4];
        return ipc::name_list(e, 4) == 1 && e[0].live == 0 ? 0 : 1;
    });
    EXPECT_EQ(list.Wait(Millis(5000)), 0) << "a listing hung on a FIFO at a lock's place";
    ipc::name_attach_t* a = ipc::name_attach(nullptr, "svc", 0);
    EXPECT_NE(a, nullptr) << "a FIFO at the lock's place blocks the name: " << strerror(errno);
    if (a) ipc::name_detach(a, 0);

    // A staging entry nobody can clear is not a live server's name.
    ASSERT_EQ(mkdir((name_dir() + "/.other.new").c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(ipc::name_attach(nullptr, "other", 0), nullptr);
    EXPECT_NE(errno, EEXIST);
}

TEST_F(Attacks, NamesAreTextWithoutControlCharacters) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"evil\nserver 1 live", false},
        {"tab\there", false},
        {"bell\a", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},
        {"bad\xff", false},
        {"cut\xc3", false},
        {"overlong\xc0\xaf", false},
        {"surrogate\xed\xa0\x80", false},
        {"caf\xc3\xa9", true},
        {"plain-name_1", true},
        {"\xe2\x82\xac", true},
    };
    for (const auto& c : cases) {
        errno = 0;
        ipc::name_attach_t* a = ipc::name_attach(nullptr, c.name, 0);
        EXPECT_EQ(a != nullptr, c.ok) << "name " << testing::PrintToString(std::string(c.name));
        if (a) ipc::name_detach(a, 0);
        if (!c.ok) {
            EXPECT_EQ(errno, EINVAL) << testing::PrintToString(std::string(c.name));
        }
    }
}

TEST_F(Attacks, TheNameDirectorysProblemIsToldInWords) {
    char why[512];
    EXPECT_EQ(ipc::name_directory_problem(why, sizeof why), 0);
    EXPECT_STREQ(why, "");

    const std::string open_dir = scratch_dir() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const std::string link = scratch_dir() + "/link";
    ASSERT_EQ(symlink(name_dir().c_str(), link.c_str()), 0);
    const std::string file = scratch_dir() + "/file";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    const std::string foreign = scratch_dir() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    const struct {
        std::string dir;
        std::string says;
    } cases[] = {
        {open_dir, open_dir + " may be written by other users (mode 0777)"},
        {link, link + " is a symbolic link, not a directory"},
        {file, file + " is not a directory"},
        {scratch_dir() + "/missing/deeper",
         scratch_dir() + "/missing/deeper cannot be created: No such file or directory"},
        {foreign, root ? foreign + " is owned by uid 65534, not by this user (uid 0)" : ""},
    };
    for (const auto& c : cases) {
        if (c.says.empty()) continue;
        setenv("MSGKIT_NAME_DIR", c.dir.c_str(), 1);
        EXPECT_EQ(ipc::name_directory_problem(why, sizeof why), 1) << c.dir;
        EXPECT_EQ(std::string(why), c.says);
        EXPECT_EQ(ipc::name_attach(nullptr, "svc", 0), nullptr) << c.dir;
        EXPECT_EQ(ipc::name_directory_problem(why, 4), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    setenv("MSGKIT_NAME_DIR", name_dir().c_str(), 1);
}

TEST_F(Attacks, AServerOutOfDescriptorsAsksClientsToComeBack) {
    Peer server([] {
        // The hard limit is lowered as well, because a server raises its soft limit to the hard
        // one, as the last part of this test checks. The limit applies to this child only, so the
        // client side keeps its own.
        const rlimit tight{40, 40};
        setrlimit(RLIMIT_NOFILE, &tight);
        return RunTestServer("svc");
    });
    std::vector<int> coids;
    int failure = 0;
    for (int i = 0; i < 100; ++i) {
        // The first open goes through the fixture, as elsewhere right after a server is started.
        // The others call name_open directly, so the first refusal is seen with its own errno.
        const int coid = i == 0 ? OpenName("svc") : ipc::name_open("svc", 0);
        if (coid == -1) {
            failure = errno;
            break;
        }
        coids.push_back(coid);
    }
    EXPECT_EQ(failure, EAGAIN) << strerror(failure) << " after " << coids.size() << " connections";
    ASSERT_FALSE(coids.empty());
    const Request quit{kQuit, 0};
    // The connections made before the refusal must still be served: the first one can stop the
    // server normally.
    EXPECT_EQ(ipc::MsgSend(coids[0], &quit, sizeof quit, nullptr, 0), 0);
    EXPECT_EQ(server.Wait(), 0);
    for (int c : coids) ipc::ConnectDetach(c);

    // A server starts with all the descriptors its hard limit allows.
    Peer raised([] {
        const rlimit soft{64, 4096};
        // Status 2 means that the limits could not be set, for instance where the hard limit is
        // already below 4096, and not that the attach left the soft limit at 64.
        if (setrlimit(RLIMIT_NOFILE, &soft) == -1) return 2;
        ipc::name_attach_t* a = ipc::name_attach(nullptr, "raised", 0);
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        return a != nullptr && now.rlim_cur == 4096 ? 0 : 1;
    });
    EXPECT_EQ(raised.Wait(), 0);
}

}  // namespace
}  // namespace msgkit::test
