// A live fuzz client against running servers: random, truncated, oversized
// and out-of-order frames on raw connections to the name's socket (the
// frame format of wire.h), lies while the server reads a message, and random
// messages of random types and lengths through ipc::MsgSend.  The server
// never crashes or hangs, drops a connection that breaks the protocol (and
// only that one), and serves a good client after every input.
//
// An input that crashes a server is written to the scratch directory and
// printed in hex; keep it under fuzz/corpus/ as a regression case.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/sample_protocol.h>

#include "stress.h"
#include "wire.h"

namespace stress {
namespace {

namespace wire = ipc::wire;
using Bytes = std::vector<char>;

constexpr int kAnswerMs = 3000;  // longer than the sample's tick

uint32_t Any() { return static_cast<uint32_t>(Random()()); }
bool OneIn(int n) { return RandomInt(1, n) == 1; }
template <typename T, size_t N>
T Pick(const T (&items)[N]) {
    return items[RandomInt(0, static_cast<int>(N) - 1)];
}

Bytes Frame(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, const Bytes& payload = {}) {
    const wire::Header h{kind, a, b, c};
    Bytes bytes(sizeof h + payload.size());
    memcpy(bytes.data(), &h, sizeof h);
    std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof h);
    return bytes;
}

// Random message bytes that begin with an interesting type.  The two
// requests that are not faults at all are changed: the stop message (it
// would stop the server) and an event registration that asks the server to
// signal its sender (this test process).
Bytes Message(size_t length) {
    Bytes bytes(length);
    for (char& c : bytes) c = static_cast<char>(Any());
    if (length < 2) return bytes;
    static const uint16_t kTypes[] = {0x100, 0x116, 0x201, 0x2ff, 0x300,  0x301, 0x302,
                                      0x303, 0x304, 0x305, 0x306, 0xffff, 0};
    uint16_t type = OneIn(4) ? static_cast<uint16_t>(Any()) : Pick(kTypes);
    if (type == MSG_COMPLETE) type = 0x1ff;
    memcpy(bytes.data(), &type, sizeof type);
    if (type == MSG_EVENT_FOR_DELIVERING && length >= 8) {
        const int notify = OneIn(2) ? ipc::SIGEV_NONE : ipc::SIGEV_PULSE;
        memcpy(bytes.data() + 4, &notify, sizeof notify);
    }
    return bytes;
}

size_t MessageLength() {
    static const size_t kLengths[] = {0,
                                      1,
                                      2,
                                      3,
                                      4,
                                      7,
                                      8,
                                      11,
                                      12,
                                      13,
                                      19,
                                      20,
                                      21,
                                      64,
                                      4096,
                                      wire::kInlineMax - 1,
                                      wire::kInlineMax,
                                      wire::kInlineMax + 1,
                                      100000,
                                      1 << 20};
    return OneIn(3) ? static_cast<size_t>(RandomInt(0, 40)) : Pick(kLengths);
}

std::string Hex(const Bytes& bytes, size_t max = 64) {
    std::ostringstream out;
    char digits[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
        out << digits;
    }
    if (bytes.size() > max) out << "... (" << bytes.size() << " bytes)";
    return out.str();
}

// A raw connection to a server, speaking frames directly.
class RawPeer {
public:
    ~RawPeer() {
        if (fd_ != -1) close(fd_);
        for (int fd : extra_) close(fd);
    }
    bool Connect(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Sends one record, with descriptors attached.  False when the server
    // has already hung up (or the record is too big for the socket).
    bool Send(const Bytes& record, const std::vector<int>& fds = {}) {
        log_.push_back(record);
        iovec iov{const_cast<char*>(record.data()), record.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        if (!fds.empty()) {
            m.msg_control = control;
            m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return sendmsg(fd_, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
    }
    // The next frame from the server: 1, 0 at its hang-up, -1 after `ms`.
    int Next(wire::Header* h, int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        char buf[sizeof *h + 64];
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_TRUNC);
        if (n <= 0) return 0;
        memset(h, 0, sizeof *h);
        memcpy(h, buf, std::min(sizeof *h, static_cast<size_t>(n)));
        return 1;
    }
    // True when the server hangs up within `ms` (frames before are dropped).
    bool Dropped(int ms) {
        const auto deadline = Clock::now() + Millis(ms);
        wire::Header h;
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<Millis>(deadline - Clock::now()).count());
            if (left <= 0) return false;
            const int got = Next(&h, left);
            if (got == 0) return true;
            if (got == -1) return false;
        }
    }
    // Keeps descriptors alive (passed to the server) until the end.
    void Keep(int fd) { extra_.push_back(fd); }
    const std::vector<Bytes>& log() const { return log_; }

private:
    int fd_ = -1;
    std::vector<int> extra_;
    std::vector<Bytes> log_;
};

class FuzzClient : public StressTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        StressTest::SetUp();
        exe_ = GetParam();
        name_ = exe_ == "sample" ? "sample" : exe_ == "program" ? "program" : "server";
        ASSERT_TRUE(Start(exe_, name_, &server_));
        ipc::SetSendTimeout(10000);  // a hung server fails the test, not ctest
        good_ = OpenName(name_);
        ASSERT_NE(good_, -1);
    }
    void TearDown() override {
        ipc::SetSendTimeout(0);
        StressTest::TearDown();
    }

    std::string Path() const { return name_dir() + "/" + name_; }

    // After every input: the server still runs and serves the good client.
    bool Healthy(const std::vector<Bytes>& input) {
        const bool ok = server_.Running() && SendType(good_, MSG_IO_CONNECT) == 0;
        if (!ok) {
            ++Totals().crashed;
            std::string file = scratch_dir() + "/crash-" + exe_;
            std::ofstream out(file, std::ios::binary);
            for (const Bytes& record : input) out.write(record.data(), record.size());
            std::ostringstream frames;
            for (const Bytes& record : input) frames << "\n  " << Hex(record);
            ADD_FAILURE() << exe_ << " failed after the input (records in hex):" << frames.str()
                          << "\n"
                          << server_.Wait();
        }
        return ok;
    }

    // Serves the server's reads of a message of `length` bytes until its
    // answer; `lie` (0: never) says how to cheat at the first read.
    // Returns 1 answered, 0 dropped (or walked away), -1 no answer in time.
    int Exchange(RawPeer& peer, size_t length, int lie) {
        for (int reads = 0;; ++reads) {
            wire::Header h;
            const int got = peer.Next(&h, kAnswerMs);
            if (got != 1) return got;
            if (h.kind == wire::kReply || h.kind == wire::kError) return 1;
            if (h.kind != wire::kRead) continue;  // writes and events
            size_t offset = h.a;
            size_t len = std::min<size_t>(h.b, length - std::min(length, offset));
            if (lie == 0 || reads > 64) {
                // The honest answer, in chunks.
                if (reads > 64) return 0;  // enough: walk away
                while (len > 0) {
                    const size_t n = std::min(len, wire::kChunkMax);
                    peer.Send(
                        Frame(wire::kData, static_cast<uint32_t>(offset), 0, 0, Bytes(n, 'd')));
                    offset += n;
                    len -= n;
                }
                continue;
            }
            switch (lie) {
            case 1:  // the wrong offset
                peer.Send(
                    Frame(wire::kData, static_cast<uint32_t>(offset + 1), 0, 0, Bytes(8, 'd')));
                break;
            case 2:  // more than asked
                peer.Send(
                    Frame(wire::kData, static_cast<uint32_t>(offset), 0, 0, Bytes(len + 9, 'd')));
                break;
            case 3:  // another frame altogether
                peer.Send(Frame(Any(), Any(), Any(), Any()));
                break;
            case 4:  // an empty data frame
                peer.Send(Frame(wire::kData, static_cast<uint32_t>(offset), 0, 0));
                break;
            default:  // a pulse and an unblock meanwhile are fine; then honest
                peer.Send(Frame(wire::kPulse, 1 + Any() % 100, Any(), static_cast<uint32_t>(-1)));
                peer.Send(Frame(wire::kUnblock, 0, 0, 0));
                lie = 0;
                --reads;
                continue;
            }
            return peer.Dropped(kAnswerMs) ? 0 : -1;
        }
    }

    // One connection's worth of raw frames; the health check follows once
    // the connection is closed.
    void RawInput() {
        std::vector<Bytes> log;
        {
            RawPeer peer;
            if (!peer.Connect(Path())) {
                ADD_FAILURE() << "cannot connect to " << Path() << ": " << strerror(errno);
                return;
            }
            RawFrames(peer);
            log = peer.log();
        }
        Healthy(log);
    }

    void RawFrames(RawPeer& peer) {
        // The introduction: proper, with its own event socket, with a
        // descriptor that is not one (dropped), broken, or none.
        const int hello = RandomInt(0, 9);
        bool introduced = hello <= 4;
        if (hello <= 3) {
            peer.Send(Frame(wire::kHello, Any() & 0x7fffffff, 0, 0));
        } else if (hello <= 6) {
            int fds[2] = {-1, -1};
            if (hello == 4) socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
            if (hello == 5) pipe2(fds, O_CLOEXEC);
            if (hello == 6) socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
            peer.Keep(fds[0]);
            peer.Keep(fds[1]);
            peer.Send(Frame(wire::kHello, 1, 0, 0),
                      hello == 6 ? std::vector<int>{fds[0], fds[1]} : std::vector<int>{fds[1]});
        } else {
            if (hello == 7) peer.Send(Frame(wire::kHello, 0x80000000u | Any(), 0, 0));
            if (hello == 8) peer.Send(Frame(wire::kHello, 1, 0, 0, Bytes(4, 'h')));
            if (hello == 9) peer.Send(Frame(wire::kMsg, 2, 0, 0, Bytes(2, 0)));
        }
        if (!introduced) {
            EXPECT_TRUE(peer.Dropped(kAnswerMs)) << "kept a connection without a proper hello";
            ++Totals().fuzz_inputs;
            return;
        }

        const int frames = RandomInt(1, 4);
        for (int i = 0; i < frames; ++i) {
            ++Totals().fuzz_inputs;
            const int kind = RandomInt(0, 11);
            bool bad = true;
            if (kind <= 3) {
                // A message: well formed, or lying about its size.
                const size_t length = MessageLength();
                Bytes msg = Message(length);
                const size_t head = std::min(length, wire::kInlineMax);
                uint16_t type = 0;
                if (length >= sizeof type) memcpy(&type, msg.data(), sizeof type);
                if (length >= sizeof(sample_vectors_msg_t) && type == MSG_VECTORS && OneIn(2)) {
                    // A Vectors request that matches what is sent.
                    const int32_t data =
                        static_cast<int32_t>(length - sizeof(sample_vectors_msg_t));
                    memcpy(msg.data() + 4, &data, sizeof data);
                }
                const bool lying = kind == 3;
                Bytes payload(msg.begin(), msg.begin() + static_cast<long>(head));
                uint32_t srclen = static_cast<uint32_t>(length);
                if (lying) {
                    if (OneIn(2))
                        payload.resize(head + 1 + Any() % 32);
                    else
                        srclen = OneIn(2) ? 0x80000000u | Any() : static_cast<uint32_t>(head + 1);
                }
                const uint32_t cap = OneIn(3) ? Any() & 0x7fffffff : Any() % 64;
                const bool oversized = payload.size() > wire::kInlineMax;
                const bool sent = peer.Send(Frame(wire::kMsg, srclen, cap, Any(), payload));
                bad = lying && (oversized || srclen > ipc::kMaxMessageSize ||
                                payload.size() != std::min<size_t>(srclen, wire::kInlineMax));
                if (!sent) return;
                if (!bad) {
                    const int lie = OneIn(3) ? RandomInt(1, 5) : 0;
                    const int answered = Exchange(peer, srclen, lie);
                    if (answered == -1)
                        ADD_FAILURE() << exe_
                                      << (lie == 0 ? " left a good message unanswered: "
                                                   : " kept a peer that lied in a read: ")
                                      << Hex(peer.log().back());
                    if (answered != 1) return;
                    continue;
                }
            } else if (kind == 4) {
                // A pulse the server may take (never the stop pulse 0), or
                // a forged one of the platform's own codes, which drops its
                // sender.
                const int code = OneIn(2) ? RandomInt(1, 127) : RandomInt(-128, -1);
                peer.Send(Frame(wire::kPulse, static_cast<uint32_t>(code), Any(),
                                static_cast<uint32_t>(-1)));
                bad = wire::IsPlatformPulseCode(code);
            } else if (kind == 5) {
                // ...or one out of range or with a body (but never the stop
                // pulse: code 0, priority 0, no body).
                const uint32_t code = OneIn(2) ? 128 + Any() % 1000 : 0;
                const Bytes body = OneIn(2) ? Bytes(4, 'p') : Bytes();
                const uint32_t priority = OneIn(2) || (code == 0 && body.empty()) ? 256 : 0;
                peer.Send(Frame(wire::kPulse, code, Any(), priority, body));
            } else if (kind == 6) {
                peer.Send(Frame(wire::kUnblock, 0, 0, 0));  // nothing pending
                bad = false;
            } else if (kind == 7) {
                Bytes runt(static_cast<size_t>(RandomInt(0, sizeof(wire::Header) - 1)));
                for (char& c : runt) c = static_cast<char>(Any());
                peer.Send(runt);
            } else if (kind == 8) {
                static const uint32_t kOutOfPlace[] = {wire::kHello, wire::kData, wire::kReply,
                                                       wire::kError, wire::kRead, wire::kWrite,
                                                       wire::kEvent};
                peer.Send(Frame(Pick(kOutOfPlace), Any() % 64, Any() % 64, 0,
                                Bytes(RandomInt(0, 1) * 8, 'o')));
            } else if (kind == 9) {
                uint32_t k = Any();
                if (k == wire::kPulse || k == wire::kUnblock || k == wire::kMsg) k ^= 0x100;
                peer.Send(Frame(k, Any(), Any(), Any(), Bytes(Any() % 48, 'r')));
            } else if (kind == 10) {
                // Too big for one frame's head.
                peer.Send(Frame(wire::kMsg, 1 << 20, 4, 0, Bytes(wire::kInlineMax * 4, 'b')));
            } else {
                // A second message before the first is answered.
                Bytes held = Message(8);
                const uint16_t delayed = MSG_DELAYED;
                memcpy(held.data(), &delayed, sizeof delayed);
                peer.Send(Frame(wire::kMsg, 8, 4, 0, held));
                peer.Send(Frame(wire::kMsg, 8, 4, 0, held));
                // Sample holds the first for its tick, so the second breaks
                // the protocol; other servers may answer the first in time
                // (as may a tick that comes in between).
                if (exe_ != "sample") return;
                wire::Header h;
                int replies = 0, got;
                while ((got = peer.Next(&h, kAnswerMs)) == 1 &&
                       (h.kind != wire::kReply || ++replies < 2)) {
                }
                EXPECT_TRUE(got == 0 || replies == 2) << "kept a connection that sent two messages";
                return;
            }
            if (bad) {
                EXPECT_TRUE(peer.Dropped(kAnswerMs))
                    << exe_ << " kept a connection that sent " << Hex(peer.log().back());
                return;
            }
        }
    }

    // A random message through the platform, as a careless client sends it.
    void SendInput(int* coid) {
        ++Totals().fuzz_inputs;
        if (*coid == -1) *coid = OpenName(name_);
        const Bytes msg = Message(MessageLength());
        Bytes reply(OneIn(4) ? 1 << 20 : static_cast<size_t>(RandomInt(0, 64)));
        int rc;
        if (OneIn(8)) {
            rc = ipc::MsgSendPulse(*coid, -1, RandomInt(1, 127), static_cast<int>(Any()));
        } else {
            rc = ipc::MsgSend(*coid, msg.data(), msg.size(), reply.data(), reply.size());
        }
        if (rc == -1 && errno == ETIMEDOUT) ADD_FAILURE() << exe_ << " hung on " << Hex(msg);
        if (rc == -1 && (errno == ESRCH || errno == EBADF || errno == ETIMEDOUT)) {
            ipc::ConnectDetach(*coid);
            *coid = -1;
        }
        Healthy({msg});
    }

    std::string exe_;
    std::string name_;
    Child server_;
    int good_ = -1;
};

TEST_P(FuzzClient, ServerSurvivesAndDropsOnlyTheOffender) {
    const int inputs = Count(300);
    int coid = -1;
    for (int i = 0; i < inputs && !HasFailure(); ++i) {
        if (OneIn(3))
            SendInput(&coid);
        else
            RawInput();
    }
    if (coid != -1) ipc::ConnectDetach(coid);
    EXPECT_TRUE(server_.Running()) << server_.Wait();
}

// A peer that stops answering the server's read holds the whole
// (single-threaded) server until the platform gives up on it.
class StalledPeer : public StressTest {};

TEST_F(StalledPeer, HoldsTheServerOnlyUntilTheStallTimeout) {
    Child server;
    ASSERT_TRUE(Start("sample", "sample", &server));
    ipc::SetSendTimeout(3 * ipc::kPeerStallTimeoutMs);
    const int good = OpenName("sample");
    ASSERT_NE(good, -1);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(name_dir() + "/sample"));
    peer.Send(Frame(wire::kHello, 1, 0, 0));
    const int32_t length = 1 << 20;
    sample_vectors_msg_t header{MSG_VECTORS, 0, length, 16};
    Bytes head(wire::kInlineMax, 's');
    memcpy(head.data(), &header, sizeof header);
    peer.Send(Frame(wire::kMsg, sizeof header + length, 20, 0, head));
    wire::Header read;
    ASSERT_EQ(peer.Next(&read, kAnswerMs), 1);
    ASSERT_EQ(read.kind, wire::kRead);  // and it is never answered

    const auto start = Clock::now();
    const int rc = SendType(good, MSG_IO_CONNECT);
    const double waited = MsSince(start);
    ipc::SetSendTimeout(0);
    ++Totals().fuzz_inputs;
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(peer.Dropped(kAnswerMs)) << "the stalled peer was not dropped";
    EXPECT_TRUE(server.Running()) << server.Wait();
    Totals().AddLimit("a sender that stalls while the server reads its message holds the server " +
                      std::to_string(static_cast<int>(waited)) + " ms (the stall timeout is " +
                      std::to_string(ipc::kPeerStallTimeoutMs) + " ms)");
    printf("a good client waited %.0f ms behind a stalled sender\n", waited);
    ipc::name_close(good);
}

INSTANTIATE_TEST_SUITE_P(Servers, FuzzClient, ::testing::Values("server", "program", "sample"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace stress
