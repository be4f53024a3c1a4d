// Which processing part a procedural server initialises and closes, and how
// often, however the server ends.  The probes are the real entries of
// procedural-program and procedural-server linked with processing parts
// that print a line for every Init/Close call.
#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include <msgkit/server/protocol.h>

#include "probe.h"
#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::Outcome;

struct Server {
    const char* probe;
    const char* name;
    const char* init;  // its processing part; the other one is never touched
    const char* close;
};

const Server kServers[] = {
    {"probe-program", "program", "InitProgram", "CloseProgram"},
    {"probe-server", "server", "InitServer", "CloseServer"},
};

const char* const kProcessingCalls[] = {"InitProgram", "CloseProgram", "InitServer", "CloseServer"};

enum class Ending { kStopMessage, kStopPulse, kSignal };

struct EndingCase {
    const char* label;
    Ending ending;
    int status;
    const char* message;  // on standard error, after the program's name
};

const EndingCase kEndings[] = {
    {"StopMessage", Ending::kStopMessage, 0, ""},
    {"StopPulse", Ending::kStopPulse, 0, ""},
    {"Signal", Ending::kSignal, 1, "caught signal (15). Program terminated"},
};

class Completing : public msgkit::test::ProcessTest,
                   public ::testing::WithParamInterface<std::tuple<Server, EndingCase>> {};

TEST_P(Completing, ClosesItsOwnPartOnce) {
    const auto& [server, ending] = GetParam();
    Child child = Spawn(ProbePath(server.probe));
    ASSERT_TRUE(WaitForName(server.name, &child)) << child.Wait();
    const int coid = OpenName(server.name);
    ASSERT_NE(coid, -1) << strerror(errno);

    switch (ending.ending) {
    case Ending::kStopMessage: {
        msg_header_t msg{MSG_COMPLETE};
        EXPECT_EQ(ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0), 0) << strerror(errno);
        break;
    }
    case Ending::kStopPulse:
        EXPECT_EQ(ipc::MsgSendPulse(coid, -1, PULSE_COMPLETE, 0), 0) << strerror(errno);
        break;
    case Ending::kSignal: EXPECT_TRUE(child.Signal(SIGTERM)); break;
    }
    const Outcome end = child.Wait();
    ipc::name_close(coid);

    EXPECT_TRUE(end.Exited(ending.status)) << end;
    EXPECT_EQ(end.err, *ending.message == '\0'
                           ? std::string()
                           : std::string(server.probe) + ": " + ending.message + "\n");
    // Exactly these two calls: InitServer and CloseServer never run in a
    // program server.
    EXPECT_EQ(end.out, std::string(server.init) + "\n" + server.close + "\n");
    EXPECT_TRUE(ListNames(name_dir()).empty()) << "the name was not detached";
}

INSTANTIATE_TEST_SUITE_P(Probes, Completing,
                         ::testing::Combine(::testing::ValuesIn(kServers),
                                            ::testing::ValuesIn(kEndings)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             return name + "_" + std::get<1>(info.param).label;
                         });

// A bad command line ends the process in OptProc, before the processing part
// is initialised: the Completing callback then finds pp false and releases
// only the engine's (empty) resources.
class CompletingBeforeInit : public msgkit::test::ProcessTest,
                             public ::testing::WithParamInterface<Server> {};

TEST_P(CompletingBeforeInit, ClosesNothing) {
    const Server& server = GetParam();
    const Outcome end = Run(ProbePath(server.probe), {"-x"});
    EXPECT_TRUE(end.Exited(1)) << end;
    for (const char* call : kProcessingCalls)
        EXPECT_EQ(CountLines(end.out, call), 0) << call << " was called: " << end;
    EXPECT_TRUE(ListNames(name_dir()).empty()) << "something was attached";
}

INSTANTIATE_TEST_SUITE_P(Probes, CompletingBeforeInit, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
