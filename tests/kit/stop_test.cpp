// Stopping a server through the client base IServer: by the stop message or
// the stop pulse.  Either ends the process with status 0, silently, and
// frees the name at once.
#include <errno.h>
#include <string.h>

#include <tuple>

#include <msgkit/ipc.h>

#include <msgkit/server/IServer.h>

#include "kit_test.h"

namespace kit {
namespace {

enum class Stop { kMessage, kPulse };

class Stopping : public KitTest, public ::testing::WithParamInterface<std::tuple<Flavour, Stop>> {};

TEST_P(Stopping, EndsWithStatus0AndFreesTheName) {
    const auto& [flavour, how] = GetParam();
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer(flavour, &server));
    IServer client;
    client.name = flavour.name;
    ASSERT_EQ(client.Open(), 0) << strerror(errno);
    // A second connection, to see that the server receives nothing after
    // the stop message.
    const int other = OpenName(flavour.name);
    ASSERT_NE(other, -1);

    if (how == Stop::kMessage) {
        // Answered, and then the loop ends without another receive.
        EXPECT_EQ(client.Complete(), 0) << strerror(errno);
        EXPECT_EQ(SendType(other, MSG_IO_CONNECT), -1) << "the server received after the stop";
    } else {
        EXPECT_EQ(client.CompleteByPulse(), 0) << strerror(errno);
    }
    EXPECT_EQ(client.rc, 0);

    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "");
    EXPECT_FALSE(HasNameEntry(flavour.name)) << "the name was not detached";
    ipc::name_close(other);
    client.Close();

    // The name is free for the next server.
    msgkit::test::Child next;
    ASSERT_TRUE(StartServer(flavour, &next));
    const int coid = OpenName(flavour.name);
    ASSERT_NE(coid, -1);
    StopAndExpectCleanEnd(coid, &next, flavour.name);
    ipc::name_close(coid);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Flavour, Stop>>& info) {
    return TestName(std::get<0>(info.param)) +
           (std::get<1>(info.param) == Stop::kMessage ? "_message" : "_pulse");
}

INSTANTIATE_TEST_SUITE_P(Flavours, Stopping,
                         ::testing::Combine(::testing::ValuesIn(kFlavours),
                                            ::testing::Values(Stop::kMessage, Stop::kPulse)),
                         CaseName);

// The client base on its own.
class ClientBase : public KitTest {};

TEST_F(ClientBase, StaysClosedUntilOpened) {
    IServer client;
    EXPECT_EQ(client.coid, -1);
    EXPECT_FALSE(client.IsOpen());
    client.name = "server";
    EXPECT_EQ(client.Open(), -1);  // nobody serves it
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(client.coid, -1);
    // Requests on a closed client fail in the platform, not in the client.
    EXPECT_EQ(client.Complete(), -1);
    EXPECT_EQ(client.rc, -1);
    EXPECT_EQ(client.CompleteByPulse(), -1);
    client.Close();  // nothing to close
    EXPECT_EQ(client.coid, -1);
}

TEST_F(ClientBase, WithoutANameDoesNotOpen) {
    IServer client;
    EXPECT_EQ(client.Open(), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ClientBase, OpenKeepsAnOpenConnectionAndCloseReleasesIt) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer("server", "server", &server));
    {
        IServer client;
        client.name = "server";
        ASSERT_EQ(client.Open(), 0);
        const int coid = client.coid;
        EXPECT_NE(coid, -1);
        EXPECT_EQ(client.Open(), 0);
        EXPECT_EQ(client.coid, coid);
        client.Close();
        EXPECT_EQ(client.coid, -1);
        EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), -1);
        ASSERT_EQ(client.Open(), 0);  // and again
    }                                 // the destructor closes
    IServer stopper;
    stopper.name = "server";
    ASSERT_EQ(stopper.Open(), 0);
    EXPECT_EQ(stopper.Complete(), 0);
    EXPECT_TRUE(server.Wait().Exited(0));
}

}  // namespace
}  // namespace kit
