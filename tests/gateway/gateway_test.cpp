/*
 * Runs the NATS servers and gateways that the suite's tests talk to, as child processes on
 * loopback ports. A test first starts its servers, then adds nodes, which copy the server URLs
 * known at that moment, and then starts gateways from those nodes. Readiness is polled rather than
 * assumed: server log text and a TCP connect for NATS, the HTTP monitoring pages for cluster
 * routes, an attached name for a gateway. Most of the polls that watch a child also end when it
 * exits, so a failed start is reported without using up the whole timeout.
 */
#include "gateway_test.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <msgkit/ipc.h>

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Items {"a", "b"} with "," give "a,b". The separator depends on what is joined so far, so empty
// items at the front add nothing.
std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string joined;
    for (const std::string& item : items) joined += (joined.empty() ? "" : separator) + item;
    return joined;
}

}  // namespace

// Yields "" for a failed connect or send and for a response without a header end; the status code
// is not looked at.
std::string HttpGet(int port, const std::string& path) {
    const int fd = ConnectTcp(port);
    if (fd == -1) return "";
    // The two seconds bound each recv, not the whole exchange.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // HTTP/1.0 without keep-alive makes the server close the connection after its response, and
    // that close is what ends the read loop below.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string response;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            response.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// Takes the first match at any depth of the JSON. For "num_routes" the number starts 10 + 3
// characters after the match, the 3 being two quotes and the colon; strtol skips blanks before the
// digits.
long JsonNumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

long NatsServer::Connections() const {
    return JsonNumber(HttpGet(monitor_port, "/connz"), "num_connections");
}

// ---------------------------------------------------------------------------
// Fixture

void GatewayTest::SetUp() {
    // A skip below returns from here at once, yet googletest still calls TearDown, which therefore
    // has to cope with empty lists.
    ProcessTest::SetUp();
    if (NatsServerPath().empty())
        GTEST_SKIP() << "nats-server is not installed (Debian: nats-server)";
    if (access(msgkit::test::BinPath("msgkit-gateway").c_str(), X_OK) != 0)
        GTEST_SKIP() << "msgkit-gateway was not built (it needs libnats: Debian libnats-dev)";
    // A send of the test's own thread that hangs fails the test, not ctest.
    ipc::SetSendTimeout(kSendGuardMs);
}

void GatewayTest::TearDown() {
    // Gateways before the NATS servers, so that none of them reconnects.
    nodes_.clear();
    nats_.clear();
    ipc::SetSendTimeout(0);
    ProcessTest::TearDown();
}

::testing::AssertionResult GatewayTest::StartNatsServer(NatsServer* server,
                                                        const std::vector<std::string>& routes,
                                                        const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-a", "127.0.0.1",
                                  "-p", std::to_string(server->port),
                                  "-m", std::to_string(server->monitor_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    // Port 0 leaves out the cluster options, so a server from StartNats runs alone.
    if (server->cluster_port != 0) {
        args.insert(args.end(), {"--cluster_name", "gwtest", "--cluster",
                                 "nats://127.0.0.1:" + std::to_string(server->cluster_port)});
        if (!routes.empty()) args.insert(args.end(), {"--routes", Join(routes, ",")});
    }
    server->process = Spawn(NatsServerPath(), args);
    if (!server->process.started())
        return ::testing::AssertionFailure() << "nats-server did not start";
    // "Server is ready" comes once it listens: a port that another test took
    // in the meantime ends it instead.
    const bool ready = WaitUntil([&] {
        // Also true for a server that has exited, so the wait succeeding is not enough and the
        // process is checked again afterwards.
        return !server->process.Running() ||
               server->process.Err().find("Server is ready") != std::string::npos;
    });
    if (!ready || !server->process.Running() || !Accepts(server->port))
        return ::testing::AssertionFailure() << "nats-server on port " << server->port
                                             << " is not ready: " << server->process.Err();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult GatewayTest::StartNats(const std::vector<std::string>& extra) {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    // FreePort does not hold a port for the server, so a lost race is met with a new server object
    // and new ports. Only a server that came up enters nats_.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto server = std::make_unique<NatsServer>();
        server->port = FreePort();
        server->monitor_port = FreePort();
        result = StartNatsServer(server.get(), {}, extra);
        if (result) {
            nats_.push_back(std::move(server));
            return result;
        }
    }
    return result;
}

::testing::AssertionResult GatewayTest::StartCluster(int count) {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A retry drops the whole cluster, since the servers' route lists name each other's ports.
        nats_.clear();
        // All ports are picked before any server starts: with three servers, server 0 is given
        // routes to 1 and 2 while neither runs yet.
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<NatsServer>();
            server->port = FreePort();
            server->cluster_port = FreePort();
            server->monitor_port = FreePort();
            nats_.push_back(std::move(server));
        }
        result = ::testing::AssertionSuccess();
        for (int i = 0; i < count && result; ++i) {
            std::vector<std::string> routes;
            for (int j = 0; j < count; ++j)
                if (j != i)
                    routes.push_back("nats://127.0.0.1:" + std::to_string(nats_[j]->cluster_port));
            result = StartNatsServer(nats_[i].get(), routes);
        }
        if (!result) continue;
        const bool routed = WaitUntil([&] {
            // Of three servers each must report at least 2 routes. One that does not answer counts
            // as -1, which is too few even when count is 1, so polling goes on.
            for (const auto& server : nats_)
                if (JsonNumber(HttpGet(server->monitor_port, "/routez"), "num_routes") < count - 1)
                    return false;
            return true;
        });
        if (routed) return result;
        result = ::testing::AssertionFailure() << "the NATS servers did not route to each other";
    }
    nats_.clear();
    return result;
}

// The reference stays valid while more nodes are added, because the list holds pointers; it ends
// with TearDown. Args, environment and the insecure flag are read only by StartGateway, so a test
// may still change them before that.
Node& GatewayTest::AddNode(const std::string& name, const std::vector<std::string>& args) {
    auto node = std::make_unique<Node>();
    node->name = name;
    node->args = args;
    if (name == "B") {
        node->dir = name_dir();
    } else {
        node->dir = scratch_dir() + "/" + name;
        // A second node of the same name fails here with EEXIST, which marks the test failed but
        // does not stop it.
        EXPECT_EQ(mkdir(node->dir.c_str(), 0700), 0) << node->dir << ": " << strerror(errno);
    }
    // Each node starts on another server of a cluster.
    const size_t first = nodes_.size();
    // With three servers, the second node (first = 1) gets the URLs in the order 1, 2, 0.
    for (size_t i = 0; i < nats_.size(); ++i)
        node->nats.push_back(nats_[(first + i) % nats_.size()]->url());
    nodes_.push_back(std::move(node));
    return *nodes_.back();
}

::testing::AssertionResult GatewayTest::StartGateway(Node& node) {
    if (node.gateway.started()) {
        // SIGKILL cannot be caught, so the restart does not depend on an orderly exit. The old
        // stderr is saved now because the Child is replaced below.
        node.gateway.Signal(SIGKILL);
        logs_.push_back("gateway " + node.name + " (earlier run):\n" + node.gateway.Wait().err);
    }
    std::vector<std::string> args{"--node",         node.name,
                                  "--nats",         Join(node.nats, ","),
                                  "--heartbeat",    std::to_string(kHeartbeatMs),
                                  "--node-timeout", std::to_string(kNodeTimeoutMs)};
    if (node.insecure) args.push_back("--insecure");
    args.insert(args.end(), node.args.begin(), node.args.end());
    SpawnOptions options;
    options.env.push_back(node.env());
    options.env.insert(options.env.end(), node.env_extra.begin(), node.env_extra.end());
    options.wrapper = node.wrapper;
    node.gateway = Spawn(msgkit::test::BinPath("msgkit-gateway"), args, options);
    if (!node.gateway.started())
        return ::testing::AssertionFailure() << "msgkit-gateway did not start";
    // Passing the child ends the wait as soon as the gateway exits, for instance on a bad
    // argument.
    if (!WaitForNameOn(node, ".gateway", &node.gateway))
        return ::testing::AssertionFailure()
               << "gateway " << node.name << " is not ready: " << node.gateway.Wait(Millis(1000));
    return ::testing::AssertionSuccess();
}

Outcome GatewayTest::StopGateway(Node& node) {
    node.gateway.Signal(SIGTERM);
    return node.gateway.Wait();
}

Child GatewayTest::SpawnOn(const Node& node, const std::string& exe,
                           const std::vector<std::string>& args, SpawnOptions options) {
    options.env.push_back(node.env());
    return Spawn(exe, args, options);
}

// Without a child only the timeout ends an unsuccessful wait. With one, its exit ends the wait
// too, and the last check turns that into false, even if the name was attached.
bool GatewayTest::WaitForNameOn(const Node& node, const std::string& name, Child* child,
                                Millis timeout) {
    const std::string path = node.dir + "/" + name;
    return WaitUntil(
               [&] {
                   return msgkit::test::IsAttached(path) || (child != nullptr && !child->Running());
               },
               timeout) &&
           (child == nullptr || child->Running());
}

// The wait's own result is not needed: coid is still -1 if every try failed. An opened connection
// is the caller's to detach.
int GatewayTest::OpenRemote(const std::string& name, Millis timeout) {
    int coid = -1;
    WaitUntil([&] { return (coid = ipc::name_open(name.c_str(), 0)) != -1; }, timeout);
    return coid;
}

// Earlier runs come first, then the current run of each node whose gateway was started.
std::string GatewayTest::GatewayLogs() {
    std::string text;
    for (const std::string& log : logs_) text += log + "\n";
    for (const auto& node : nodes_)
        if (node->gateway.started())
            text += "gateway " + node->name + ":\n" + node->gateway.Err() + "\n";
    return text;
}

}  // namespace gateway
