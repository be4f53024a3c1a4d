// The procedural client of the program service against both flavours of the
// "program" server: pr_Func itself, and the procedural-program-client demo.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include <msgkit/program/program_lib.h>
#include <msgkit/server/protocol.h>

#include "probe.h"
#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::Outcome;

// Starts real server processes and calls them in two ways: in-process through the pr_ functions,
// or by running a client executable and judging its exit status and exact output. A server is
// always waited for by name before a client connects, since a connection needs the attached name.
// The parameterized suites repeat the same checks for two servers or two clients, so a difference
// between flavours shows as one failing instance. Refusals come from probe-program, whose answers
// are fixed by the environment it is spawned with. pr_Func leaves its result for pr_Rc, so pr_Rc
// is read right after the call it belongs to.
class ProgramClient : public msgkit::test::ProcessTest,
                      public ::testing::WithParamInterface<const char*> {
protected:
    // Fills the caller's Child instead of returning one, because ASSERT_TRUE compiles only in a
    // function that returns void.
    void StartProgram(Child* server) {
        *server = Spawn(GetParam());
        // The streamed Wait runs only when the assertion fails; on success the server is left
        // running.
        ASSERT_TRUE(WaitForName(pr_name, server)) << server->Wait();
    }
};

// One connection sees both results: status 0 while the server lives, then -1 once it has ended.
TEST_P(ProgramClient, PrFuncGetsStatus0UntilTheServerIsGone) {
    Child server;
    StartProgram(&server);
    const int coid = pr_Open();
    ASSERT_NE(coid, -1) << strerror(errno);

    EXPECT_EQ(pr_Func(coid), 0) << strerror(errno);
    EXPECT_EQ(pr_Rc(), 0);

    msg_header_t stop{MSG_COMPLETE};
    ASSERT_EQ(ipc::MsgSend(coid, &stop, sizeof stop, nullptr, 0), 0);
    // Waiting for the exit here makes sure that the next pr_Func meets a server that is gone, not
    // one still on its way out.
    EXPECT_TRUE(server.Wait().Exited(0));

    // The connection is still open on this side, so the failure comes from the ended server; pr_Rc
    // has to change from 0 to -1 with it.
    EXPECT_EQ(pr_Func(coid), -1);
    EXPECT_EQ(pr_Rc(), -1);
    pr_Close(coid);
}

// The client prints the same line with and without -s, so only the state of the server tells
// whether a stop message was sent.
TEST_P(ProgramClient, DemoClientCallsAndStops) {
    Child server;
    StartProgram(&server);
    const Outcome call = Run("procedural-program-client");
    EXPECT_TRUE(call.Exited(0)) << call;
    EXPECT_EQ(call.out, "pr_Func returned 0\n");
    EXPECT_TRUE(server.Running()) << "a plain call stopped the server";

    const Outcome stop = Run("procedural-program-client", {"-s"});
    EXPECT_TRUE(stop.Exited(0)) << stop;
    EXPECT_EQ(stop.out, "pr_Func returned 0\n");
    const Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.err, "");
}

INSTANTIATE_TEST_SUITE_P(Flavours, ProgramClient,
                         ::testing::Values("program", "procedural-program"), [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "procedural-program" becomes "procedural_program".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Both clients of the program service, the class-based and the procedural.
class BothClients : public msgkit::test::ProcessTest,
                    public ::testing::WithParamInterface<const char*> {};

// Against a server that answers Func or the stop message with a status
// other than 0.
TEST_P(BothClients, RefusalIsReportedWithExitStatus3) {
    const std::string client = GetParam();
    const std::string call = client == "program-client" ? "Func" : "pr_Func";
    // The first case for program-client reads: standard output "Func returned 7", error output
    // "program-client: 'program' replied status 7 to Func", exit status 3.
    const struct {
        std::string env;
        std::vector<std::string> args;
        std::string out;
        std::string refused;  // what the server refused
    } cases[] = {
        {"PROBE_FUNC_STATUS=7", {}, call + " returned 7\n", "7 to " + call},
        {"PROBE_FUNC_STATUS=7", {"-s"}, call + " returned 7\n", "7 to " + call},  // no stop
        {"PROBE_COMPLETE_STATUS=5", {"-s"}, call + " returned 0\n", "5 to the stop message"},
    };
    for (const auto& c : cases) {
        // The status comes from the server's environment, so each case needs a server of its own.
        Child server = Spawn(ProbePath("probe-program"), {}, {{c.env}, {}});
        ASSERT_TRUE(WaitForName(pr_name, &server)) << server.Wait();
        const Outcome end = Run(client, c.args);
        EXPECT_TRUE(end.Exited(3)) << c.env << ": " << end;
        EXPECT_EQ(end.out, c.out);
        EXPECT_EQ(end.err, client + ": 'program' replied status " + c.refused + "\n");
        // A refused stop still ends the server, because the probe's Complete clears the running
        // flag before it answers 5. After a refused Func the client must not send the stop, even
        // with -s.
        if (c.refused.find("stop") != std::string::npos)
            EXPECT_TRUE(server.Wait().Exited(0));
        else
            EXPECT_TRUE(server.Running()) << "stopped although Func was refused";
    }
}

TEST_P(BothClients, UnusableNameDirectoryIsNamedWithItsReason) {
    const std::string client = GetParam();
    const std::string open_dir = scratch_dir() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, while chmod sets it exactly; the message is
    // expected to show 0777.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const Outcome end = Run(client, {}, {{"MSGKIT_NAME_DIR=" + open_dir}, {}});
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.out, "");
    // The error output is checked in two parts: the first line with the reason, then the exact
    // rest. Without any newline, npos + 1 wraps to 0, so `first` is empty and the next check
    // fails.
    const std::string first = end.err.substr(0, end.err.find('\n') + 1);
    EXPECT_EQ(first.rfind(client + ": " + open_dir + " ", 0), 0u) << end.err;
    EXPECT_NE(first.find("0777"), std::string::npos) << end.err;
    EXPECT_NE(first.find("; set MSGKIT_NAME_DIR to a private directory\n"), std::string::npos)
        << end.err;
    EXPECT_EQ(end.err.substr(first.size()),
              client + ": Can not connect to 'program': " + strerror(EACCES) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Clients, BothClients,
                         ::testing::Values("program-client", "procedural-program-client"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

class ProgramClientAlone : public msgkit::test::ProcessTest {};

// A connection id that is not open: never opened, or already closed.
TEST_F(ProgramClientAlone, PrFuncOnAConnectionNotOpenFails) {
    Child server = Spawn("procedural-program");
    ASSERT_TRUE(WaitForName(pr_name, &server)) << server.Wait();
    const int closed = pr_Open();
    ASSERT_NE(closed, -1);
    ASSERT_EQ(pr_Func(closed), 0);  // rc holds 0 now
    ASSERT_EQ(pr_Close(closed), 0);

    // The ids are one just closed, the value a failed open returns, and a number far above those
    // in use. errno is cleared each round so that EBADF from the round before cannot pass for a
    // new one.
    for (int coid : {closed, -1, 100000}) {
        errno = 0;
        EXPECT_EQ(pr_Func(coid), -1) << "coid " << coid;
        EXPECT_EQ(errno, EBADF) << "coid " << coid;
        EXPECT_EQ(pr_Rc(), -1) << "coid " << coid;
    }
    EXPECT_TRUE(server.Signal(SIGTERM));
    server.Wait();
}

TEST_F(ProgramClientAlone, DemoClientWithoutServerFails) {
    const Outcome end = Run("procedural-program-client");
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err.rfind("procedural-program-client: Can not connect to 'program'", 0), 0u)
        << end;
}

TEST_F(ProgramClientAlone, DemoClientRefusesOtherArguments) {
    const std::string usage =
        "procedural-program-client - call the program service through pr_Func\n";
    // An unknown option, a plain operand, and an operand after the valid -s: each has to end in
    // the usage text, with nothing on the error output.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x"}, {"x"}, {"-s", "x"}}) {
        const Outcome end = Run("procedural-program-client", args);
        EXPECT_TRUE(end.Exited(1)) << args[0] << ": " << end;
        EXPECT_EQ(end.out.rfind(usage, 0), 0u) << end;
        EXPECT_EQ(end.err, "");
    }
}

}  // namespace
