// The program service from the client side: the IProgram proxy and the
// program-client executable.
#include <errno.h>
#include <string.h>

#include <msgkit/program/IProgram.h>

#include "kit_test.h"

namespace kit {
namespace {

class ProgramClient : public KitTest {};

// Uses two proxies, so that the connection under test is still open on the client side when the
// server goes away.
TEST_F(ProgramClient, FuncReturnsZeroWhileServedAndMinusOneWhenGone) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer("program", "program", &server));
    IProgram program;
    EXPECT_STREQ(program.name, "program");
    ASSERT_EQ(program.Open(), 0) << strerror(errno);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(program.Func(), 0);
        EXPECT_EQ(program.rc, 0);
    }

    IProgram stopper;
    ASSERT_EQ(stopper.Open(), 0);
    EXPECT_EQ(stopper.Complete(), 0);
    // Waiting for the exit here makes sure that the calls below meet a server that is gone, not
    // one still stopping.
    EXPECT_TRUE(server.Wait().Exited(0));

    EXPECT_EQ(program.Func(), -1);
    EXPECT_EQ(program.rc, -1);
    EXPECT_EQ(program.Func(), -1);  // no retry, no recovery
}

// The failure must show both in the returned value and in rc, just as it does when the server has
// gone.
TEST_F(ProgramClient, FuncWithoutAConnectionFails) {
    IProgram program;  // never opened
    EXPECT_EQ(program.Func(), -1);
    EXPECT_EQ(program.rc, -1);
}

// Runs the client twice against one server: a plain call must leave it running, and -s must end
// it.
TEST_F(ProgramClient, ExecutableCallsAndStops) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer("program", "program", &server));

    msgkit::test::Outcome call = Run("program-client");
    EXPECT_TRUE(call.Exited(0)) << call;
    EXPECT_EQ(call.out, "Func returned 0\n");
    EXPECT_EQ(call.err, "");
    EXPECT_TRUE(server.Running());

    msgkit::test::Outcome stop = Run("program-client", {"-s"});
    EXPECT_TRUE(stop.Exited(0)) << stop;
    // With -s the client still calls Func before it stops the server, hence the same output line.
    EXPECT_EQ(stop.out, "Func returned 0\n");
    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.err, "");
}

TEST_F(ProgramClient, ExecutableWithoutServerFails) {
    const msgkit::test::Outcome call = Run("program-client");
    EXPECT_TRUE(call.Exited(1)) << call;
    EXPECT_EQ(call.out, "");
    // The tail is the system's text for ENOENT, so the client has to report the errno of the
    // failed open.
    EXPECT_EQ(call.err,
              "program-client: Can not connect to 'program': No such file or directory\n");
}

TEST_F(ProgramClient, ExecutableRefusesOtherArguments) {
    // One unknown option and one plain operand; both must be refused, and no server is needed for
    // that.
    for (const auto& args : {std::vector<std::string>{"-x"}, std::vector<std::string>{"x"}}) {
        const msgkit::test::Outcome call = Run("program-client", args);
        EXPECT_TRUE(call.Exited(1)) << args[0] << ": " << call;
        // rfind with position 0 can match only at the very start, so this checks the first usage
        // line and leaves the rest of the text open.
        EXPECT_EQ(call.out.rfind("program-client - call the program service\n", 0), 0u) << call;
    }
}

}  // namespace
}  // namespace kit
