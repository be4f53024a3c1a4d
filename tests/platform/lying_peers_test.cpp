// Peers that lie, in both directions.  Raw clients break the rules of the
// region and of the socket against a real server: the server drops each
// liar, queues no more of a flood than its bound, cuts what it sends to
// what a sender can take, and goes on serving everyone else.  A raw server
// at a name's socket answers a real client with lies: the client's send
// fails with ESRCH, and nothing lands past its reply buffer.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <msgkit/relay.h>

#include "harness.h"
#include "region.h"
#include "state.h"
#include "wire.h"

namespace msgkit::test {
namespace {

using ipc::wire::Header;
namespace region = ipc::region;

// A send bounded by the harness's watchdog.
int BoundedSend(int coid, const Request& rq, const std::string& what) {
    const SendBound bound(coid, what);
    return ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0);
}

// --- clients that lie to a real server --------------------------------------

// The test server, a client that keeps the rules (which must never notice
// the liars), and raw connections to the server's socket.
class LyingClients : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        server_ = std::make_unique<Peer>([] { return RunTestServer("svc"); });
        good_ = OpenName("svc");
        ASSERT_NE(good_, -1) << strerror(errno);
    }
    void TearDown() override {
        if (good_ != -1) {
            EXPECT_EQ(BoundedSend(good_, Request{kEcho, 6}, "the good client's echo"), 6)
                << "a client that kept the rules was harmed";
            const SendBound bound(good_, "the server's quit");
            Quit(*server_, good_);
        }
        server_.reset();
        ProcessTest::TearDown();
    }
    std::string path() const { return name_dir() + "/svc"; }

    std::unique_ptr<Peer> server_;
    int good_ = -1;
};

const Request kAnEcho{kEcho, 1};
const Request kHeld{kNoReply, 0};

// Posts request 1, which the server keeps unanswered, and waits until the
// server has taken it (it says where it ran when it takes one).
bool PostHeld(RawRegionClient& raw) {
    raw.region_->server.cpu.store(-1);
    if (!raw.Post(1, &kHeld, sizeof kHeld, 0)) return false;
    return WaitUntil([&] { return raw.region_->server.cpu.load() != -1; }, kTimeout, Millis(1));
}

bool SendMessage(RawRegionClient& raw, const Request& rq) {
    return SendFrame(raw.fd(), Header{ipc::wire::kMsg, sizeof rq, 0, 0}, &rq, sizeof rq);
}

// Hands the server a region after the hello: a sealed one of the right
// size, or (`sealed` false) a file that could shrink under its mapping.
bool SendRegion(RawRegionClient& raw, bool sealed) {
    region::Layout* made = nullptr;
    int fd = -1;
    if (sealed) {
        fd = region::Create(&made);
    } else {
        fd = memfd_create("unsealed", MFD_CLOEXEC);
        if (fd != -1 && ftruncate(fd, static_cast<off_t>(region::FileSize())) == -1) {
            close(fd);
            fd = -1;
        }
    }
    if (fd == -1) return false;
    const bool sent = SendFrame(raw.fd(), Header{ipc::wire::kRegion, 0, 0, 0}, nullptr, 0, fd);
    close(fd);
    region::Unmap(made);
    return sent;
}

struct ClientLie {
    const char* what;
    // Breaks a rule on a fresh connection; false when a step of the lie
    // itself could not be done.
    bool (*lie)(RawRegionClient& raw);
};

const ClientLie kClientLies[] = {
    {"a second request while the first waits for its reply",
     [](RawRegionClient& raw) {
         return raw.HelloWithRegion() && PostHeld(raw) && raw.Post(2, &kAnEcho, sizeof kAnEcho, 0);
     }},
    {"a request in the region while a message by socket waits for its reply",
     [](RawRegionClient& raw) {
         // The socket keeps the order: the message is taken before the ring.
         return raw.HelloWithRegion() && SendMessage(raw, kHeld) &&
                raw.Post(1, &kAnEcho, sizeof kAnEcho, 0);
     }},
    {"a reply capacity past 2 GiB",
     [](RawRegionClient& raw) {
         return raw.HelloWithRegion() && raw.Post(1, &kAnEcho, sizeof kAnEcho, 0x80000000u);
     }},
    {"a counter that skips a request",
     [](RawRegionClient& raw) {
         return raw.HelloWithRegion() && raw.Post(3, &kAnEcho, sizeof kAnEcho, 0);
     }},
    {"pulses it never sent ahead of its request",
     [](RawRegionClient& raw) {
         return raw.HelloWithRegion() && raw.Post(1, &kAnEcho, sizeof kAnEcho, 0, 3);
     }},
    {"a priority past 99",
     [](RawRegionClient& raw) {
         return raw.HelloWithRegion() && raw.Post(1, &kAnEcho, sizeof kAnEcho, 0, 0, 100);
     }},
    {"a ring without a region", [](RawRegionClient& raw) { return raw.Hello(-1) && raw.Ring(); }},
    {"a region frame without a region",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) && SendFrame(raw.fd(), Header{ipc::wire::kRegion, 0, 0, 0});
     }},
    {"a region that is not sealed",
     [](RawRegionClient& raw) { return raw.Hello(-1) && SendRegion(raw, false); }},
    {"a second region",
     [](RawRegionClient& raw) { return raw.HelloWithRegion() && SendRegion(raw, true); }},
    {"a region while a message waits for its reply",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) && SendMessage(raw, kHeld) && SendRegion(raw, true);
     }},
    {"a second message while the first waits for its reply",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) && SendMessage(raw, kHeld) && SendMessage(raw, kAnEcho);
     }},
    {"a message whose head is not its length",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) &&
                SendFrame(raw.fd(), Header{ipc::wire::kMsg, 100, 0, 0}, &kAnEcho, sizeof kAnEcho);
     }},
    {"streamed bytes of no message",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) &&
                SendFrame(raw.fd(), Header{ipc::wire::kStream, 0, 0, 0}, "12345678", 8);
     }},
    {"data nobody asked for",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) &&
                SendFrame(raw.fd(), Header{ipc::wire::kData, 0, 0, 0}, "12345678", 8);
     }},
    {"a second hello",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) && SendFrame(raw.fd(), Header{ipc::wire::kHello, 1, 0, 0});
     }},
    {"a frame of no known kind",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) && SendFrame(raw.fd(), Header{0x4d4b00ff, 0, 0, 0});
     }},
    {"a close with more than the close message",
     [](RawRegionClient& raw) {
         return raw.Hello(-1) &&
                SendFrame(raw.fd(), Header{ipc::wire::kClose, 0, 0, 0}, "12345678", 8);
     }},
    {"a close while a message waits for its reply",
     [](RawRegionClient& raw) {
         const ipc::_io_close close{ipc::_IO_CLOSE, 0};
         return raw.Hello(-1) && SendMessage(raw, kHeld) &&
                SendFrame(raw.fd(), Header{ipc::wire::kClose, 0, 0, 0}, &close, sizeof close);
     }},
};

TEST_F(LyingClients, EachLiarIsDroppedAndNobodyElseNotices) {
    for (const ClientLie& c : kClientLies) {
        RawRegionClient raw(path());
        ASSERT_NE(raw.fd(), -1) << c.what;
        ASSERT_TRUE(c.lie(raw)) << c.what << ": the lie could not even be told";
        EXPECT_TRUE(raw.Dropped()) << "kept a client that sent " << c.what;
    }
}

// The bytes 0, 1, 2, ... that kReplyBytes answers with.
::testing::AssertionResult Counting(const char* bytes, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (bytes[i] != static_cast<char>(i))
            return ::testing::AssertionFailure() << "byte " << i << " is wrong";
    return ::testing::AssertionSuccess();
}

const struct Cut {
    const char* what;
    int32_t bytes;  // the server replies this many
    uint32_t cap;   // the sender takes this many
} kCuts[] = {
    {"a reply longer than the capacity", 100, 10},
    {"a reply to a sender that takes none", 100, 0},
    {"a reply too long for the region, to a small capacity", 70000, 100},
    {"a reply as long as the region, to a capacity of one", static_cast<int32_t>(region::kDataMax),
     1},
    {"a reply that fits", 50, 64},
};

TEST_F(LyingClients, RepliesInTheRegionAreCutToTheSendersCapacity) {
    for (const Cut& c : kCuts) {
        RawRegionClient raw(path());
        ASSERT_TRUE(raw.HelloWithRegion()) << c.what;
        const Request rq{kReplyBytes, c.bytes};
        ASSERT_TRUE(raw.Post(1, &rq, sizeof rq, c.cap)) << c.what;
        region::ReplyHead head{};
        ASSERT_TRUE(raw.WaitAnswer(1, &head)) << c.what << ": no answer in the region";
        EXPECT_EQ(head.kind, region::kReply) << c.what;
        EXPECT_LE(head.len, c.cap) << c.what << ": more than the sender can take";
        EXPECT_EQ(head.len, std::min<uint32_t>(static_cast<uint32_t>(c.bytes), c.cap)) << c.what;
        EXPECT_TRUE(Counting(raw.region_->reply, std::min<size_t>(head.len, region::kDataMax)))
            << c.what;
    }
}

TEST_F(LyingClients, RepliesBySocketAreCutToTheSendersCapacity) {
    const Cut cuts[] = {
        {"a reply longer than the capacity", 100, 10},
        {"a reply to a sender that takes none", 100, 0},
        {"a long reply to a small capacity", 300000, 1000},
        {"a long reply cut within several frames", 300000, 200000},
    };
    for (const Cut& c : cuts) {
        RawRegionClient raw(path());
        ASSERT_TRUE(raw.Hello(-1)) << c.what;
        const Request rq{kReplyBytes, c.bytes};
        ASSERT_TRUE(
            SendFrame(raw.fd(), Header{ipc::wire::kMsg, sizeof rq, c.cap, 0}, &rq, sizeof rq));
        // What the frames put where, beyond the capacity too.
        std::vector<char> got(static_cast<size_t>(c.bytes), '#');
        std::vector<char> frame(sizeof(Header) + ipc::wire::kChunkMax);
        uint32_t announced = 0;  // a write's offset, while its bytes are due
        bool replied = false;
        for (int frames = 0; frames < 1000 && !replied; ++frames) {
            pollfd p{raw.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << c.what << ": no answer";
            const ssize_t n = recv(raw.fd(), frame.data(), frame.size(), 0);
            ASSERT_GE(n, static_cast<ssize_t>(sizeof(Header))) << c.what << ": hung up";
            Header h;
            memcpy(&h, frame.data(), sizeof h);
            const size_t payload = static_cast<size_t>(n) - sizeof h;
            if (h.kind == ipc::wire::kWrite) {
                EXPECT_LE(uint64_t{h.a} + h.b, c.cap) << c.what << ": a write past the capacity";
                announced = h.a;
                continue;
            }
            const size_t at = h.kind == ipc::wire::kWriteData ? announced : 0;
            ASSERT_TRUE(h.kind == ipc::wire::kWriteData || h.kind == ipc::wire::kReply)
                << c.what << ": kind " << h.kind;
            ASSERT_LE(at + payload, got.size()) << c.what;
            memcpy(got.data() + at, frame.data() + sizeof h, payload);
            if (h.kind == ipc::wire::kReply) {
                replied = true;
                EXPECT_LE(payload, c.cap) << c.what << ": a reply past the capacity";
            }
        }
        ASSERT_TRUE(replied) << c.what;
        const size_t taken = std::min<size_t>(static_cast<size_t>(c.bytes), c.cap);
        EXPECT_TRUE(Counting(got.data(), taken)) << c.what;
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(taken), got.end(),
                                [](char b) { return b == '#'; }))
            << c.what << ": bytes sent past the capacity";
    }
}

// The test process serves "own" itself, and counts what it receives.
class FloodedServer : public OwnServer {};

// A raw client whose message the server is reading: it answers the
// server's read with `count` frames `flood` first, then the bytes.  0 when
// it got its reply, 1 when it was dropped.
int FloodDuringRead(const std::string& path, const Header& flood, int count, uint32_t len) {
    const int fd = RawConnect(path);
    if (fd == -1) return 10;
    const timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (!SendFrame(fd, Header{ipc::wire::kHello, 1, 0, 0})) return 11;
    std::vector<char> msg(len, 'm');
    if (!SendFrame(fd, Header{ipc::wire::kMsg, len, 8, 0}, msg.data(), ipc::wire::kInlineMax))
        return 12;
    pollfd p{fd, POLLIN, 0};
    Header asked{};
    if (poll(&p, 1, 5000) != 1 ||
        recv(fd, &asked, sizeof asked, 0) != static_cast<ssize_t>(sizeof asked) ||
        asked.kind != ipc::wire::kRead || uint64_t{asked.a} + asked.b > len)
        return 13;
    for (int i = 0; i < count; ++i)
        if (!SendFrame(fd, flood)) return 1;
    for (uint32_t at = asked.a; at < asked.a + asked.b;) {
        const uint32_t chunk = std::min<uint32_t>(64 * 1024, asked.a + asked.b - at);
        if (!SendFrame(fd, Header{ipc::wire::kData, at, 0, 0}, msg.data() + at, chunk)) return 1;
        at += chunk;
    }
    if (poll(&p, 1, 5000) != 1) return 14;
    Header h{};
    const ssize_t n = recv(fd, &h, sizeof h, 0);
    if (n <= 0) return 1;
    return h.kind == ipc::wire::kReply ? 0 : 15;
}

TEST_F(FloodedServer, WhatAClientQueuesDuringAReadIsBounded) {
    // Pulses and unblock requests that come while a message is read wait
    // in the channel's queue: a client flooding them past its bound must
    // not grow it.  A pulse that finds it full breaks the exchange (the
    // client is dropped); an unblock request asks again what is queued.
    constexpr int kBound = ipc::detail::kMaxPendingPulses;
    constexpr int kFlood = kBound + 1000;
    constexpr uint32_t kLen = ipc::wire::kInlineMax + 4096;
    constexpr int kMarker = 42;
    const int self = ipc::ConnectAttach(0, 0, attach_->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(self, -1) << strerror(errno);
    const std::string path = name_dir() + "/own";
    const struct {
        const char* what;
        Header flood;
        int code;      // of the pulses it turns into
        bool dropped;  // the flooding client
    } cases[] = {
        {"pulses", Header{ipc::wire::kPulse, 5, 77, static_cast<uint32_t>(-1)}, 5, true},
        {"unblock requests", Header{ipc::wire::kUnblock, 0, 0, 0}, ipc::_PULSE_CODE_UNBLOCK, false},
    };
    for (const auto& c : cases) {
        Peer flooder([&] { return FloodDuringRead(path, c.flood, kFlood, kLen); });
        int rcvid = 0;
        alignas(8) char buf[64];
        ipc::_msg_info info;
        ASSERT_TRUE(NextMessage(&rcvid, buf, sizeof buf, &info,
                                std::string("the message of a client flooding ") + c.what));
        std::vector<char> whole(kLen);
        const ssize_t n = ipc::MsgRead(rcvid, whole.data(), whole.size(), 0);
        EXPECT_EQ(n, c.dropped ? -1 : static_cast<ssize_t>(kLen)) << c.what;
        ipc::MsgReply(rcvid, 0, nullptr, 0);
        // Everything queued comes before a pulse sent now.
        ASSERT_EQ(ipc::MsgSendPulse(self, -1, kMarker, 0), 0);
        int queued = 0;
        for (ipc::_pulse p{};;) {
            ASSERT_TRUE(NextPulse(&p, std::string("the pulse after the ") + c.what));
            if (p.code == kMarker) break;
            if (p.code == c.code) ++queued;
        }
        EXPECT_GT(queued, 0) << c.what;
        EXPECT_LE(queued, kBound) << c.what << " queued past the channel's bound";
        EXPECT_EQ(flooder.Wait(), c.dropped ? 1 : 0) << c.what;
    }
    // The server goes on: a client that keeps the rules is answered.
    Peer client([] {
        ipc::SetSendTimeout(5000);
        const int coid = ipc::name_open("own", 0);
        const Request rq{kEcho, 0};
        return coid != -1 && ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0) == 3 ? 0 : 1;
    });
    int rcvid = 0;
    alignas(8) char buf[64];
    ipc::_msg_info info;
    ASSERT_TRUE(NextMessage(&rcvid, buf, sizeof buf, &info, "the good client's message"));
    EXPECT_EQ(ipc::MsgReply(rcvid, 3, nullptr, 0), 0);
    EXPECT_EQ(client.Wait(), 0);
    ipc::ConnectDetach(self);
}

// A client that gave up waiting (its send timed out) while the server held
// its message: the server's late reply must fail, not pass for delivered.
class GivenUp : public OwnServer {};

TEST_F(GivenUp, AReplyToASenderThatTimedOutFails) {
    const struct {
        const char* what;
        bool region;  // the message went through the region
        bool error;   // the server answers with MsgError
    } cases[] = {
        {"a reply through the region", true, false},
        {"an error through the region", true, true},
        {"a reply by socket", false, false},
        {"an error by socket", false, true},
    };
    for (const auto& c : cases) {
        int gave_up[2], go[2];
        ASSERT_EQ(pipe2(gave_up, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        Peer client([&] {
            if (!c.region) setenv("MSGKIT_FAST_PATH", "0", 1);
            ipc::SetSendTimeout(5000);
            const int coid = ipc::name_open("own", 0);
            if (coid == -1) return 2;
            ipc::SetSendTimeout(200);
            const Request rq{kEcho, 0};
            const char timed_out =
                ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0) == -1 && errno == ETIMEDOUT;
            if (write(gave_up[1], &timed_out, 1) != 1) return 3;
            // Still there (and its connection too) while the server replies.
            pollfd p{go[0], POLLIN, 0};
            poll(&p, 1, 10000);
            return timed_out ? 0 : 1;
        });
        int rcvid = 0;
        alignas(8) char buf[64];
        ipc::_msg_info info;
        ASSERT_TRUE(
            NextMessage(&rcvid, buf, sizeof buf, &info, std::string("the message for ") + c.what));
        pollfd p{gave_up[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(kTimeout.count())), 1)
            << c.what << ": the client never gave up";
        char timed_out = 0;
        ASSERT_EQ(read(gave_up[0], &timed_out, 1), 1);
        EXPECT_EQ(timed_out, 1) << c.what << ": the send did not time out";
        errno = 0;
        const int r = c.error ? ipc::MsgError(rcvid, EPERM) : ipc::MsgReply(rcvid, 5, "late", 4);
        EXPECT_EQ(r, -1) << c.what << " to a client that gave up passed for delivered";
        EXPECT_EQ(errno, ESRCH) << c.what;
        EXPECT_EQ(write(go[1], "x", 1), 1);
        EXPECT_EQ(client.Wait(), 0) << c.what;
        for (int fd : {gave_up[0], gave_up[1], go[0], go[1]}) close(fd);
    }
}

// name_close waits for no answer: the server still takes the close message
// (and may read it), and its answer succeeds without reaching anybody,
// also once it has seen the client go.
class Closed : public OwnServer {};

TEST_F(Closed, TheAnswerToACloseNobodyWaitsForSucceedsQuietly) {
    const struct {
        const char* what;
        bool region;  // the connection has a region (else: MSGKIT_FAST_PATH=0)
        bool error;   // the server answers with MsgError
        bool gone;    // the client has gone, and the server has seen it go, before the answer
    } cases[] = {
        {"a reply while the client is there", true, false, false},
        {"a reply once the client has gone", true, false, true},
        {"an error once the client has gone", true, true, true},
        {"a reply once the client of a socket alone has gone", false, false, true},
        {"an error while the client of a socket alone is there", false, true, false},
    };
    for (const auto& c : cases) {
        int closed[2], go[2];
        ASSERT_EQ(pipe2(closed, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        Peer client([&] {
            if (!c.region) setenv("MSGKIT_FAST_PATH", "0", 1);
            const int coid = ipc::name_open("own", 0);
            if (coid == -1) return 2;
            const char done = ipc::name_close(coid) == 0;
            if (write(closed[1], &done, 1) != 1) return 3;
            if (!c.gone) {
                pollfd p{go[0], POLLIN, 0};
                poll(&p, 1, 10000);
            }
            return done ? 0 : 1;
        });
        int rcvid = 0;
        alignas(8) char buf[64];
        ipc::_msg_info info;
        ASSERT_TRUE(NextMessage(&rcvid, buf, sizeof buf, &info,
                                std::string("the close message for ") + c.what));
        uint16_t type = 0;
        memcpy(&type, buf, sizeof type);
        EXPECT_EQ(type, ipc::_IO_CLOSE) << c.what;
        EXPECT_EQ(info.msglen, static_cast<int>(sizeof(ipc::_io_close))) << c.what;
        EXPECT_EQ(info.dstmsglen, 0) << c.what;
        pollfd p{closed[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(kTimeout.count())), 1)
            << c.what << ": name_close never returned";
        if (c.gone) {
            EXPECT_EQ(client.Wait(), 0) << c.what;
            ipc::_pulse pulse;
            ASSERT_TRUE(NextPulse(&pulse, std::string("the disconnect of ") + c.what));
            EXPECT_EQ(pulse.code, ipc::_PULSE_CODE_DISCONNECT) << c.what;
            ipc::ConnectDetach(pulse.scoid);
        } else {
            ipc::_io_close read_back{};
            EXPECT_EQ(ipc::MsgRead(rcvid, &read_back, sizeof read_back, 0),
                      static_cast<ssize_t>(sizeof read_back))
                << c.what << ": " << strerror(errno);
            EXPECT_EQ(read_back.type, ipc::_IO_CLOSE) << c.what;
        }
        errno = 0;
        const int r = c.error ? ipc::MsgError(rcvid, EPERM) : ipc::MsgReply(rcvid, 0, "late", 4);
        EXPECT_EQ(r, 0) << c.what << ": " << strerror(errno);
        // Answered once: a second answer finds nothing.
        EXPECT_EQ(ipc::MsgReply(rcvid, 0, nullptr, 0), -1) << c.what;
        EXPECT_EQ(errno, ESRCH) << c.what;
        EXPECT_EQ(write(go[1], "x", 1), 1);
        EXPECT_EQ(client.Wait(), 0) << c.what;
        for (int fd : {closed[0], closed[1], go[0], go[1]}) close(fd);
    }
}

// --- a server that lies to a real client ------------------------------------

// A request as the raw server took it.
struct Taken {
    bool fast = false;  // through the region
    uint32_t seq = 0;   // its number in the region
    uint32_t len = 0;
    uint32_t cap = 0;
};

// A server of the test's own making: it listens at a name's socket, takes a
// real client's connection and hello (mapping the region passed with it),
// and answers as each case says.
class RawServer {
public:
    explicit RawServer(std::string path)
        : path_(std::move(path)), buf_(sizeof(Header) + ipc::wire::kChunkMax) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 ||
            listen(listen_, 4) == -1) {
            close(listen_);
            listen_ = -1;
        }
    }
    ~RawServer() {
        if (region_ != nullptr) region::Unmap(region_);
        for (int fd : {conn_, events_, listen_})
            if (fd != -1) close(fd);
        unlink(path_.c_str());
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    bool listening() const { return listen_ != -1; }
    region::Layout* region() const { return region_; }

    // Takes the next connection and its hello.
    ::testing::AssertionResult Accept() {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return ::testing::AssertionFailure() << "no connection";
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ == -1) return ::testing::AssertionFailure() << "accept: " << strerror(errno);
        p = pollfd{conn_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return ::testing::AssertionFailure() << "no hello";
        Header h{};
        iovec iov[2] = {{&h, sizeof h}, {buf_.data(), buf_.size()}};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(conn_, &m, MSG_CMSG_CLOEXEC);
        int fds[2] = {-1, -1};
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                memcpy(fds, CMSG_DATA(c),
                       std::min(sizeof fds, static_cast<size_t>(c->cmsg_len - CMSG_LEN(0))));
        events_ = fds[0];
        if (fds[1] != -1) {
            region_ = region::Map(fds[1]);
            close(fds[1]);
            if (region_ == nullptr)
                return ::testing::AssertionFailure() << "the client's region cannot be mapped";
        }
        if (n < static_cast<ssize_t>(sizeof h) || h.kind != ipc::wire::kHello)
            return ::testing::AssertionFailure() << "no hello but " << n << " bytes";
        return ::testing::AssertionSuccess();
    }

    // The next frame (its payload in `buf_`): its record length, or -1.
    // A region that comes after the hello is mapped.
    ssize_t Next(Header* h) {
        pollfd p{conn_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        iovec iov{buf_.data(), buf_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(conn_, &m, MSG_CMSG_CLOEXEC);
        int fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (n < static_cast<ssize_t>(sizeof *h)) {
            if (fd != -1) close(fd);
            return -1;
        }
        memcpy(h, buf_.data(), sizeof *h);
        if (fd != -1) {
            if (h->kind == ipc::wire::kRegion && region_ == nullptr &&
                (region_ = region::Map(fd)) != nullptr)
                region_->server.taken.store(1);
            close(fd);
        }
        return n;
    }

    // The next request, rung for in the region or sent by socket (with the
    // bytes it streams ahead taken).
    ::testing::AssertionResult NextRequest(Taken* t) {
        for (int frames = 0; frames < 100; ++frames) {
            Header h;
            if (Next(&h) == -1) return ::testing::AssertionFailure() << "no request";
            if (h.kind == ipc::wire::kRing && region_ != nullptr) {
                const uint32_t seq = region_->client.req_seq.load();
                if (seq == answered_) continue;  // nothing new
                *t = Taken{true, seq, region_->req.len, region_->req.cap};
                return ::testing::AssertionSuccess();
            }
            if (h.kind == ipc::wire::kMsg) {
                *t = Taken{false, 0, h.a, h.b};
                for (uint32_t streamed = 0; streamed < h.c;) {
                    Header s;
                    const ssize_t n = Next(&s);
                    if (n == -1 || s.kind != ipc::wire::kStream)
                        return ::testing::AssertionFailure() << "its stream broke off";
                    streamed += static_cast<uint32_t>(n - static_cast<ssize_t>(sizeof s));
                }
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "frames and no request";
    }

    // Publishes `head` as the answer to request `seq` in the region, and
    // rings for a client that sleeps.
    void AnswerInRegion(uint32_t seq, const region::ReplyHead& head, const void* data = nullptr,
                        size_t len = 0) {
        if (len > 0) memcpy(region_->reply, data, len);
        region_->rep = head;
        region_->server.rep_seq.store(seq);
        answered_ = seq;
        Send(Header{ipc::wire::kRing, 0, 0, 0});
    }

    // Answers by the rules.
    void Reply(const Taken& t, int32_t status, const void* data = nullptr, uint32_t len = 0) {
        if (t.fast)
            AnswerInRegion(t.seq, region::ReplyHead{t.seq, region::kReply, status, len, 0}, data,
                           len);
        else
            Send(Header{ipc::wire::kReply, static_cast<uint32_t>(status), 0, 0}, data, len);
    }

    bool Send(const Header& h, const void* data = nullptr, size_t len = 0) {
        return SendFrame(conn_, h, data, len);
    }

private:
    const std::string path_;
    std::vector<char> buf_;
    int listen_ = -1;
    int conn_ = -1;
    int events_ = -1;
    region::Layout* region_ = nullptr;
    uint32_t answered_ = 0;
};

class LyingServer : public ProcessTest {};

// What the real client makes of the answer.
struct Report {
    int status;
    int err;
    bool guard_intact;  // nothing written past the reply buffer
    size_t extent;      // how far it says the reply buffer was filled
};

constexpr size_t kGuard = 64;
constexpr int kRefused = -100;  // the send fails with ESRCH

struct ServerLie {
    const char* what;
    bool region;      // the client has a region (else: MSGKIT_FAST_PATH=0)
    bool timeout;     // the send has a timeout (else the client offers its reply buffer)
    uint32_t msglen;  // what the client sends
    uint32_t cap;     // its reply capacity
    void (*answer)(RawServer& server, const Taken& t);
    int status;  // what the send returns, or kRefused
};

const ServerLie kServerLies[] = {
    // Lies in the region.
    {"a reply length past the region", true, true, 8, 65536,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq, region::kReply, 7, 0xffffffffu, 0});
     },
     kRefused},
    {"a reply length one past the reply area", true, true, 8, 65536,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(
             t.seq, {t.seq, region::kReply, 7, static_cast<uint32_t>(region::kDataMax + 1), 0});
     },
     kRefused},
    {"the head of another request", true, true, 8, 64,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq + 1, region::kReply, 7, 0, 0});
     },
     kRefused},
    {"the head of the request before", true, true, 8, 64,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq - 1, region::kReply, 7, 0, 0});
     },
     kRefused},
    {"a kind that is neither reply nor error", true, true, 8, 64,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq, 3, 7, 0, 0});
     },
     kRefused},
    {"no kind at all", true, true, 8, 64,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq, 0, 7, 0, 0});
     },
     kRefused},
    {"written past the capacity", true, true, 8, 64,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq, region::kReply, 7, 0, 65});
     },
     kRefused},
    {"written past the capacity of an offered buffer", true, false, 8, 64,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq, region::kReply, 7, 0, 65});
     },
     kRefused},
    {"an error that says it wrote past the capacity", true, false, 8, 64,
     [](RawServer& s, const Taken& t) {
         s.AnswerInRegion(t.seq, {t.seq, region::kError, EPERM, 0, 1000});
     },
     kRefused},
    {"a read of a message it holds already", true, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kRead, 0, 8, 0});
     },
     kRefused},
    {"a write past the capacity, to a message in the region", true, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kWrite, 60, 8, 0});
         s.Send(Header{ipc::wire::kWriteData, 60, 0, 0}, "ABCDEFGH", 8);
     },
     kRefused},
    // Lies on the socket.
    {"a write past the capacity", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kWrite, 60, 8, 0});
         s.Send(Header{ipc::wire::kWriteData, 60, 0, 0}, "ABCDEFGH", 8);
     },
     kRefused},
    {"a write at the end of the capacity", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kWrite, 64, 1, 0});
         s.Send(Header{ipc::wire::kWriteData, 64, 0, 0}, "A", 1);
     },
     kRefused},
    {"fewer write bytes than announced", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kWrite, 0, 8, 0});
         s.Send(Header{ipc::wire::kWriteData, 0, 0, 0}, "ABCD", 4);
     },
     kRefused},
    {"write bytes for another offset", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kWrite, 0, 8, 0});
         s.Send(Header{ipc::wire::kWriteData, 4, 0, 0}, "ABCDEFGH", 8);
     },
     kRefused},
    {"a write announced, then a reply instead of its bytes", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kWrite, 0, 8, 0});
         s.Send(Header{ipc::wire::kReply, 7, 0, 0});
     },
     kRefused},
    {"an error frame with bytes", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kError, EPERM, 0, 0}, "ABCD", 4);
     },
     kRefused},
    {"a negative errno", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kError, static_cast<uint32_t>(-3), 0, 0});
     },
     kRefused},
    {"a frame of no known kind", false, true, 8, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{0x4d4b00ff, 0, 0, 0});
     },
     kRefused},
    // Answers the client takes, as much of them as it can.
    {"a reply in the region longer than the capacity", true, true, 8, 10,
     [](RawServer& s, const Taken& t) { s.Reply(t, 7, "0123456789ABCDEFGHIJ", 20); }, 7},
    {"a reply frame longer than the capacity", false, true, 8, 10,
     [](RawServer& s, const Taken& t) { s.Reply(t, 7, "0123456789ABCDEFGHIJ", 20); }, 7},
    {"a reply that says it wrote past an offered buffer", true, false, 20000, 64,
     [](RawServer& s, const Taken&) {
         s.Send(Header{ipc::wire::kReply, 7, 1000, 0});
     },
     7},
};

// A real client: opens "svc", sends as the case says and writes what came
// of it to `report_fd`.
int RealClient(int report_fd, const ServerLie& lie) {
    if (!lie.region) setenv("MSGKIT_FAST_PATH", "0", 1);
    ipc::SetSendTimeout(5000);
    const int coid = ipc::name_open("svc", 0);
    if (coid == -1) return 2;
    // A connection makes its region at its second send and uses it from the
    // third: the two before go by socket.
    for (int i = 0; lie.region && i < 2; ++i)
        if (ipc::MsgSend(coid, "w", 1, nullptr, 0) != 0) return 4;
    // Without a timeout the send offers its reply buffer to direct writes;
    // the test's wait for this process bounds it.
    if (!lie.timeout) ipc::SetSendTimeout(0);
    std::vector<char> msg(lie.msglen, 'q');
    std::vector<char> reply(lie.cap + kGuard, '#');
    errno = 0;
    Report r{};
    r.status = ipc::MsgSend(coid, msg.data(), msg.size(), reply.data(), lie.cap);
    r.err = errno;
    r.guard_intact =
        std::all_of(reply.begin() + lie.cap, reply.end(), [](char c) { return c == '#'; });
    r.extent = ipc::relay_reply_length();
    return write(report_fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 3;
}

TEST_F(LyingServer, ItsClientTakesNoLieAndNothingPastItsBuffer) {
    for (const ServerLie& lie : kServerLies) {
        RawServer server(name_dir() + "/svc");
        ASSERT_TRUE(server.listening()) << strerror(errno);
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        Peer client([&] { return RealClient(report[1], lie); });
        close(report[1]);
        ASSERT_TRUE(server.Accept()) << lie.what;
        Taken t;
        ASSERT_TRUE(server.NextRequest(&t)) << lie.what << ": the open";
        server.Reply(t, 0);
        // The first goes by socket; the second carries the region, and
        // goes through it when the server took it before the send looked.
        for (int i = 0; lie.region && i < 2; ++i) {
            ASSERT_TRUE(server.NextRequest(&t)) << lie.what << ": a send before";
            if (i == 0) {
                EXPECT_FALSE(t.fast) << lie.what << ": the first send";
            }
            server.Reply(t, 0);
        }
        ASSERT_TRUE(server.NextRequest(&t)) << lie.what;
        EXPECT_EQ(t.fast, lie.region && lie.msglen <= region::kDataMax) << lie.what;
        lie.answer(server, t);
        Report r{};
        pollfd p{report[0], POLLIN, 0};
        const ssize_t n = poll(&p, 1, static_cast<int>(kTimeout.count())) == 1
                              ? read(report[0], &r, sizeof r)
                              : -1;
        close(report[0]);
        EXPECT_EQ(client.Wait(), 0)
            << lie.what << ": the client failed (above 128: killed by a signal)";
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof r)) << lie.what << ": no report from the client";
        if (lie.status == kRefused) {
            EXPECT_EQ(r.status, -1) << lie.what << " was believed";
            EXPECT_EQ(r.err, ESRCH) << lie.what;
        } else {
            EXPECT_EQ(r.status, lie.status) << lie.what;
        }
        EXPECT_TRUE(r.guard_intact) << lie.what << ": written past the reply buffer";
        EXPECT_LE(r.extent, lie.cap) << lie.what << ": a reply said to reach past the buffer";
    }
}

}  // namespace
}  // namespace msgkit::test
