// A signal at a random moment while clients hammer the server: the server
// always ends with status 1 and its one line "caught signal (N). Program
// terminated", detaches its name (the next round attaches it again), and
// every client's send returns; never a hang or a crash.  Fault signals sent
// from outside are a known exception (see the disabled test).
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/sample/sample_protocol.h>

#include "stress.h"

namespace stress {
namespace {

constexpr int kClients = 6;
constexpr int kLatestSignalMs = 50;

struct Flavour {
    const char* exe;
    const char* name;
    uint16_t request;  // answered with status 0
    size_t bytes;
};

const Flavour kFlavours[] = {
    {"server", "server", MSG_IO_CONNECT, 2},     {"program", "program", 0x300, 2},
    {"sample", "sample", MSG_IN_OUT, 8},         {"procedural-server", "server", MSG_IO_CONNECT, 2},
    {"procedural-program", "program", 0x300, 2},
};

// Signals that end a kit server through its handler; they wait for the
// server's receive wait.
const int kSignals[] = {SIGHUP,  SIGINT,   SIGQUIT,      SIGUSR1,  SIGUSR2, SIGPIPE,
                        SIGALRM, SIGTERM,  SIGCHLD,      SIGWINCH, SIGURG,  SIGXCPU,
                        SIGPROF, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};

// The fault signals are not deferred: sent with kill(), they land anywhere
// in the server's work, and the handler's exit runs the teardown from there.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

void PrintTo(const Flavour& flavour, std::ostream* os) { *os << flavour.exe; }

std::string FlavourName(const ::testing::TestParamInfo<Flavour>& info) {
    std::string name = info.param.exe;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class SignalUnderLoad : public StressTest, public ::testing::WithParamInterface<Flavour> {
protected:
    // One server, hammered by clients, ended by `sig` at a random moment.
    // A deferred signal tears the server down (its name is gone); a fault
    // signal may land where no teardown is safe, and then its name must at
    // least be free for the next server.
    void Round(int sig, bool teardown = true) {
        const Flavour& flavour = GetParam();
        Child server;
        ASSERT_TRUE(Start(flavour.exe, flavour.name, &server));
        std::vector<int> coids(kClients);
        for (int& coid : coids) ASSERT_NE(coid = OpenName(flavour.name), -1);
        std::atomic<long> sent{0};
        std::vector<int> errors(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                ipc::SetSendTimeout(15000);  // a hang fails the test, not ctest
                while (SendType(coids[i], flavour.request, flavour.bytes) == 0) ++sent;
                errors[i] = errno;
            });

        std::this_thread::sleep_for(Millis(RandomInt(0, kLatestSignalMs)));
        server.Signal(sig);
        const Outcome end = server.Wait();
        for (std::thread& client : clients) client.join();
        ++Totals().signals;
        Totals().messages += sent;

        const std::string line = std::string(flavour.exe) + ": caught signal (" +
                                 std::to_string(sig) + "). Program terminated\n";
        EXPECT_TRUE(end.Exited(1) && end.err == line) << "signal " << sig << ": " << end;
        if (!end.exited) ++Totals().crashed;
        for (int i = 0; i < kClients; ++i) {
            EXPECT_EQ(errors[i], ESRCH) << "client " << i << " after signal " << sig;
            if (errors[i] == ETIMEDOUT) ++Totals().crashed;
        }
        if (teardown) {
            EXPECT_FALSE(HasNameEntry(flavour.name)) << "the name outlived signal " << sig;
        } else {
            ipc::name_attach_t* next = ipc::name_attach(nullptr, flavour.name, 0);
            EXPECT_NE(next, nullptr) << "the name is not free after signal " << sig;
            if (next != nullptr) ipc::name_detach(next, 0);
        }
        for (int coid : coids) ipc::ConnectDetach(coid);
    }
};

TEST_P(SignalUnderLoad, EndsWithItsMessageAndFreesTheName) {
    const int rounds = Count(12);
    for (int round = 0; round < rounds && !HasFailure(); ++round)
        Round(kSignals[RandomInt(0, std::size(kSignals) - 1)]);
}

// A fault signal sent from outside lands anywhere in the server's work, the
// platform's locked code included: it must still end the server with its
// message and status 1, never hang, and leave the name free.
TEST_P(SignalUnderLoad, FaultSignalFromOutsideEndsTheServerToo) {
    const int rounds = Count(40);
    for (int round = 0; round < rounds && !HasFailure(); ++round)
        Round(kFaultSignals[RandomInt(0, std::size(kFaultSignals) - 1)], false);
}

INSTANTIATE_TEST_SUITE_P(Servers, SignalUnderLoad, ::testing::ValuesIn(kFlavours), FlavourName);

}  // namespace
}  // namespace stress
