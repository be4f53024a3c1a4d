// Every way a server ends releases what it acquired: valgrind finds nothing
// left on the heap (not even still reachable, apart from the platform's own
// per-process state) and no memory error after a stop, a usage exit, a
// caught signal and a failed start-up.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <msgkit/ipc.h>

#include "kit_test.h"

namespace kit {
namespace {

// Valgrind's own status for an error, distinct from the servers' 0 and 1.
constexpr int kValgrindError = 99;
// Bounds both the wait for the name and the wait for the end, since a server runs many times
// slower under valgrind.
constexpr msgkit::test::Millis kValgrindTimeout{60000};

// Walks PATH in order and returns the first executable match. Empty entries are skipped, and an
// empty result makes the test skip itself.
std::string FindValgrind() {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/valgrind";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// CaseName uses these values as indexes into kEnds, so both lists must keep the same order.
enum class End { kStop, kUsage, kSignal, kNameTaken };

class NoLeak : public KitTest, public ::testing::WithParamInterface<std::tuple<Flavour, End>> {
protected:
    msgkit::test::Child SpawnUnderValgrind(const std::string& exe,
                                           const std::vector<std::string>& args) {
        // Valgrind's findings go to log_, and --quiet keeps its banner and summary out, so a run
        // without findings leaves the log empty. An error also replaces the server's exit status
        // with 99, which fails the check for 0 or 1.
        std::vector<std::string> all = {
            "--quiet", "--leak-check=full", "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
            "--suppressions=" MSGKIT_KIT_SUPPRESSIONS,
            // The usage utility's child is not ours.
            "--child-silent-after-fork=yes", "--error-exitcode=" + std::to_string(kValgrindError),
            "--log-file=" + log_, BinPath(exe)};
        // Arguments placed after the executable belong to the server; before it, valgrind would
        // take "-x" as its own option.
        all.insert(all.end(), args.begin(), args.end());
        return Spawn(valgrind_, all);
    }

    std::string Log() const {
        std::ifstream in(log_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string valgrind_ = FindValgrind();
    // Set in the test body before the spawn, because both the valgrind command line and Log use
    // it.
    std::string log_;
};

TEST_P(NoLeak, AfterEveryEnd) {
#ifdef MSGKIT_SANITIZED
    GTEST_SKIP()
        << "valgrind cannot run sanitized executables; the sanitizer checks for leaks here";
#endif
    if (valgrind_.empty()) GTEST_SKIP() << "valgrind is not installed";
    const auto& [flavour, how] = GetParam();
    log_ = scratch_dir() + "/valgrind.log";

    msgkit::test::Child holder;  // keeps the name for kNameTaken
    // The holder is a plain server of the same flavour and has attached the name before the second
    // one starts, so that one's start-up must fail.
    if (how == End::kNameTaken) {
        ASSERT_TRUE(StartServer(flavour, &holder));
    }

    msgkit::test::Child server =
        SpawnUnderValgrind(flavour.exe, how == End::kUsage ? std::vector<std::string>{"-x"}
                                                           : std::vector<std::string>{});
    ASSERT_TRUE(server.started());
    // Status 1 is right for a usage exit, a caught signal and a taken name; only the stop message
    // changes it to 0.
    int expected = 1;
    // The other two ends come without a client: the server exits by itself, so there is no name of
    // its own to wait for.
    if (how == End::kStop || how == End::kSignal) {
        ASSERT_TRUE(WaitForName(flavour.name, &server, kValgrindTimeout)) << server.Wait();
        const int coid = OpenName(flavour.name);
        ASSERT_NE(coid, -1);
        // One answered message proves the server is receiving before it is stopped or signalled.
        EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), 0);
        if (how == End::kStop) {
            EXPECT_EQ(SendType(coid, MSG_COMPLETE), 0);
            expected = 0;
        } else {
            EXPECT_TRUE(server.Signal(SIGTERM));
        }
        ipc::name_close(coid);
    }
    const msgkit::test::Outcome end = server.Wait(kValgrindTimeout);
    EXPECT_TRUE(end.Exited(expected)) << end << "\n" << Log();
    EXPECT_EQ(Log(), "");
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Flavour, End>>& info) {
    static const char* const kEnds[] = {"stop", "usage", "signal", "name_taken"};
    return TestName(std::get<0>(info.param)) + "_" +
           kEnds[static_cast<int>(std::get<1>(info.param))];
}

// Four flavours times four ends give 16 cases, named like procedural_server_name_taken.
INSTANTIATE_TEST_SUITE_P(Flavours, NoLeak,
                         ::testing::Combine(::testing::ValuesIn(kFlavours),
                                            ::testing::Values(End::kStop, End::kUsage, End::kSignal,
                                                              End::kNameTaken)),
                         CaseName);

}  // namespace
}  // namespace kit
