// What a serving gateway holds for another node's sends: a sender's reply
// buffer costs memory only as far as the server fills it, and everything
// held for one origin node (its messages until their sends end, its
// replies until they are sent) stays within --max-memory.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include "echo_protocol.h"
#include "gateway_test.h"

namespace gateway {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// VmRSS of `pid` in KiB, -1 when it cannot be read.
long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kb = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> kb;
            break;
        }
        std::getline(status, key);
    }
    return kb;
}

// Node A serves the echo server with `args` for its gateway; B is this process.
class Memory : public GatewayTest {
protected:
    ::testing::AssertionResult Start(const std::vector<std::string>& args = {}) {
        ::testing::AssertionResult ok = StartNats();
        if (!ok) return ok;
        std::vector<std::string> all{"--export", "echo"};
        all.insert(all.end(), args.begin(), args.end());
        a = &AddNode("A", all);
        Node& b = AddNode("B");
        if (!(ok = StartGateway(*a)) || !(ok = StartGateway(b))) return ok;
        server = SpawnOn(*a, "gateway-echo-server", {"echo", "A"});
        if (!WaitForNameOn(*a, "echo", &server))
            return ::testing::AssertionFailure() << "no echo server on A";
        query = OpenRemote("A/echo");
        if (query == -1)
            return ::testing::AssertionFailure()
                   << "open A/echo: " << strerror(errno) << GatewayLogs();
        return ::testing::AssertionSuccess();
    }

    int Held() {
        echo_counts_t counts{};
        const msg_header_t request{MSG_QUERY};
        return ipc::MsgSend(query, &request, sizeof request, &counts, sizeof counts) == 0
                   ? counts.held
                   : -1;
    }

    Node* a = nullptr;
    Child server;
    int query = -1;
};

// Reply room that is never written costs this process nothing either.
struct Room {
    explicit Room(size_t bytes) : size(bytes) {
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data = map == MAP_FAILED ? nullptr : map;
    }
    ~Room() {
        if (data) munmap(data, size);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    size_t size;
    void* data;
};

// Eight sends held by the server, each offering a 64 MiB reply buffer: the
// serving gateway does not take that memory before the server replies.
TEST_F(Memory, HeldSendsWithLargeReplyBuffersTakeNoMemoryAtTheServingGateway) {
    ASSERT_TRUE(Start());
    constexpr int kHeld = 8;
    Room room(64 * kMiB);  // one for all: no reply ever comes
    ASSERT_NE(room.data, nullptr) << strerror(errno);
    std::vector<int> coids;
    for (int i = 0; i < kHeld; ++i) coids.push_back(OpenRemote("A/echo"));
    ASSERT_EQ(std::count(coids.begin(), coids.end(), -1), 0) << strerror(errno);
    const long before = RssKb(a->gateway.pid());
    std::vector<std::thread> senders;
    std::vector<int> results(kHeld, 0);
    for (int i = 0; i < kHeld; ++i)
        senders.emplace_back([&, i] {
            const echo_request_t hold{MSG_HOLD, 0, i, 0};
            results[i] = ipc::MsgSend(coids[i], &hold, sizeof hold, room.data, room.size);
        });
    const bool all_held = WaitUntil([&] { return Held() == kHeld; });
    const long during = RssKb(a->gateway.pid());
    server.Signal(SIGKILL);  // ends every held send
    for (auto& t : senders) t.join();
    ASSERT_TRUE(all_held) << Held() << GatewayLogs();
    ASSERT_GT(before, 0);
    EXPECT_LT(during - before, static_cast<long>(room.size / 1024))
        << "the serving gateway's VmRSS grew from " << before << " KiB to " << during << " KiB";
    for (int r : results) EXPECT_EQ(r, -1);
}

struct BudgetCase {
    const char* label;
    const char* budget_mib;
    size_t message;  // each held send's
    int fit;         // held sends within the budget
};

class Budgets : public Memory, public ::testing::WithParamInterface<BudgetCase> {};

// Held sends of one node take its budget until they end: one more is
// refused (EAGAIN), and once one ends, its memory is there again.
TEST_P(Budgets, HeldSendsOfOneNodeStayWithinItsBudget) {
    const BudgetCase& c = GetParam();
    ASSERT_TRUE(Start({"--max-memory", c.budget_mib}));
    std::vector<char> message(c.message, 'x');
    const echo_request_t hold{MSG_HOLD, 0, 0, 0};
    memcpy(message.data(), &hold, sizeof hold);
    std::vector<int> coids;
    for (int i = 0; i <= c.fit; ++i) coids.push_back(OpenRemote("A/echo"));
    ASSERT_EQ(std::count(coids.begin(), coids.end(), -1), 0) << strerror(errno);
    std::vector<std::thread> senders;
    std::vector<int> errors(c.fit, 0);
    for (int i = 0; i < c.fit; ++i)
        senders.emplace_back([&, i] {
            if (ipc::MsgSend(coids[i], message.data(), message.size(), nullptr, 0) == -1)
                errors[i] = errno;
        });
    const bool held = WaitUntil([&] { return Held() == c.fit; });
    errno = 0;
    const int over = ipc::MsgSend(coids[c.fit], message.data(), message.size(), nullptr, 0);
    const int over_errno = errno;
    // Ending one held send gives its memory back: a message of its size
    // goes through again.
    ipc::name_close(coids[0]);
    echo_bulk_t bulk{MSG_BULK, 0, 0};
    memcpy(message.data(), &bulk, sizeof bulk);
    echo_bulk_reply_t reply{};
    const bool again = WaitUntil([&] {
        return ipc::MsgSend(coids[c.fit], message.data(), message.size(), &reply, sizeof reply) ==
               0;
    });
    server.Signal(SIGKILL);
    for (auto& t : senders) t.join();
    ASSERT_TRUE(held) << Held() << GatewayLogs();
    EXPECT_EQ(over, -1);
    EXPECT_EQ(over_errno, EAGAIN) << strerror(over_errno);
    EXPECT_TRUE(again) << strerror(errno) << GatewayLogs();
    EXPECT_EQ(reply.length, c.message);
    EXPECT_NE(GatewayLogs().find("--max-memory)"), std::string::npos) << GatewayLogs();
}

INSTANTIATE_TEST_SUITE_P(Sizes, Budgets,
                         ::testing::Values(BudgetCase{"in_one_piece", "1", 600 * 1024, 1},
                                           BudgetCase{"in_pieces", "8", 3 * kMiB, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// A reply that would take its node past the budget is not carried: the
// sender gets ENOMEM, and a smaller one still comes.
TEST_F(Memory, AReplyPastTheBudgetFailsWithEnomem) {
    ASSERT_TRUE(Start({"--max-memory", "1"}));
    const int coid = OpenRemote("A/echo");
    ASSERT_NE(coid, -1) << strerror(errno);
    std::vector<char> reply(sizeof(echo_bulk_reply_t) + 2 * kMiB);
    for (const auto& [bytes, expected] : {std::pair<uint32_t, int>{2 * kMiB, ENOMEM}, {4096, 0}}) {
        const echo_bulk_t bulk{MSG_BULK, 0, bytes};
        errno = 0;
        const int rc = ipc::MsgSend(coid, &bulk, sizeof bulk, reply.data(), reply.size());
        EXPECT_EQ(rc == -1 ? errno : rc, expected) << bytes << " bytes: " << strerror(errno);
    }
}

// Large messages and replies from several senders at once: once they are
// done, the serving gateway's memory goes back to about what it was.
TEST_F(Memory, LargeMessagesLeaveNoMemoryBehind) {
#ifdef MSGKIT_SANITIZED
    // The sanitizer's own allocator keeps freed memory aside on purpose:
    // what the gateway hands back does not show in its resident size.
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory";
#endif
    ASSERT_TRUE(Start());
    constexpr int kSenders = 6;
    constexpr size_t kBytes = 8 * kMiB;
    std::vector<int> coids;
    for (int i = 0; i < kSenders; ++i) coids.push_back(OpenRemote("A/echo"));
    ASSERT_EQ(std::count(coids.begin(), coids.end(), -1), 0) << strerror(errno);
    const long before = RssKb(a->gateway.pid());
    std::vector<std::thread> senders;
    std::vector<int> failures(kSenders, 0);
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back([&, i] {
            std::vector<char> message(kBytes, 'x');
            const echo_bulk_t bulk{MSG_BULK, 0, static_cast<uint32_t>(kBytes)};
            memcpy(message.data(), &bulk, sizeof bulk);
            std::vector<char> reply(sizeof(echo_bulk_reply_t) + kBytes);
            for (int round = 0; round < 2; ++round)
                if (ipc::MsgSend(coids[i], message.data(), message.size(), reply.data(),
                                 reply.size()) != 0 &&
                    failures[i] == 0)
                    failures[i] =
                        errno;  // the first: a later one may only say the connection is gone
        });
    for (auto& t : senders) t.join();
    for (int e : failures) EXPECT_EQ(e, 0) << strerror(e) << GatewayLogs();
    long after = -1;
    // A margin of a few pieces, for what NATS's client and the allocator
    // keep of their own.
    const long margin = static_cast<long>(8 * kMiB / 1024);
    EXPECT_TRUE(WaitUntil([&] { return (after = RssKb(a->gateway.pid())) < before + margin; }))
        << "the serving gateway's VmRSS was " << before << " KiB before and " << after
        << " KiB after";
}

}  // namespace
}  // namespace gateway
