// msgkit-gateway end to end, in its simplest form: a real nats-server on a
// free loopback port, two gateways with their own name directories and
// node names, the sample server on node A, and this test as a client of
// node B reaching it as "A/sample".
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>
#include <msgkit/sample/ISample.h>

#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::kTimeout;

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

class GatewaySmokeTest : public msgkit::test::ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        // Debian puts it in /usr/sbin.
        for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
            if (access(path, X_OK) == 0) nats_path_ = path;
        if (nats_path_.empty()) GTEST_SKIP() << "nats-server is not installed";
        port_ = FreePort();
        ASSERT_GT(port_, 0);
        nats_ = Spawn(nats_path_, {"-a", "127.0.0.1", "-p", std::to_string(port_)});
        auto until = std::chrono::steady_clock::now() + kTimeout;
        while (!Accepts(port_) && std::chrono::steady_clock::now() < until && nats_.Running())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(Accepts(port_)) << nats_.Err();
        node_b_dir_ = scratch_dir() + "/node-b";
        ASSERT_EQ(mkdir(node_b_dir_.c_str(), 0700), 0);
    }

    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

    // A gateway of node `node` in the name directory `dir`.
    Child Gateway(const std::string& node, const std::string& dir, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--node", node, "--nats", Url(), "--heartbeat", "200", "--node-timeout", "1000"};
        args.insert(args.end(), more.begin(), more.end());
        msgkit::test::SpawnOptions options;
        options.env.push_back("MSGKIT_NAME_DIR=" + dir);
        return Spawn("msgkit-gateway", args, options);
    }

    // From here on this test is a client of node B.
    void BecomeNodeB() { setenv("MSGKIT_NAME_DIR", node_b_dir_.c_str(), 1); }

    std::string nats_path_;
    int port_ = -1;
    Child nats_;
    std::string node_b_dir_;
};

TEST_F(GatewaySmokeTest, ClientOnNodeBUsesSampleOnNodeA) {
    Child sample = Spawn("sample");
    ASSERT_TRUE(WaitForName("sample", &sample));
    Child gateway_a = Gateway("A", name_dir(), {"--export", "sample"});
    Child gateway_b = Gateway("B", node_b_dir_);
    BecomeNodeB();

    ISample client;
    client.name = "A/sample";
    // Retried until both gateways are up and node A answers.
    int coid = OpenName("A/sample");
    ASSERT_NE(coid, -1) << strerror(errno) << "\nA: " << gateway_a.Err() << "\nB: " << gateway_b.Err();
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
    EXPECT_TRUE(gateway_a.Signal(SIGTERM));
    EXPECT_TRUE(gateway_b.Signal(SIGTERM));
    auto end_a = gateway_a.Wait();
    auto end_b = gateway_b.Wait();
    EXPECT_TRUE(end_a.Exited(0)) << end_a;
    EXPECT_TRUE(end_b.Exited(0)) << end_b;
    EXPECT_NE(end_a.err.find("received"), std::string::npos) << end_a;  // the counters' line
}

}  // namespace
