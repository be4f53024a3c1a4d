// The sample options -f and -p, in both flavours (OSample and the procedural
// OptProc), from one table.  A bad command line ends the process, so each
// case runs in a forked child, which reports the parsed record through a
// pipe; the parent checks the exit status and the usage text shown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/sample/OSample.h>
#include <msgkit/sample/sample_opt.h>

#include "process.h"

namespace {

constexpr int kTimeoutMs = 10000;

struct Outcome {
    int status = -1;     // exit status of the child, -1 if it did not exit
    std::string parsed;  // "f p" written by the child after OptProc returned
    std::string shown;   // what the child wrote on standard output
};

std::string Parsed(bool f, int p) { return (f ? "1 " : "0 ") + std::to_string(p); }

long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads both pipes until the child closes them, then reaps it; a child that
// takes longer than kTimeoutMs is killed and the case fails.
Outcome Collect(pid_t pid, int result_fd, int out_fd) {
    Outcome outcome;
    const long deadline = NowMs() + kTimeoutMs;
    pollfd fds[2] = {{result_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.parsed, &outcome.shown};
    int open = 2;
    while (open > 0) {
        long left = deadline - NowMs();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int wstatus = 0;
    const bool done = msgkit::test::WaitUntil(
        [&] { return waitpid(pid, &wstatus, WNOHANG) != 0; },
        msgkit::test::Millis(std::max(0L, deadline - NowMs())), msgkit::test::Millis(10));
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the child did not end in time";
        return outcome;
    }
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    return outcome;
}

// Runs `parse(argc, argv, result_fd)` in a child with `args` after the
// program name, as in a fresh process.
template <class Parse>
Outcome RunChild(const std::vector<std::string>& args, Parse parse) {
    int result[2];
    int out[2];
    if (pipe(result) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        std::vector<std::string> words = {"options_test"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        optind = 0;  // glibc: start over, as in a fresh process
        parse(static_cast<int>(words.size()), argv.data(), result[1]);
        fflush(stdout);
        _exit(0);
    }
    close(result[1]);
    close(out[1]);
    return Collect(pid, result[0], out[0]);
}

void Report(int fd, bool f, int p) {
    std::string text = Parsed(f, p);
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

enum class Flavour { Class, Procedural };

Outcome Parse(Flavour flavour, const std::vector<std::string>& args) {
    if (flavour == Flavour::Class) {
        return RunChild(args, [](int argc, char** argv, int fd) {
            OSample opt;
            OSample::parms_t parms{};
            opt.OptProc(argc, argv, &parms);
            Report(fd, parms.f, parms.p);
        });
    }
    return RunChild(args, [](int argc, char** argv, int fd) {
        parms_t parms{};
        OptProc(argc, argv, &parms);
        Report(fd, parms.f, parms.p);
    });
}

// What the usage function shows for this test program (its own usage text,
// see options_usage.txt).
const char* const kUsageMark = "options under test";

struct Case {
    std::vector<std::string> args;
    bool accepted;
    bool f;
    int p;
};

const Case kCases[] = {
    {{}, true, false, 100},
    {{"-f", "-p", "7"}, true, true, 7},
    {{"-p7", "-f"}, true, true, 7},
    {{"-fp", "7"}, true, true, 7},
    {{"-fp7"}, true, true, 7},
    {{"-p", "1", "-p", "2"}, true, false, 2},  // the last -p wins
    {{"-f", "-f"}, true, true, 100},
    {{"-p", "-f"}, true, false, 0},  // "-f" is the value of -p
    {{"-p", "-5"}, true, false, -5},
    {{"-p", "12abc"}, true, false, 12},
    {{"-p", "abc"}, true, false, 0},
    {{"--"}, true, false, 100},
    {{"-f", "--"}, true, true, 100},
    {{"--", "x"}, false},
    {{"--", "-f"}, false},  // after --, a word is an operand
    {{"x"}, false},
    {{"-f", "x"}, false},
    {{"x", "-f"}, false},  // options after an operand are never read
    {{"-"}, false},
    {{"-x"}, false},
    {{"-f", "-x", "-p", "3"}, false},
    {{"-p"}, false},  // -p without its value
    {{"-f", "-p"}, false},
};

std::string Describe(const std::vector<std::string>& args) {
    std::string text = "sample";
    for (const std::string& a : args) text += " '" + a + "'";
    return text;
}

// The fixture puts the project's bin directory, with `use`, on PATH.
class OptionsTest : public msgkit::test::ProcessTest,
                    public ::testing::WithParamInterface<Flavour> {};

TEST_P(OptionsTest, EveryCommandLineOfTheTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(Describe(c.args));
        Outcome outcome = Parse(GetParam(), c.args);
        if (c.accepted) {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.parsed, Parsed(c.f, c.p));
            EXPECT_EQ(outcome.shown, "");
        } else {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.parsed, "") << "the record was written";
            EXPECT_NE(outcome.shown.find(kUsageMark), std::string::npos)
                << "no usage text, got: " << outcome.shown;
        }
    }
}

// Both keep their values: a second OptProc starts from what the first left,
// changed only by the options it reads itself.
TEST_P(OptionsTest, SecondCallStartsFromTheFirstOnesValues) {
    auto twice = [](Flavour flavour) {
        return RunChild({}, [flavour](int, char**, int fd) {
            char prog[] = "options_test";
            char f[] = "-f", p[] = "-p", three[] = "3", nine[] = "-p9";
            char* first[] = {prog, f, p, three, nullptr};
            char* second[] = {prog, nine, nullptr};
            if (flavour == Flavour::Class) {
                OSample opt;
                OSample::parms_t parms{};
                opt.OptProc(4, first, &parms);
                optind = 0;
                opt.OptProc(2, second, &parms);
                Report(fd, parms.f, parms.p);
            } else {
                parms_t parms{};
                OptProc(4, first, &parms);
                optind = 0;
                OptProc(2, second, &parms);
                Report(fd, parms.f, parms.p);
            }
        });
    };
    Outcome outcome = twice(GetParam());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.parsed, Parsed(true, 9));
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, OptionsTest,
                         ::testing::Values(Flavour::Class, Flavour::Procedural),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                             return info.param == Flavour::Class ? "OSample" : "sample_opt";
                         });

}  // namespace
