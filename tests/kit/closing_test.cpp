// Closing a connection while its server is busy, and a client proxy after
// a send timed out: name_close and the IServer destructor never wait for a
// busy server beyond a short bound, and a proxy whose connection the
// platform closed says so and opens again.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <future>
#include <thread>

#include <msgkit/ipc.h>

#include <msgkit/server/IServer.h>

#include "kit_test.h"

namespace kit {
namespace {

class Closing : public KitTest, public ::testing::WithParamInterface<Flavour> {
protected:
    // The server blocks in its service code on a message of another
    // thread; `close` then closes a connection of its own.  It must come
    // back while the server is still busy (the server blocks for a minute;
    // the test's bound is far shorter).
    void CloseWhileBusy(msgkit::test::Child& server, const std::function<void()>& close);
};

void Closing::CloseWhileBusy(msgkit::test::Child& server, const std::function<void()>& close) {
    std::thread busy([] {
        const int coid = ipc::name_open(kBusyName, 0);
        const msg_busy_t msg{MSG_BUSY, 0, 60000};
        ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);  // ends when the server is killed
        ipc::ConnectDetach(coid);
    });
    const bool got_busy = WaitFor([&] { return server.Out().find("busy\n") != std::string::npos; });
    EXPECT_TRUE(got_busy) << "the server never got busy";
    auto closed = std::async(std::launch::async, close);
    const bool returned = closed.wait_for(msgkit::test::kTimeout) == std::future_status::ready;
    EXPECT_TRUE(returned) << "closing waited for the busy server";
    server.Signal(SIGKILL);  // lets the busy sender (and a close still waiting) go
    busy.join();
    closed.wait();
}

TEST_P(Closing, NameCloseDoesNotWaitForABusyServer) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer(GetParam(), &server));
    const int coid = OpenName(kBusyName);
    ASSERT_NE(coid, -1) << strerror(errno);
    int result = -2;
    CloseWhileBusy(server, [&] { result = ipc::name_close(coid); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ipc::MsgSendPulse(coid, -1, 1, 0), -1) << "the connection was not detached";
    EXPECT_EQ(errno, EBADF);
}

TEST_P(Closing, TheProxyDestructorDoesNotWaitForABusyServer) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer(GetParam(), &server));
    auto client = std::make_unique<IServer>();
    client->name = kBusyName;
    ASSERT_EQ(client->Open(), 0) << strerror(errno);
    CloseWhileBusy(server, [&] { client.reset(); });
    EXPECT_EQ(client, nullptr);
}

TEST_P(Closing, AProxyWhoseSendTimedOutIsClosedAndOpensAgain) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer(GetParam(), &server));
    IServer client;
    client.name = kBusyName;
    ASSERT_EQ(client.Open(), 0) << strerror(errno);
    const int before = ipc::SetSendTimeout(200);
    const msg_busy_t hold{MSG_HOLD, 0, 0};
    EXPECT_EQ(ipc::MsgSend(client.coid, &hold, sizeof hold, nullptr, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ipc::SetSendTimeout(before);
    EXPECT_FALSE(client.IsOpen()) << "the platform closed the connection";
    ASSERT_EQ(client.Open(), 0) << strerror(errno);
    EXPECT_TRUE(client.IsOpen());
    EXPECT_EQ(SendType(client.coid, MSG_IO_CONNECT), 0)
        << "the new connection does not work: " << strerror(errno);
    EXPECT_EQ(client.Complete(), 0) << strerror(errno);
    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
}

INSTANTIATE_TEST_SUITE_P(BusyFlavours, Closing, ::testing::ValuesIn(kBusyFlavours), FlavourName);

}  // namespace
}  // namespace kit
