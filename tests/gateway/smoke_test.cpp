// msgkit-gateway end to end, in its simplest form: a real nats-server on a
// free loopback port, two gateways with their own name directories and
// node names, the sample server on node A, and this test as a client of
// node B reaching it as "A/sample".
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>
#include <msgkit/sample/ISample.h>

#include "gateway_test.h"

namespace gateway {
namespace {

using GatewaySmokeTest = GatewayTest;

TEST_F(GatewaySmokeTest, ClientOnNodeBUsesSampleOnNodeA) {
    ASSERT_TRUE(StartNats());
    Node& a = AddNode("A", {"--export", "sample"});
    Node& b = AddNode("B");
    Child sample = SpawnOn(a, "sample");
    ASSERT_TRUE(WaitForNameOn(a, "sample", &sample));
    ASSERT_TRUE(StartGateway(a));
    ASSERT_TRUE(StartGateway(b));

    ISample client;
    client.name = "A/sample";
    // Retried until node A is known here and answers.
    int coid = OpenRemote("A/sample");
    ASSERT_NE(coid, -1) << strerror(errno) << "\n" << GatewayLogs();
    client.coid = coid;

    EXPECT_EQ(client.In(5), 0);
    int value = 0;
    EXPECT_EQ(client.Out(&value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(client.InOut(1, &value), 0);
    EXPECT_EQ(value, 101);
    // The server reads the message and writes the reply itself.
    char data[] = "abcdef";
    char buffer[16] = {};
    int size = sizeof buffer;
    EXPECT_EQ(client.Vectors(data, 6, buffer, &size), 0);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(std::string(buffer, 6), "fedcba");
    EXPECT_EQ(client.Pulse(9), 0);
    EXPECT_EQ(client.Out(&value), 0);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(client.Delayed(2, &value), 0);  // replied at the server's next tick
    EXPECT_EQ(value, 102);

    // Names nobody serves fail at once.
    errno = 0;
    EXPECT_EQ(ipc::name_open("A/nosuch", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(ipc::name_open("Z/sample", 0), -1);
    EXPECT_EQ(errno, ENOENT);

    client.Close();
    const Outcome end_a = StopGateway(a);
    const Outcome end_b = StopGateway(b);
    EXPECT_TRUE(end_a.Exited(0)) << end_a;
    EXPECT_TRUE(end_b.Exited(0)) << end_b;
    EXPECT_NE(end_a.err.find("received"), std::string::npos) << end_a;  // the counters' line
}

}  // namespace
}  // namespace gateway
