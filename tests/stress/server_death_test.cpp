// A server SIGKILLed while a hundred clients are blocked in sends: every
// send returns -1 (ESRCH) at once, and a new server attaches the name as
// soon as the old one is dead.  The time from the kill to each client's failed send is measured.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/sample_protocol.h>

#include "count_protocol.h"
#include "stress.h"

namespace stress {
namespace {

constexpr int kBlocked = 100;

// A server, and how its clients block in it.
struct Target {
    const char* exe;
    const char* name;
    std::vector<std::string> args;
    uint16_t request;  // a send that stays blocked until the server answers
    size_t bytes;
};

const Target kTargets[] = {
    // Delayed is answered at the next tick; -f shows who is waiting.
    {"sample", "sample", {"-f"}, MSG_DELAYED, 8},
    // Held senders are never answered.
    {"stress-count-server", kCountName, {}, MSG_COUNT_HOLD, 2},
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.exe; }

std::string TargetName(const ::testing::TestParamInfo<Target>& info) {
    std::string name = info.param.exe;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Clients the sample server holds for its next tick, from its -f lines.
int DelayedWaiting(const Child& server) {
    std::istringstream lines(server.Out());
    int waiting = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 8, "Delayed ") == 0)
            waiting += line.find("->") == std::string::npos ? 1 : -1;
    return waiting;
}

class ServerDeath : public StressTest, public ::testing::WithParamInterface<Target> {
protected:
    int Waiting(const Target& target, const Child& server, int coid) {
        if (std::string(target.name) != kCountName) return DelayedWaiting(server);
        count_reply_t count{};
        const msg_header_t query{MSG_COUNT_QUERY};
        ipc::MsgSend(coid, &query, sizeof query, &count, sizeof count);
        return count.held;
    }
};

TEST_P(ServerDeath, BlockedClientsReturnAndTheNameIsFreeAtOnce) {
    const Target& target = GetParam();
    Child server;
    ASSERT_TRUE(Start(target.exe, target.name, &server, target.args));
    double worst = 0;
    const int rounds = Count(4);
    for (int round = 0; round < rounds; ++round) {
        const int query = OpenName(target.name);
        std::vector<int> coids(kBlocked);
        for (int& coid : coids) ASSERT_NE(coid = OpenName(target.name), -1);

        Clock::time_point killed_at;
        std::atomic<bool> killed{false};
        std::vector<double> notice_ms(kBlocked, -1);
        std::vector<int> errors(kBlocked, 0);
        std::vector<std::thread> clients;
        for (int i = 0; i < kBlocked; ++i)
            clients.emplace_back([&, i] {
                ipc::SetSendTimeout(20000);  // a hang fails the test instead of ctest
                char msg[8] = {};
                memcpy(msg, &target.request, sizeof target.request);
                memcpy(msg + 4, &i, sizeof i);
                int32_t reply;
                while (ipc::MsgSend(coids[i], msg, target.bytes, &reply, sizeof reply) != -1) {
                }
                errors[i] = errno;
                if (killed) notice_ms[i] = MsSince(killed_at);
            });

        const bool all_blocked =
            WaitUntil([&] { return Waiting(target, server, query) >= kBlocked; });
        EXPECT_TRUE(all_blocked) << Waiting(target, server, query) << " of " << kBlocked
                                 << " clients blocked";
        killed_at = Clock::now();
        killed = true;
        server.Signal(SIGKILL);
        // A new owner takes the name over as soon as the old one is dead
        // (not before: until its descriptors are closed it still holds it).
        const Outcome end = server.Wait();
        EXPECT_EQ(end.signal, SIGKILL) << end;
        ++Totals().server_deaths;
        const auto dead_at = Clock::now();
        Child next = Spawn(target.exe, target.args);
        const bool attached = WaitForName(target.name, &next);
        const double attach_ms = MsSince(dead_at);
        for (std::thread& client : clients) client.join();

        double round_worst = 0;
        int notified = 0;
        for (int i = 0; i < kBlocked; ++i) {
            EXPECT_EQ(errors[i], ESRCH) << "client " << i << ": " << strerror(errors[i]);
            if (errors[i] == ETIMEDOUT) ++Totals().crashed;
            if (notice_ms[i] >= 0) ++notified;
            round_worst = std::max(round_worst, notice_ms[i]);
        }
        EXPECT_EQ(notified, kBlocked) << "sends that failed before the kill";
        worst = std::max(worst, round_worst);
        Totals().NoteDeathNotice(round_worst);
        Totals().messages += kBlocked;
        printf(
            "%s round %d: %d blocked clients returned within %.3f ms of the kill; the next "
            "server attached after %.3f ms\n",
            target.exe, round, kBlocked, round_worst, attach_ms);

        ASSERT_TRUE(attached) << next.Wait();
        const int coid = OpenName(target.name);
        EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), 0)
            << "the new server does not serve: " << next.Wait();
        ipc::name_close(coid);
        for (int c : coids) ipc::ConnectDetach(c);
        ipc::ConnectDetach(query);
        server = std::move(next);
    }
    printf("%s: worst time for a blocked client to learn its server died: %.3f ms\n", target.exe,
           worst);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerDeath, ::testing::ValuesIn(kTargets), TargetName);

}  // namespace
}  // namespace stress
