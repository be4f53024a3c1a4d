// A relayed message carries its sender's priority across nodes as a
// priority: the serving node's gateway sends it at that priority as far as
// its own node lets the gateway run, never further.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include "echo_protocol.h"
#include "gateway_test.h"

namespace gateway {
namespace {

using PriorityAcross = GatewayTest;

bool RunAt(int policy, int priority) {
    const sched_param p{priority};
    return sched_setscheduler(0, policy, &p) == 0;
}

// The priority the server on the other node was told and ran at, for one
// echo sent from a thread of `policy` and `priority`.
::testing::AssertionResult EchoAt(int coid, int policy, int priority, echo_reply_t* reply) {
    if (!RunAt(policy, priority))
        return ::testing::AssertionFailure() << "cannot run at " << priority;
    const echo_request_t rq{MSG_ECHO, 0, 1, priority};
    *reply = echo_reply_t{};
    const int rc = ipc::MsgSend(coid, &rq, sizeof rq, reply, sizeof *reply);
    RunAt(SCHED_OTHER, 0);
    if (rc != 0) return ::testing::AssertionFailure() << "echo failed: " << strerror(errno);
    return ::testing::AssertionSuccess();
}

TEST_F(PriorityAcross, TheServingGatewaySendsAtTheSendersPriorityAsFarAsItsNodeAllows) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run real-time threads and to take a gateway's rights away";
    ASSERT_TRUE(StartNats());
    // Without CAP_SYS_NICE a gateway runs at most at the RLIMIT_RTPRIO it
    // inherits from here.
    rlimit rt{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &rt), 0);
    const int limit = static_cast<int>(std::min<rlim_t>(rt.rlim_cur, 99));
    const struct {
        std::string what;
        std::vector<std::string> wrapper;  // how node A's gateway runs
        int lent;                          // the most it sends at
    } cases[] = {
        {"a gateway of root", {}, 99},
        {"a gateway without CAP_SYS_NICE, RLIMIT_RTPRIO " + std::to_string(limit),
         {"/usr/bin/setpriv", "--bounding-set=-sys_nice", "--inh-caps=-all"},
         limit},
    };
    Node& b = AddNode("B");
    ASSERT_TRUE(StartGateway(b));
    int n = 0;
    for (const auto& c : cases) {
        Node& a = AddNode("A" + std::to_string(++n), {"--export", "echo"});
        a.wrapper = c.wrapper;
        Child server = SpawnOn(a, "gateway-echo-server", {"echo"});
        ASSERT_TRUE(WaitForNameOn(a, "echo", &server)) << c.what;
        ASSERT_TRUE(StartGateway(a)) << c.what << "\n" << GatewayLogs();
        const int coid = OpenRemote(a.name + "/echo");
        ASSERT_NE(coid, -1) << c.what << ": " << strerror(errno) << "\n" << GatewayLogs();
        for (const int at : {80, 0, 10, 0}) {
            echo_reply_t reply;
            ASSERT_TRUE(EchoAt(coid, at > 0 ? SCHED_FIFO : SCHED_OTHER, at, &reply)) << c.what;
            const int expected = at < c.lent ? at : c.lent;
            EXPECT_EQ(reply.priority, expected) << c.what << ", a sender at " << at;
            EXPECT_EQ(reply.handler_priority, expected) << c.what << ", a sender at " << at;
        }
        ipc::name_close(coid);
        StopGateway(a);
    }
}

}  // namespace
}  // namespace gateway
