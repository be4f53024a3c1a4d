/*
 * Reads the run's settings from the environment, inspects processes through /proc and gathers the
 * figures of all tests in one process-wide Summary. main raises the descriptor limit, registers an
 * environment that prints the Summary after the last test, and runs the tests. SetUp reseeds the
 * shared generator for each test, so a test's random draws do not depend on the tests that ran
 * before it. The Summary's counters are atomics that client threads can update directly, while its
 * lists are guarded by its mutex.
 */
#include "stress.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <msgkit/ipc.h>

namespace stress {

// The variable is read once, at the first call, so changing it later in the run has no effect.
// atof yields 0 for text that is not a number, and zero or negative values fall back to 1.
double Scale() {
    static const double scale = [] {
        const char* text = getenv("MSGKIT_STRESS_SCALE");
        const double value = text != nullptr ? atof(text) : 1.0;
        return value > 0 ? value : 1.0;
    }();
    return scale;
}

bool Sanitized() {
#ifdef MSGKIT_SANITIZED
    return true;
#else
    return false;
#endif
}

// Count(12) is 12 at scale 1 and 4 in a sanitized build; Count(4) sanitized is 1.33, rounded to 1.
// The floor of 1 keeps a tiny scale from turning a test's loop into one that checks nothing.
int Count(int base) {
    const double n = base * Scale() / (Sanitized() ? 3.0 : 1.0);
    return std::max(1, static_cast<int>(std::lround(n)));
}

// The sanitizers keep freed memory in quarantine for a while.
long RssSlackKb() { return Sanitized() ? 64 * 1024 : 2 * 1024; }

// The dot check drops "." and "..". A process that counts its own descriptors also counts the one
// opendir holds during the walk.
int OpenFds(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

int SocketFds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        // readlink does not terminate what it writes; the zeroed buffer and the byte held back do.
        // A descriptor closed since readdir returned it gives -1 here and is not counted.
        const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && strncmp(target, "socket:", 7) == 0) ++count;
    }
    closedir(d);
    return count;
}

std::string FdList(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string list;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return list;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        // "?" marks a descriptor whose link could not be read, for instance because it was closed
        // during the walk.
        list += std::string(entry->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    closedir(d);
    return list;
}

// Samples every 5 ms and returns once the count has held for 100 ms. A count that keeps changing
// is given up on after 2 s, and the latest value is returned. The -1 of an unreadable process is
// treated like any other steady value.
int QuietFds(pid_t pid) {
    int count = OpenFds(pid);
    auto since = Clock::now();
    const auto deadline = since + Millis(2000);
    while (Clock::now() < deadline && Clock::now() - since < Millis(100)) {
        std::this_thread::sleep_for(Millis(5));
        const int now = OpenFds(pid);
        if (now != count) {
            count = now;
            since = Clock::now();
        }
    }
    return count;
}

// A process without a VmRSS line, such as a zombie, gives -1 just like one that is gone.
long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return -1;
}

long CpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // rfind is needed because the command name may itself contain a ')'.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields count from its closing ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping ") " makes the state, field 3, the first one read; fields 14 and 15 are then the
    // user and system time in clock ticks.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) stime = atol(field.c_str());
    }
    // At 100 ticks per second, 25 user and 5 system ticks give 30 * 1000 / 100 = 300 ms.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// The generator has no lock, so only one thread at a time may draw from it.
std::mt19937& Random() {
    static std::mt19937 generator;
    return generator;
}

int RandomInt(int low, int high) { return std::uniform_int_distribution<int>(low, high)(Random()); }

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Summary

Summary& Totals() {
    static Summary summary;
    return summary;
}

void Summary::AddServer(const Server& s) {
    std::lock_guard<std::mutex> lock(mu);
    servers.push_back(s);
}

void Summary::AddLimit(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    limits.push_back(text);
}

// Keeps the maximum without taking the mutex. A failed exchange reloads `seen`, so the loop ends
// when this value is stored or one at least as large is already there. The unit is whole
// microseconds: 1.234 ms is kept as 1234, and Print divides by 1000 again.
void Summary::NoteDeathNotice(double ms) {
    const long us = std::lround(ms * 1000);
    long seen = worst_death_notice_us.load();
    while (us > seen && !worst_death_notice_us.compare_exchange_weak(seen, us)) {
    }
}

// Holds the mutex throughout, so AddServer and AddLimit must not be called from in here.
void Summary::Print() const {
    std::lock_guard<std::mutex> lock(mu);
    printf("\n==== stress summary (scale %g%s) ====\n", Scale(), Sanitized() ? ", sanitized" : "");
    printf(
        "tried:   %ld client deaths, %ld server deaths, %ld signals, %ld messages, %ld pulses, "
        "%ld fuzz inputs\n",
        client_deaths.load(), server_deaths.load(), signals.load(), messages.load(), pulses.load(),
        fuzz_inputs.load());
    printf("failed:  %ld lost, %ld duplicated, %ld misdelivered, %ld crashed or hung\n",
           lost.load(), duplicated.load(), misdelivered.load(), crashed.load());
    printf("worst time for a blocked client to learn its server died: %.3f ms\n",
           worst_death_notice_us.load() / 1000.0);
    printf("server resources (descriptors, VmRSS kB) before -> after [peak]:\n");
    for (const Server& s : servers)
        printf("  %-44s fds %4d -> %4d   rss %7ld -> %7ld [%ld]\n", s.what.c_str(), s.fds_before,
               s.fds_after, s.rss_before_kb, s.rss_after_kb, s.rss_peak_kb);
    if (!limits.empty()) printf("limits measured:\n");
    for (const std::string& text : limits) printf("  %s\n", text.c_str());
    printf("==== end of stress summary ====\n");
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Fixture

void StressTest::SetUp() {
    ProcessTest::SetUp();
    const char* fixed = getenv("MSGKIT_STRESS_SEED");
    // Base 0 accepts decimal, 0x hexadecimal and octal seeds.
    const unsigned seed = fixed != nullptr ? static_cast<unsigned>(strtoul(fixed, nullptr, 0))
                                           : std::random_device{}();
    Random().seed(seed);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    printf("[ seed     ] %s.%s MSGKIT_STRESS_SEED=%u\n", info->test_suite_name(), info->name(),
           seed);
    // Flushed before the test body runs, so the seed is in the log even if the test process dies.
    fflush(stdout);
}

::testing::AssertionResult StressTest::Start(const std::string& exe, const std::string& name,
                                             Child* server, const std::vector<std::string>& args) {
    *server = Spawn(exe, args);
    if (!server->started()) return ::testing::AssertionFailure() << "cannot start " << exe;
    // On failure, Wait collects the exit status and output for the message, and kills a server
    // that is still running when its timeout expires.
    if (!WaitForName(name, server))
        return ::testing::AssertionFailure()
               << exe << " did not attach " << name << ": " << server->Wait();
    return ::testing::AssertionSuccess();
}

// The buffer never gets smaller than the type, so the copy fits even for `bytes` of 0 or 1. The
// bytes after the type are zero.
int SendType(int coid, uint16_t type, size_t bytes) {
    std::vector<char> msg(std::max<size_t>(bytes, sizeof type), 0);
    memcpy(msg.data(), &type, sizeof type);
    return ipc::MsgSend(coid, msg.data(), msg.size(), nullptr, 0);
}

namespace {

class PrintSummary : public ::testing::Environment {
public:
    void TearDown() override { Totals().Print(); }
};

}  // namespace
}  // namespace stress

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Hundreds of connections at once: take every descriptor allowed.
    rlimit limit;
    // Raising the soft limit up to the hard one needs no privilege. It is done before any test
    // runs, so the servers spawned later inherit it too. If it fails, the run goes on with the old
    // limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::testing::AddGlobalTestEnvironment(new stress::PrintSummary);
    return RUN_ALL_TESTS();
}
