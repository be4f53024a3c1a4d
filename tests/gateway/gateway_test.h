// The gateway suite's fixture: real nats-server processes on free loopback
// ports (one, or a cluster of three with routes between them), and "nodes":
// a name directory each with its own msgkit-gateway, all on this machine.
//
//   class Across : public gateway::GatewayTest {};
//   TEST_F(Across, Echo) {
//       ASSERT_TRUE(StartNats());
//       gateway::Node& a = AddNode("A", {"--export", "echo"});
//       gateway::Node& b = AddNode("B");          // the test process's own node
//       ASSERT_TRUE(StartGateway(a) && StartGateway(b));
//       Child server = SpawnOn(a, "gateway-echo-server", {"echo"});
//       ASSERT_TRUE(WaitForNameOn(a, "echo", &server));
//       int coid = OpenRemote("A/echo");          // retried until B knows A
//   }
//
// Node "B" is the test process's own name directory (name_dir()), so the
// test's ipc:: calls and the proxies speak as node B; every other node
// lives under scratch_dir().  Each test has its own NATS servers and
// directories, so tests run in parallel.  A test skips itself when
// nats-server or the gateway executable is missing.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_nats.h"
#include "process.h"

namespace gateway {

using msgkit::test::Child;
using msgkit::test::kTimeout;
using msgkit::test::Millis;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;

// Heartbeats and node timeout the suite's gateways run with: short, so that
// a node that goes silent is noticed within a second or so.
constexpr int kHeartbeatMs = 200;
constexpr int kNodeTimeoutMs = 1000;
// How long any send of a test's own thread may wait (ETIMEDOUT then).
constexpr int kSendGuardMs = 20000;

using msgkit::test::Accepts;
using msgkit::test::ConnectTcp;
using msgkit::test::FreePort;
using msgkit::test::NatsServerPath;
// The body of GET `path` from the HTTP server on 127.0.0.1:port ("" on error).
std::string HttpGet(int port, const std::string& path);
// The integer after "key": in a JSON text, or -1.
long JsonNumber(const std::string& json, const std::string& key);

using msgkit::test::WaitUntil;

struct NatsServer {
    Child process;
    int port = 0;          // clients
    int cluster_port = 0;  // routes (0: not clustered)
    int monitor_port = 0;  // HTTP monitoring
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
    // Client connections it holds now (from /connz), -1 when it does not answer.
    long Connections() const;
};

struct Node {
    std::string name;
    std::string dir;                     // its MSGKIT_NAME_DIR
    std::vector<std::string> args;       // the gateway's arguments beyond --node and --nats
    std::vector<std::string> nats;       // the URLs its gateway connects to
    std::vector<std::string> env_extra;  // more of its gateway's environment (NAME=VALUE)
    // Its gateway takes a NATS without logins (--insecure), as the suite's
    // nats-servers are unless a test configures users.
    bool insecure = true;
    std::vector<std::string> wrapper;  // what its gateway runs under (SpawnOptions::wrapper)
    Child gateway;
    // MSGKIT_NAME_DIR=dir, for SpawnOptions::env.
    std::string env() const { return "MSGKIT_NAME_DIR=" + dir; }
};

class GatewayTest : public msgkit::test::ProcessTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts one nats-server (with `args` beyond its address and ports,
    // e.g. "-c", a configuration file); every node added later connects to it.
    ::testing::AssertionResult StartNats(const std::vector<std::string>& args = {});
    // Starts `count` nats-servers routed to each other and waits until every
    // one has a route to every other; nodes connect to all of them, each
    // node with the list rotated, so that the nodes start on different
    // servers.
    ::testing::AssertionResult StartCluster(int count = 3);
    std::vector<std::unique_ptr<NatsServer>>& nats() { return nats_; }

    // A node named `name` whose gateway gets `args` (e.g. "--export",
    // "echo"); not started yet.  "B" is the test process's own node.
    Node& AddNode(const std::string& name, const std::vector<std::string>& args = {});
    // Starts (or restarts) the node's gateway and waits until its entry in
    // the node's directory takes connections, i.e. it is connected to NATS
    // and subscribed.
    ::testing::AssertionResult StartGateway(Node& node);
    // Ends the gateway with SIGTERM and returns how it ended.
    Outcome StopGateway(Node& node);

    // Starts `exe` with the node's name directory.
    Child SpawnOn(const Node& node, const std::string& exe,
                  const std::vector<std::string>& args = {}, SpawnOptions options = {});
    // Waits until `name` is attached in the node's directory and answers.
    bool WaitForNameOn(const Node& node, const std::string& name, Child* child = nullptr,
                       Millis timeout = kTimeout);
    // ipc::name_open of `name` from this process (node B), retried while
    // it fails: another node's names become known within a heartbeat or so.
    int OpenRemote(const std::string& name, Millis timeout = kTimeout);

    // What the gateways wrote to stderr, for failure messages.
    std::string GatewayLogs();

private:
    ::testing::AssertionResult StartNatsServer(NatsServer* server,
                                               const std::vector<std::string>& routes,
                                               const std::vector<std::string>& extra = {});
    std::vector<std::unique_ptr<NatsServer>> nats_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::string> logs_;  // stderr of earlier runs of the gateways
};

}  // namespace gateway
