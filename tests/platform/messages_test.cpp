// Messages: send, receive, reply, read, write, errors and stale receive ids.
#include <atomic>

#include "harness.h"

namespace msgkit::test {
namespace {

// Each test runs against its own server peer under the name "svc" and its own connection to it, so
// nothing a test leaves behind in the server can reach the next one.
class Messages : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        // The server has to be started before the name is opened. If no connection comes up, the
        // assertion ends the test here, before a call is made on coid_ == -1.
        server_ = std::make_unique<Peer>([] { return RunTestServer("svc"); });
        coid_ = OpenName("svc");
        ASSERT_NE(coid_, -1) << strerror(errno);
    }
    void TearDown() override {
        server_.reset();
        ProcessTest::TearDown();
    }
    // Sends a message that is nothing but the request header and returns the status the server
    // answered with. With the default arguments the sender offers no room for reply data.
    int Call(Op op, int32_t value, void* reply = nullptr, size_t cap = 0) {
        const Request rq{op, value};
        return Send(&rq, sizeof rq, reply, cap, "the reply to op " + std::to_string(op));
    }
    int Send(const void* msg, size_t bytes, void* reply, size_t cap, const std::string& what) {
        // The bound must be a named local: it lives until MsgSend has returned and so covers the
        // whole time the call blocks.
        const SendBound bound(coid_, what);
        return ipc::MsgSend(coid_, msg, bytes, reply, cap);
    }
    std::unique_ptr<Peer> server_;
    int coid_ = -1;
};

TEST_F(Messages, ReplyIsCutToTheSendersCapacity) {
    unsigned char reply[16];
    // The expected reply bytes are 0 to 9, so a byte still at 0xEE was not written by the reply.
    memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(Call(kReplyBytes, 100, reply, 10), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reply[i], i);
    for (int i = 10; i < 16; ++i) EXPECT_EQ(reply[i], 0xEE) << "byte " << i << " past the capacity";
    EXPECT_EQ(Call(kReplyBytes, 100), 0);  // no room at all: the status alone
    // Replies around the sizes where frames change shape.
    for (int32_t size : {65536, 70000, 200000, 262144, 300000}) {
        // The one extra byte is a guard. For size 65536 the last reply byte is at index 65535 and
        // must be 255, while index 65536 must still hold 0xEE.
        std::vector<unsigned char> out(static_cast<size_t>(size) + 1, 0xEE);
        ASSERT_EQ(Call(kReplyBytes, size, out.data(), out.size()), 0) << size;
        EXPECT_EQ(out[static_cast<size_t>(size) - 1], static_cast<unsigned char>(size - 1)) << size;
        EXPECT_EQ(out[static_cast<size_t>(size)], 0xEE) << size;
    }
    // A reply larger than one frame still lands whole.
    std::vector<unsigned char> big(3 << 20, 0xEE);
    EXPECT_EQ(Call(kReplyBytes, 2 << 20, big.data(), big.size()), 0);
    // The stride is not a multiple of 256, so the expected value changes from sample to sample: 0,
    // 253, 250 and so on. A stride of 4096 would expect 0 every time and miss shifted data.
    for (size_t i = 0; i < (2u << 20); i += 4093) ASSERT_EQ(big[i], static_cast<unsigned char>(i));
    EXPECT_EQ(big[(2u << 20)], 0xEE);
}

TEST_F(Messages, SendvGathersAndScatters) {
    const Request rq{kEcho, 9};
    const char a[] = "abc", b[] = "defgh";
    ipc::iov_t send[3], recv[2];
    ipc::SETIOV(&send[0], &rq, sizeof rq);
    // The lengths 3 and 5 leave out the terminating zeros, so the payload after the header is the
    // eight bytes "abcdefgh".
    ipc::SETIOV(&send[1], a, 3);
    ipc::SETIOV(&send[2], b, 5);
    char r1[3] = {}, r2[8] = {};
    ipc::SETIOV(&recv[0], r1, sizeof r1);
    ipc::SETIOV(&recv[1], r2, sizeof r2);
    const SendBound bound(coid_, "the reply to the gathered echo");
    // The status is the request's value, 9. The eight echoed bytes fill r1 first, and the
    // remaining five go into the eight-byte r2.
    EXPECT_EQ(ipc::MsgSendv(coid_, send, 3, recv, 2), 9);
    EXPECT_EQ(std::string(r1, 3), "abc");
    EXPECT_EQ(std::string(r2, 5), "defgh");
}

TEST_F(Messages, ReceiveDescribesTheMessage) {
    ipc::_msg_info info{};
    // The message is longer than the server's 256-byte buffer on purpose, so that msglen and
    // srcmsglen have to differ.
    std::vector<char> msg(1000, 'x');
    const Request rq{kInfo, 0};
    memcpy(msg.data(), &rq, sizeof rq);
    // The reply is the info block as the server received it, so the checks below compare the
    // server's view with what this process knows about itself.
    EXPECT_EQ(Send(msg.data(), msg.size(), &info, sizeof info, "the reply to kInfo"), 0);
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(info.msglen, 256);      // the server's receive buffer
    EXPECT_EQ(info.srcmsglen, 1000);  // what was sent
    EXPECT_EQ(info.dstmsglen, static_cast<int>(sizeof info));
    EXPECT_EQ(info.coid, coid_);
    EXPECT_GT(info.scoid, 0);
    EXPECT_EQ(info.uid, geteuid());
}

TEST_F(Messages, ReadReachesAnyPartOfALargeMessage) {
    std::vector<unsigned char> msg(5 << 20);
    uint64_t sum = 0;
    for (size_t i = 0; i < msg.size(); ++i) sum += msg[i] = static_cast<unsigned char>(i * 7 + 3);
    Request rq{kReadAll, 0};
    memcpy(msg.data(), &rq, sizeof rq);
    // The header has just replaced the first bytes of the pattern, so the sum is taken again over
    // the message as it is really sent.
    sum = 0;
    for (auto c : msg) sum += c;
    uint64_t got = 0;
    EXPECT_EQ(Send(msg.data(), msg.size(), &got, sizeof got, "the sum of a 5 MiB message"), 0);
    EXPECT_EQ(got, sum);

    // One read of everything, around the sizes where frames change shape.
    for (size_t size : {size_t{20000}, size_t{300000}, size_t{(2 << 20) + 262144}, msg.size()}) {
        rq = {kReadWhole, 0};
        memcpy(msg.data(), &rq, sizeof rq);
        // Only the first size bytes are sent, so only they count, and the sum must follow the
        // memcpy because the header is part of it.
        uint64_t expect = 0;
        for (size_t i = 0; i < size; ++i) expect += msg[i];
        uint64_t whole = 0;
        EXPECT_EQ(Send(msg.data(), size, &whole, sizeof whole, "the sum of one read of everything"),
                  0)
            << size;
        EXPECT_EQ(whole, expect) << size;
    }

    // The status of kReadAt is the number of bytes read. Offset (2 << 20) - 4 makes one read
    // straddle the 2 MiB mark, (5 << 20) - 3 leaves just three bytes, and an offset at or past the
    // end gives 0, not an error.
    struct Case {
        int32_t offset;
        int expect_len;
    } cases[] = {{0, 8},       {4096, 8},          {300000, 8},  {(2 << 20) - 4, 8},
                 {3 << 20, 8}, {(5 << 20) - 3, 3}, {5 << 20, 0}, {(5 << 20) + 9, 0}};
    for (const auto& c : cases) {
        rq = {kReadAt, c.offset};
        memcpy(msg.data(), &rq, sizeof rq);
        unsigned char out[8] = {};
        EXPECT_EQ(Send(msg.data(), msg.size(), out, sizeof out, "a read at an offset"),
                  c.expect_len)
            << c.offset;
        for (int i = 0; i < c.expect_len; ++i)
            EXPECT_EQ(out[i], msg[static_cast<size_t>(c.offset + i)]) << c.offset << "+" << i;
    }
}

// A large message streams its first bytes ahead; a server that answers
// without reading them (even with a large reply) must not get stuck on them,
// and the connection goes on.
TEST_F(Messages, UnreadBytesOfALargeMessageAreDropped) {
    std::vector<char> msg(2 << 20, 'm');
    for (int32_t reply_size : {0, 3 << 20}) {
        const Request rq{kReplyBytes, reply_size};
        memcpy(msg.data(), &rq, sizeof rq);
        std::vector<unsigned char> reply(static_cast<size_t>(reply_size));
        EXPECT_EQ(Send(msg.data(), msg.size(), reply.data(), reply.size(),
                       "the reply to an unread message"),
                  0)
            << reply_size;
        if (reply_size > 0) {
            // Index 1048577 has the low byte 1, which the zero-filled vector could not show by
            // itself.
            EXPECT_EQ(reply[(1 << 20) + 1], static_cast<unsigned char>((1 << 20) + 1));
        }
        // A small echo on the same connection would fail if leftover bytes of the large message
        // were taken for the next request.
        EXPECT_EQ(Call(kEcho, 6), 6);
    }
}

TEST_F(Messages, WriteLandsAtItsOffsetAndTheReplyAtZero) {
    char reply[10];
    memset(reply, '.', sizeof reply);
    // The value is the write's offset: "WXYZ" lands at 4 to 7, the reply "ab" at 0, and the dots
    // are bytes neither touched. At offset 8 only "WX" fits into the ten bytes, and the status is
    // still 0.
    EXPECT_EQ(Call(kWriteThenReply, 4, reply, sizeof reply), 0);
    EXPECT_EQ(std::string(reply, 10), "ab..WXYZ..");
    memset(reply, '.', sizeof reply);
    EXPECT_EQ(Call(kWriteThenReply, 8, reply, sizeof reply), 0);  // cut at the end
    EXPECT_EQ(std::string(reply, 10), "ab......WX");
}

TEST_F(Messages, ErrorSetsTheSendersErrno) {
    errno = 0;
    EXPECT_EQ(Call(kError, EPERM), -1);
    EXPECT_EQ(errno, EPERM);
    // An error of EOK releases the sender with a plain 0 instead of -1.
    EXPECT_EQ(Call(kError, ipc::EOK), 0);
    EXPECT_EQ(Call(kEcho, 4), 4);  // the connection goes on
}

TEST_F(Messages, BadArgumentsAreRefused) {
    char small[8];
    errno = 0;
    EXPECT_EQ(ipc::MsgReceive(1, small, sizeof small, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    const int chid = ipc::ChannelCreate(0);
    ASSERT_GT(chid, 0);
    char buf[32];
    EXPECT_EQ(ipc::MsgReceive(chid + 1000, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ipc::MsgSend(12345, "ab", 2, nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    // No sender is waiting behind receive id 0, hence ESRCH.
    EXPECT_EQ(ipc::MsgReply(0, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ipc::ConnectAttach(0, 1, chid, ipc::_NTO_SIDE_CHANNEL, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ipc::ConnectDetach(777), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ipc::ChannelDestroy(chid), 0);
    // The first destroy used up the id, so the second must fail.
    EXPECT_EQ(ipc::ChannelDestroy(chid), -1);
}

TEST_F(Messages, ThreadsOnDistinctConnections) {
    constexpr int kThreads = 4, kCalls = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const int coid = ipc::name_open("svc", 0);
            const SendBound bound(coid, "the echoes of thread " + std::to_string(t));
            for (int i = 0; i < kCalls; ++i) {
                // With 300 calls per thread the value ranges never overlap: thread 2 uses 2000 to
                // 2299. A reply delivered to the wrong thread therefore counts as wrong.
                const int32_t value = t * 1000 + i;
                char reply[sizeof value];
                const Request rq{kEcho, value};
                ipc::iov_t send[2], recv[1];
                ipc::SETIOV(&send[0], &rq, sizeof rq);
                // The value travels twice, in the header to come back as the status and as payload
                // to come back as data, and both are checked.
                ipc::SETIOV(&send[1], &value, sizeof value);
                ipc::SETIOV(&recv[0], reply, sizeof reply);
                if (ipc::MsgSendv(coid, send, 2, recv, 1) != value ||
                    memcmp(reply, &value, sizeof value) != 0)
                    wrong++;
            }
            ipc::name_close(coid);
        });
    for (auto& t : threads) t.join();
    // The count is final only after all the joins.
    EXPECT_EQ(wrong.load(), 0);
}

// A receive id means nothing once answered, nor once its sender is gone,
// and never reaches the next client of its slot.
TEST_F(OwnServer, StaleReceiveIdsAreRefusedAndNeverMisdelivered) {
    char buf[64];
    ipc::_msg_info info;
    // The client exits with 0 only if both the status and the four reply bytes equal the value it
    // sent, so its exit code tells whose reply it got.
    auto client = [](int32_t value) {
        return std::make_unique<Peer>([value] {
            const int coid = ipc::name_open("own", 0);
            int32_t reply = 0;
            const int status = ipc::MsgSend(coid, &value, sizeof value, &reply, sizeof reply);
            return status == value && reply == value ? 0 : 1;
        });
    };
    auto a = client(11);
    int first = 0;
    ASSERT_TRUE(NextMessage(&first, buf, sizeof buf, &info, "the first client's message"));
    // buf still holds the four bytes received from this client, so they serve as its echo. After
    // this reply the id is used up for replying, for errors and for reading alike.
    EXPECT_EQ(ipc::MsgReply(first, 11, buf, 4), 0);
    EXPECT_EQ(ipc::MsgReply(first, 11, buf, 4), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ipc::MsgError(first, EIO), -1);
    EXPECT_EQ(ipc::MsgRead(first, buf, 4, 0), -1);
    EXPECT_EQ(a->Wait(), 0) << "the first client did not get its reply";

    auto b = client(22);
    int dead = 0;
    ASSERT_TRUE(NextMessage(&dead, buf, sizeof buf, &info, "the second client's message"));
    const int dead_scoid = info.scoid;
    // The client dies while its message is still unanswered, so this id goes stale without ever
    // having been replied to.
    b->Kill();
    // Take its disconnect, then let a new client take the slot.
    const auto deadline = Deadline();
    // The first client's disconnect may be queued ahead, so other pulses are taken until the one
    // with the killed client's scoid arrives. All the waits share one deadline.
    for (ipc::_pulse p{}; p.code != ipc::_PULSE_CODE_DISCONNECT || p.scoid != dead_scoid;) {
        ASSERT_TRUE(NextPulse(&p, "the disconnect of the killed client", nullptr, deadline));
        // The server connection id stays taken until it is detached, and the next client could not
        // get the slot before that.
        if (p.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(p.scoid);
    }
    auto c = client(33);
    int live = 0;
    ASSERT_TRUE(NextMessage(&live, buf, sizeof buf, &info, "the third client's message"));
    EXPECT_NE(live, dead);
    // Status 99 is not what the third client expects, so if this reply reached it, its exit code
    // would be 1.
    EXPECT_EQ(ipc::MsgReply(dead, 99, buf, 4), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ipc::MsgReply(live, 33, buf, 4), 0);
    EXPECT_EQ(c->Wait(), 0) << "the third client got another reply than its own";
}

}  // namespace
}  // namespace msgkit::test
