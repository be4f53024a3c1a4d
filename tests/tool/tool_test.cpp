// The msgkit executable against the real server, program and sample
// executables (and a server that misbehaves on purpose), each test in its
// own name directory.
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include "cli.h"
#include "json.h"
#include "process.h"
#include "status_text.h"

namespace tool {
namespace {

using msgkit::cli::Hex;
using msgkit::test::Child;
using msgkit::test::Millis;
using msgkit::test::Outcome;
using Bytes = std::vector<uint8_t>;

// Copies the value's bytes as they lie in memory, so what a test expects follows the byte order of
// the machine it runs on: HostBytes<int32_t>(12) is 0c 00 00 00 on a little-endian host. The
// callers name T, because it sets the number of bytes; memcpy needs it to be trivially copyable.
template <typename T>
Bytes HostBytes(T value) {
    Bytes b(sizeof value);
    memcpy(b.data(), &value, sizeof value);
    return b;
}

// getline drops the newline, and a newline at the very end adds no empty line: "a\nb\n" gives two
// lines, "a\nb" gives two as well, and "" gives none. The tests that count a command's output
// lines rest on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Rebuilds from the usage source file the text that the executable is expected to print, with each
// %C replaced by the tool's name. The help tests compare against it whole or look up parts of it.
std::string UsageAsShown() {
    std::ifstream in(MSGKIT_USAGE_FILE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string usage = text.str();
    // The search goes on from the place just replaced. That ends, because "msgkit" holds no %C
    // that could be found again.
    for (size_t at = usage.find("%C"); at != std::string::npos; at = usage.find("%C", at))
        usage.replace(at, 2, "msgkit");
    return usage;
}

// Start returns success only once the name is attached, so a test may call the tool right after it
// without racing the server. LeaveStale builds on Start and then kills the server. Both return an
// AssertionResult for ASSERT_TRUE, so that a failure carries the child's own outcome into the
// test's message.
class ToolTest : public msgkit::test::ProcessTest {
protected:
    Outcome Tool(const std::vector<std::string>& args) { return Run("msgkit", args); }

    ::testing::AssertionResult Start(const std::string& exe, const std::string& name, Child* child,
                                     const std::vector<std::string>& args = {}) {
        *child = Spawn(exe, args);
        // A child that could not be started is reported apart from one that ran but did not
        // attach, since only the second has an outcome worth printing.
        if (!child->started()) return ::testing::AssertionFailure() << "cannot start " << exe;
        if (!WaitForName(name, child))
            return ::testing::AssertionFailure()
                   << exe << " did not attach '" << name << "': " << child->Wait();
        return ::testing::AssertionSuccess();
    }

    // A server that died without detaching its name.
    ::testing::AssertionResult LeaveStale(const std::string& exe, const std::string& name,
                                          pid_t* pid) {
        Child server;
        auto started = Start(exe, name, &server);
        if (!started) return started;
        *pid = server.pid();
        // SIGKILL cannot be caught, so the server gets no chance to detach and its name stays
        // behind. A signal it handles could end it in an orderly way and leave nothing stale to
        // test.
        server.Signal(SIGKILL);
        const Outcome end = server.Wait();
        // A server that ended in any other way, for instance by itself just before the signal, may
        // have detached its name, so the helper fails here instead of handing out a pid whose name
        // is not stale.
        if (end.signal != SIGKILL) return ::testing::AssertionFailure() << end;
        return ::testing::AssertionSuccess();
    }
};

// ---------------------------------------------------------------------------
// Command line

TEST_F(ToolTest, HelpShowsTheUsageTextTheExecutableCarries) {
    // The text comes from the executable by way of `use` and is compared with the source file
    // first; the loop then holds each way of asking for help against that same text.
    const Outcome carried = Run("use", {"msgkit"});
    ASSERT_TRUE(carried.Exited(0)) << carried;
    EXPECT_EQ(carried.out, UsageAsShown());
    // "send x --help" lacks its TYPE and would be a usage error without the option, so --help has
    // to be looked at before the arguments are counted. In the same way it wins over "help watch",
    // which alone would print just that command's part.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"help"}, {"send", "x", "--help"}, {"help", "watch", "--help"}}) {
        const Outcome help = Tool(args);
        EXPECT_TRUE(help.Exited(0)) << help;
        EXPECT_EQ(help.out, carried.out) << args[0];
        EXPECT_EQ(help.err, "");
    }
}

// "help COMMAND" prints the lines of the usage text about COMMAND, and none
// about the other commands.
TEST_F(ToolTest, HelpCommandShowsThatCommandsPartOnly) {
    const std::string usage = UsageAsShown();
    // A command added to this list needs a line of its own under "Commands:" in the usage text, or
    // the ASSERT_NE on its entry stops the test.
    const std::vector<std::string> commands = {"list", "send",   "stop", "pulse", "watch",
                                               "ping", "status", "wait", "help"};
    // A command's entry under "Commands:": its first line.
    auto entry = [&usage](const std::string& command) {
        // The search starts at "Commands:" so that a synopsis further up is not taken for the
        // entry, and the space on each side makes the name match as a whole word. With the newline
        // before the entry at 10 and the one ending it at 30, substr(11, 20) takes characters 11
        // to 30: the line together with its own newline.
        const size_t at = usage.find("\n " + command + " ", usage.find("\nCommands:\n"));
        return at == std::string::npos ? std::string()
                                       : usage.substr(at + 1, usage.find('\n', at + 1) - at);
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const Outcome help = Tool({"help", command});
        EXPECT_TRUE(help.Exited(0)) << help;
        EXPECT_EQ(help.err, "");
        // Keeps the newline, so that the lookup in the usage text matches a line to its end.
        // Output without a newline gives npos + 1 = 0 and thus an empty synopsis, which the check
        // for the command's name below then fails.
        const std::string synopsis = help.out.substr(0, help.out.find('\n') + 1);
        EXPECT_NE(usage.find("\n" + synopsis), std::string::npos)
            << "not the synopsis: " << synopsis;
        // The newline is swapped for a space so that a command standing last on the line is still
        // found as a whole word: "msgkit help\n" becomes "msgkit help ", which holds " help ".
        EXPECT_NE((synopsis.substr(0, synopsis.size() - 1) + " ").find(" " + command + " "),
                  std::string::npos)
            << synopsis;
        // An empty entry would be found in any text, and the check after this one would then pass
        // without having compared anything.
        ASSERT_NE(entry(command), "");
        EXPECT_NE(help.out.find(entry(command)), std::string::npos) << help.out;
        for (const std::string& other : commands) {
            if (other == command) continue;
            EXPECT_EQ(help.out.find(entry(other)), std::string::npos) << other << ": " << help.out;
        }
        // A coarse bound against help that prints the whole usage text, or most of it, where one
        // command's part was asked for.
        EXPECT_LT(help.out.size(), usage.size() / 2);
        EXPECT_NE(help.out.find("msgkit --help\n"), std::string::npos) << "where the options are";
    }
    // Only send takes DATA items.
    EXPECT_NE(Tool({"help", "send"}).out.find(" str:TEXT "), std::string::npos);
    EXPECT_EQ(Tool({"help", "ping"}).out.find(" str:TEXT "), std::string::npos);
}

// No server runs here, so each of these command lines has to be refused for its words alone; a
// tool that went on to open the name would report that it cannot open it. Each case fixes the exit
// status, the empty standard output and the complete error text.
TEST_F(ToolTest, BadCommandLineIsAUsageError) {
    // The ranges in the messages are those of the types: i8:300 lies outside -128 to 127, and a
    // timeout ends at 2147483647, the largest 32-bit int. The name with a newline in it is shown
    // escaped as \x0a, which keeps the reason on one line.
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{}, "no command given"},
        {{"frob"}, "unknown command 'frob'"},
        {{"send", "sample"}, "usage: msgkit send NAME TYPE [DATA...]"},
        {{"send", "sample", "0x300", "i8:300"},
         "bad DATA 'i8:300': i8 takes a number from -128 to 127"},
        {{"pulse", "sample", "x", "1"}, "bad CODE 'x': a number from -128 to 127 is needed"},
        {{"--timeout", "-5", "list"}, "bad timeout '-5': a number from 0 to 2147483647 is needed"},
        {{"help", "frob"}, "unknown command 'frob'"},
        // A typo close to a command gets that command suggested.
        {{"lst"}, "unknown command 'lst' (did you mean 'list'?)"},
        {{"--json", "stauts", "sample"}, "unknown command 'stauts' (did you mean 'status'?)"},
        {{"help", "desribe"}, "unknown command 'desribe' (did you mean 'describe'?)"},
        // A message's name where send wants a number: call sends by name.
        {{"send", "sample", "InOut", "i32:5"},
         "bad TYPE 'InOut': a number from 0 to 65535 is needed (by its name: msgkit call sample "
         "InOut)"},
        // Names the platform does not allow, refused before anything is sent.
        {{"send", "a/b/c", "1"}, "bad NAME 'a/b/c': not a valid name"},
        {{"stop", ".."}, "bad NAME '..': not a valid name"},
        {{"ping", ".hidden"}, "bad NAME '.hidden': not a valid name"},
        {{"watch", "evil\nserver"}, "bad NAME 'evil\\x0aserver': not a valid name"},
        {{"status", "a/b/c"}, "bad NAME 'a/b/c': not a valid name"},
        {{"wait", ".hidden"}, "bad NAME '.hidden': not a valid name"},
        {{"pulse", std::string(200, 'n'), "1", "2"},
         "bad NAME '" + std::string(200, 'n') + "': too long for a name"},
    };
    for (const auto& c : cases) {
        const Outcome end = Tool(c.args);
        EXPECT_TRUE(end.Exited(msgkit::cli::kExitUsage)) << end;
        EXPECT_EQ(end.out, "");
        EXPECT_EQ(end.err, "msgkit: " + c.reason + "\nTry 'msgkit --help'.\n");
    }
}

// The calls docs/interfaces.md shows at its start give what it says they
// give, against the sample as it starts by default.
TEST_F(ToolTest, CallsTheInterfacesPageShowsGiveWhatItSays) {
    std::ifstream in(INTERFACES_PAGE);
    std::vector<std::string> page;
    for (std::string line; std::getline(in, line);) page.push_back(line);
    Child sample;
    // One sample serves all the calls in the order of the page. A value that one call stores is
    // there for the next, so moving an example on the page can change what a later one prints.
    ASSERT_TRUE(Start("sample", "sample", &sample));
    int shown = 0;
    for (size_t i = 0; i < page.size(); ++i) {
        const std::string prompt = "    $ msgkit call ";
        // rfind with position 0 looks at the start of the line only, so this asks whether the line
        // begins with the prompt. A call that is indented differently on the page is passed over.
        if (page[i].rfind(prompt, 0) != 0) continue;
        // The words are split at white space and no shell is involved. An argument that the page
        // puts in quotes would reach the tool in pieces, with its quote marks still on.
        std::istringstream words(page[i].substr(prompt.size()));
        std::vector<std::string> args = {"call"};
        for (std::string w; words >> w;) args.push_back(w);
        std::string expected;
        // The expected output is the run of lines below the call that are indented by four spaces
        // and hold no '$'. A blank line ends it, and so does the next prompt, so two calls may
        // follow each other directly.
        for (size_t j = i + 1; j < page.size() && page[j].rfind("    ", 0) == 0 &&
                               page[j].find('$') == std::string::npos;
             ++j) {
            const std::string line = page[j].substr(4);
            // Two spaces start the remark: "value=105  the sum" counts as "value=105". A line
            // without two spaces in a row gives npos and is kept whole, so output shown on the
            // page must not itself contain a double space.
            expected += line.substr(0, line.find("  ")) + "\n";  // without a comment after it
        }
        const Outcome called = Tool(args);
        EXPECT_TRUE(called.Exited(0)) << called;
        EXPECT_EQ(called.out, expected) << page[i];
        ++shown;
    }
    // Without this, a page that could not be opened, or whose prompt had changed, would leave the
    // loop with nothing to do and the test would pass.
    EXPECT_GT(shown, 0) << "no calls found in " INTERFACES_PAGE;
    EXPECT_TRUE(Tool({"stop", "sample"}).Exited(0));
    EXPECT_TRUE(sample.Wait().Exited(0));
}

// Every executable of the kit says its version, and its name as its usage
// text shows it.
TEST_F(ToolTest, EveryExecutableSaysItsVersion) {
    std::vector<std::string> executables = {"msgkit",
                                            "server",
                                            "program",
                                            "procedural-server",
                                            "procedural-program",
                                            "sample",
                                            "sample-client",
                                            "program-client",
                                            "procedural-program-client",
                                            "use",
                                            "msgkit-interface"};
    if (HAS_GATEWAY) executables.push_back("msgkit-gateway");
    for (const std::string& exe : executables) {
        const Outcome version = Run(exe, {"--version"});
        EXPECT_TRUE(version.Exited(0)) << exe << ": " << version;
        // The pieces around PROJECT_VERSION are joined by the compiler, so it has to be a string
        // literal. The name in front is the one the executable was run by, which ties each binary
        // to its own name.
        EXPECT_EQ(version.out, exe + " " PROJECT_VERSION "\n");
        EXPECT_EQ(version.err, "") << exe;
    }
}

// The gateway's --help is its usage text as `use` shows it: %C is its name.
TEST_F(ToolTest, GatewayHelpNamesTheGateway) {
    if (!HAS_GATEWAY) GTEST_SKIP() << "no msgkit-gateway in this build (libnats)";
    const Outcome help = Run("msgkit-gateway", {"--help"});
    EXPECT_TRUE(help.Exited(0)) << help;
    EXPECT_EQ(help.out.find("%C"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.rfind("msgkit-gateway - carries msgkit names", 0), 0U) << help.out;
    // `use` is given a full path here, yet its text must equal the --help checked above, which
    // begins with the bare name. So %C stands for the file's name without its directory.
    const Outcome shown = Run("use", {msgkit::test::BinPath("msgkit-gateway")});
    EXPECT_EQ(help.out, shown.out);
}

// ---------------------------------------------------------------------------
// list

TEST_F(ToolTest, ListOfAnEmptyDirectory) {
    const Outcome plain = Tool({"list"});
    EXPECT_TRUE(plain.Exited(0)) << plain;
    // An empty directory is no failure: the header is still printed, and the whole line is
    // compared, which fixes its spacing too.
    EXPECT_EQ(plain.out, "NAME  PID     STATE  SCOPE   USER  UNIT\n");
    const Outcome json = Tool({"--json", "list"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    EXPECT_EQ(parsed->Find("directory")->text, name_dir());
    // The list must be there and be empty. A reader of the JSON can go through "names" without
    // first asking whether it exists.
    EXPECT_TRUE(parsed->Find("names")->items.empty());
}

TEST_F(ToolTest, ListShowsOwnersAndAStaleName) {
    Child program, sample;
    ASSERT_TRUE(Start("program", "program", &program));
    ASSERT_TRUE(Start("sample", "sample", &sample));
    pid_t dead = 0;
    // The stale name is the last of the three by name but is made by another way than the live
    // ones, so the rows below check state and order together: program and sample live, then server
    // stale.
    ASSERT_TRUE(LeaveStale("server", "server", &dead));

    const Outcome plain = Tool({"list"});
    ASSERT_TRUE(plain.Exited(0)) << plain;
    const std::vector<std::string> want = {
        "program " + std::to_string(program.pid()) + " live",
        "sample " + std::to_string(sample.pid()) + " live",
        "server " + std::to_string(dead) + " stale",
    };
    std::vector<std::string> rows = Lines(plain.out);
    ASSERT_EQ(rows.size(), 4u) << plain.out;
    EXPECT_EQ(rows[0].substr(0, 4), "NAME");
    for (size_t i = 1; i < rows.size(); ++i) {
        // The first three columns are read and the rest of the row is left alone, since it depends
        // on the user and on where the test runs.
        std::istringstream fields(rows[i]);
        std::string name, pid, state;
        fields >> name >> pid >> state;
        EXPECT_EQ(name + " " + pid + " " + state, want[i - 1]) << "sorted by name";
    }

    const Outcome json = Tool({"--json", "list"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    const auto& names = parsed->Find("names")->items;
    ASSERT_EQ(names.size(), 3u);
    for (size_t i = 0; i < names.size(); ++i) {
        // The JSON reader holds numbers as doubles; the cast to long makes to_string print 1234
        // and not 1234.000000, so that the row can equal the text built from the pid.
        const std::string row = names[i].Find("name")->text + " " +
                                std::to_string(static_cast<long>(names[i].Find("pid")->number)) +
                                " " + (names[i].Find("live")->boolean ? "live" : "stale");
        EXPECT_EQ(row, want[i]);
    }
}

namespace {

// Reads to the end of the stream instead of asking for a size, which suits files under /proc,
// where the size shows as 0. A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The children run as the test's own effective user, so this is the owner the tool should show. A
// uid without a passwd entry, as may happen in a container, is expected as its plain number.
std::string OwnUser() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

// The unit the kernel has `pid` in, as the tool must find it ("" none).
msgkit::cli::Units UnitsOfProcess(pid_t pid) {
    // Uses the tool's own functions on what the kernel says, so the expectation adapts to where
    // the test runs, in a unit or in none. That checks that the tool looks at the right process;
    // the test with a cgroup of its own compares with a fixed unit name.
    return msgkit::cli::UnitsOf(
        msgkit::cli::CgroupPath(ReadText("/proc/" + std::to_string(pid) + "/cgroup")));
}

// The value after "key:" in status's text.
std::string Field(const std::string& text, const std::string& key) {
    // The key has to stand at the start of the line, so "unit" does not pick up the line "user
    // unit:". For the key "pid" the search for the value starts at index 4, just after the colon,
    // and skips the padding: "pid:   42" gives "42".
    for (const std::string& line : Lines(text))
        if (line.rfind(key + ":", 0) == 0) {
            const size_t at = line.find_first_not_of(' ', key.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    // A missing key gives a text that names it, which differs from the empty string of a key
    // without a value and shows up readably when a comparison fails.
    return "<no " + key + ">";
}

}  // namespace

TEST_F(ToolTest, ListShowsTheUserAndTheUnitOrExecutable) {
    Child program;
    ASSERT_TRUE(Start("program", "program", &program));
    const msgkit::cli::Units units = UnitsOfProcess(program.pid());
    // The last column has an order of preference: the user unit if there is one, else the system
    // unit, else the path of the executable. The same order must hold in the tool, whatever the
    // machine offers.
    const std::string unit = !units.user_unit.empty() ? units.user_unit
                             : !units.unit.empty()    ? units.unit
                                                      : msgkit::test::BinPath("program");
    const Outcome plain = Tool({"list"});
    ASSERT_TRUE(plain.Exited(0)) << plain;
    const std::vector<std::string> rows = Lines(plain.out);
    ASSERT_EQ(rows.size(), 2u) << plain.out;
    std::istringstream fields(rows[1]);
    std::string name, pid, state, scope, user, shown;
    // The scope is read just to step over its column; the comparison below leaves it out.
    fields >> name >> pid >> state >> scope >> user >> shown;
    EXPECT_EQ(name + " " + pid + " " + user + " " + shown,
              "program " + std::to_string(program.pid()) + " " + OwnUser() + " " + unit);

    const Outcome json = Tool({"--json", "list"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    const Json& row = parsed->Find("names")->items.at(0);
    EXPECT_EQ(row.Find("uid")->number, geteuid());
    EXPECT_EQ(row.Find("user")->text, OwnUser());
    EXPECT_EQ(row.Find("executable")->text, msgkit::test::BinPath("program"));
}

// ---------------------------------------------------------------------------
// status

TEST_F(ToolTest, StatusTellsWhoServesTheName) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample, {"-p", "7"}));
    // One connection of this test's own, held while status looks (status
    // itself never connects).
    const int coid = OpenName("sample");
    ASSERT_NE(coid, -1);
    char host[256] = {};
    ASSERT_GE(ipc::node_name(0, host, sizeof host), 0);
    const msgkit::cli::Units units = UnitsOfProcess(sample.pid());

    Outcome plain;
    // The count is polled because the server's side of a new connection may show a little later.
    // `plain` keeps the last run's outcome, and the checks below work on that same output.
    ASSERT_TRUE(WaitFor([&] {
        plain = Tool({"status", "sample"});
        return Field(plain.out, "connections") == "1";
    })) << plain;
    ASSERT_TRUE(plain.Exited(0)) << plain;
    EXPECT_EQ(plain.err, "");
    // The command line is expected with its arguments, which is why the sample is started with "-p
    // 7". Where the process belongs to no unit, the word "none" is expected, not an empty field.
    const struct {
        const char* key;
        std::string value;
    } want[] = {
        {"name", "sample"},
        {"state", "live"},
        {"pid", std::to_string(sample.pid())},
        {"user", OwnUser() + " (uid " + std::to_string(geteuid()) + ")"},
        {"executable", msgkit::test::BinPath("sample")},
        {"command line", msgkit::test::BinPath("sample") + " -p 7"},
        {"unit", units.unit.empty() ? "none" : units.unit},
        {"user unit", units.user_unit.empty() ? "none" : units.user_unit},
        {"scope", "user"},
        {"node", host},
        {"connections", "1"},
        {"description", "yes"},  // sample publishes its interface
    };
    for (const auto& w : want) EXPECT_EQ(Field(plain.out, w.key), w.value) << w.key;
    // The two times differ from run to run, so the test asks only that they could be found out.
    EXPECT_NE(Field(plain.out, "started"), "unknown");
    EXPECT_NE(Field(plain.out, "attached"), "unknown");

    const Outcome json = Tool({"--json", "status", "sample"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    EXPECT_EQ(parsed->Find("pid")->number, sample.pid());
    EXPECT_EQ(parsed->Find("uid")->number, geteuid());
    EXPECT_EQ(parsed->Find("user")->text, OwnUser());
    EXPECT_EQ(parsed->Find("executable")->text, msgkit::test::BinPath("sample"));
    // The command line is a list in JSON, one item for each argument: the path, "-p" and "7". An
    // argument with a space in it would therefore stay in one piece.
    ASSERT_EQ(parsed->Find("command_line")->items.size(), 3u);
    EXPECT_EQ(parsed->Find("command_line")->items[2].text, "7");
    EXPECT_EQ(parsed->Find("scope")->text, "user");
    EXPECT_EQ(parsed->Find("connections")->number, 1);
    EXPECT_TRUE(parsed->Find("description")->boolean);
    EXPECT_EQ(parsed->Find("started")->kind, Json::kString);
    EXPECT_EQ(parsed->Find("attached")->kind, Json::kString);

    // Closing the test's connection must bring the count back to 0, although status has looked at
    // the server several times by then. A look that left a connection behind would keep it above
    // 0.
    ipc::name_close(coid);
    EXPECT_TRUE(WaitFor([&] {
        return Field(Tool({"status", "sample"}).out, "connections") == "0";
    }));
}

// The unit comes from the server's real cgroup: the test puts the server
// into one of its own where it may (root, a writable unified hierarchy).
TEST_F(ToolTest, StatusNamesTheUnitOfTheServersCgroup) {
    std::string mount;
    std::istringstream mounts(ReadText("/proc/self/mounts"));
    // Each line of the mount table begins with the device, the directory and the type. If there is
    // more than one cgroup2 mount the last one listed is used, and without any `mount` stays empty
    // and the test is skipped.
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream f(line);
        std::string device, dir, type;
        f >> device >> dir >> type;
        if (type == "cgroup2") mount = dir;
    }
    // The new slice goes below the cgroup the test is in. The root cgroup "/" is taken as empty to
    // avoid a double slash: with the mount at /sys/fs/cgroup and pid 42 the slice is
    // /sys/fs/cgroup/msgkit-test-42.slice.
    const std::string own = msgkit::cli::CgroupPath(ReadText("/proc/self/cgroup"));
    const std::string slice =
        mount + (own == "/" ? "" : own) + "/msgkit-test-" + std::to_string(getpid()) + ".slice";
    const std::string unit = "msgkit-status-test.service";
    // mkdir comes last in the condition, so nothing is created unless the test is root and has
    // found a mount. Its failure means the place does not allow this and skips the test; once the
    // slice exists, a failure to make the unit's directory counts as an error.
    if (geteuid() != 0 || mount.empty() || mkdir(slice.c_str(), 0755) == -1)
        GTEST_SKIP() << "no cgroup of its own can be made here";
    const std::string leaf = slice + "/" + unit;
    ASSERT_EQ(mkdir(leaf.c_str(), 0755), 0) << strerror(errno);
    Child server;
    ASSERT_TRUE(Start("server", "server", &server));
    {
        // The server starts in the test's own cgroup and is moved by writing its pid here. The
        // block closes the stream, which flushes the write, before status looks at the process.
        std::ofstream procs(leaf + "/cgroup.procs");
        procs << server.pid() << "\n";
    }
    const Outcome status = Tool({"status", "server"});
    EXPECT_TRUE(status.Exited(0)) << status;
    EXPECT_EQ(Field(status.out, "unit"), unit) << status.out;
    const Outcome list = Tool({"list"});
    // The unit is the last column of list, so a newline has to follow it directly.
    EXPECT_NE(list.out.find(" " + unit + "\n"), std::string::npos) << list.out;
    // The order matters: the kernel does not remove a cgroup that still has a process or a child
    // group in it. So the server is ended and waited for first, then the inner directory goes,
    // then the slice.
    server.Signal(SIGKILL);
    server.Wait();
    rmdir(leaf.c_str());
    rmdir(slice.c_str());
}

TEST_F(ToolTest, StatusOfAStaleOrMissingName) {
    pid_t dead = 0;
    ASSERT_TRUE(LeaveStale("program", "program", &dead));
    const Outcome stale = Tool({"status", "program"});
    // What the name's entry itself tells, its pid and its owner, is still printed, but the command
    // counts as failed, so a script can ask for the exit status alone.
    EXPECT_TRUE(stale.Exited(msgkit::cli::kExitFailed)) << stale;
    EXPECT_EQ(Field(stale.out, "state"), "stale");
    EXPECT_EQ(Field(stale.out, "pid"), std::to_string(dead));
    EXPECT_EQ(Field(stale.out, "user"), OwnUser() + " (uid " + std::to_string(geteuid()) + ")");
    // The dead server's pid may be another process's now: not looked at.
    EXPECT_EQ(Field(stale.out, "executable"), "unknown");
    EXPECT_EQ(Field(stale.out, "connections"), "unknown");
    EXPECT_EQ(stale.err, "msgkit: 'program' is stale (its server, pid " + std::to_string(dead) +
                             ", is gone)\n");

    // Nothing was started under this name, so there is no entry to describe: unlike the stale
    // case, standard output stays empty and the error is all there is.
    const Outcome missing = Tool({"status", "server"});
    EXPECT_TRUE(missing.Exited(msgkit::cli::kExitFailed)) << missing;
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "msgkit: cannot tell the status of 'server': no such name\n");
}

// ---------------------------------------------------------------------------
// wait

TEST_F(ToolTest, WaitReturnsOnceTheNameIsAttached) {
    Child wait = Spawn("msgkit", {"--timeout", "0", "wait", "svc"});
    // The name may be attached only after the tool is really waiting. Attached earlier, it would
    // be found at the first look, and the test would pass without any wake-up having taken place.
    ASSERT_TRUE(WaitFor([&] { return msgkit::test::WaitsForAName(wait.pid()); })) << wait.Wait();
    // The test process is the server this time, which is why the expected pid below is getpid().
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "svc", 0);
    ASSERT_NE(attach, nullptr) << strerror(errno);
    const auto attached = std::chrono::steady_clock::now();
    // The wait is woken by the attach: it ends long before any bound a
    // loaded machine could hit.
    EXPECT_TRUE(WaitFor([&] { return !wait.Running(); }, Millis(5000)));
    // This figure is printed and recorded but not compared with a limit, so a slow machine cannot
    // fail the test by it. It includes the polling of WaitFor, and is thus an upper estimate.
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - attached)
            .count();
    std::cout << "msgkit wait ended " << ms << " ms after the attach\n";
    RecordProperty("wait_ms_after_attach", std::to_string(ms));
    const Outcome end = wait.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.out, "'svc' is served (pid " + std::to_string(getpid()) + ")\n");
    EXPECT_EQ(end.err, "");

    // Served already: at once, also in JSON.
    const Outcome json = Tool({"--json", "wait", "svc"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    EXPECT_TRUE(parsed->Find("served")->boolean);
    EXPECT_EQ(parsed->Find("pid")->number, getpid());
    // The name is kept until here because the JSON run above has to find it served already.
    ipc::name_detach(attach, 0);
}

TEST_F(ToolTest, WaitForANameDirectoryThatIsNotThereYet) {
    // Neither this directory nor "names" below it exists when the wait begins, so the tool has to
    // follow the path as it comes into being.
    const std::string parent = scratch_dir() + "/later";
    msgkit::test::SpawnOptions there{{"MSGKIT_NAME_DIR=" + parent + "/names"}, {}};
    Child wait = Spawn("msgkit", {"--timeout", "0", "wait", "sample"}, there);
    ASSERT_TRUE(WaitFor([&] { return msgkit::test::WaitsForAName(wait.pid()); })) << wait.Wait();
    // Made only after the tool is seen waiting, and only the parent: "names" is left to the
    // processes that use it. The mode gives nobody else access.
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    Child sample = Spawn("sample", {}, there);
    const Outcome end = wait.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.out, "'sample' is served (pid " + std::to_string(sample.pid()) + ")\n");
}

TEST_F(ToolTest, WaitRunsIntoItsTimeout) {
    const Outcome end = Tool({"--timeout", "100", "wait", "nobody"});
    EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << end;
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "msgkit: 'nobody' is not served after 100 ms\n");
    // A stale name is not served either.
    pid_t dead = 0;
    ASSERT_TRUE(LeaveStale("program", "program", &dead));
    // The option stands after the command here and before it above; both places have to work.
    const Outcome stale = Tool({"wait", "program", "--timeout", "100"});
    EXPECT_TRUE(stale.Exited(msgkit::cli::kExitFailed)) << stale;
    EXPECT_EQ(stale.err, "msgkit: 'program' is not served after 100 ms\n");
}

// ---------------------------------------------------------------------------
// send

TEST_F(ToolTest, SendCarriesHexAndTypedDataAndShowsTheReply) {
    // With "-p 7" the number that InOut adds is 7, not the 100 of a sample started without
    // options, so 5 comes back as 12.
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample, {"-p", "7"}));
    // Puts "send" in front, expects success with nothing on standard error, and hands back the
    // output for comparison. The messages are built from a type of two bytes, two more bytes
    // ("0000" or u16:0) and then the 32-bit values.
    auto send = [&](const std::vector<std::string>& args) {
        std::vector<std::string> line = {"send"};
        line.insert(line.end(), args.begin(), args.end());
        const Outcome end = Tool(line);
        EXPECT_TRUE(end.Exited(0)) << end;
        EXPECT_EQ(end.err, "");
        return end.out;
    };

    // In with hex bytes (the same in either byte order), then Out.
    EXPECT_EQ(send({"--reply-size", "0", "sample", "0x301", "0000", "07070707"}),
              "status 0\nreply 0 bytes\n");
    // Four equal bytes read the same in either byte order: 0x07070707 is 7 * 16843009 = 117901063.
    EXPECT_EQ(send({"--reply-size", "4", "sample", "0x302"}),
              "status 0\nreply 4 bytes: 07 07 07 07\nas i32: 117901063\n");
    // In with a typed value.
    send({"--reply-size=0", "sample", "769", "u16:0", "i32:-3"});
    // The type 769 above is 0x301 written in decimal. A negative reply gets a second reading
    // without sign, 4294967296 - 3 = 4294967293; for the positive replies around it a single line
    // is expected.
    EXPECT_EQ(send({"--reply-size", "4", "sample", "0x302"}),
              "status 0\nreply 4 bytes: " + Hex(HostBytes<int32_t>(-3)) +
                  "\nas i32: -3\nas u32: 4294967293\n");
    // InOut adds the server's number.
    EXPECT_EQ(send({"--reply-size", "4", "sample", "0x303", "0000", "i32:5"}),
              "status 0\nreply 4 bytes: " + Hex(HostBytes<int32_t>(12)) + "\nas i32: 12\n");
    // Vectors: length 3, capacity 4, the text; the reply is the length and
    // the text reversed: 7 bytes, of the buffer's 8.
    const std::string vectors =
        send({"--reply-size", "8", "sample", "0x305", "0000", "i32:3", "i32:4", "str:abc"});
    EXPECT_EQ(Lines(vectors).at(1), "reply 7 bytes: " + Hex(HostBytes<int32_t>(3)) + " 63 62 61");
}

TEST_F(ToolTest, SendShowsTheRealReplyLengthAndJson) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    // The default buffer of 64 bytes takes a reply of 4: 4 are shown.
    const Outcome plain = Tool({"send", "sample", "0x303", "0000", "i32:1"});
    ASSERT_TRUE(plain.Exited(0)) << plain;
    EXPECT_EQ(plain.out,
              "status 0\nreply 4 bytes: " + Hex(HostBytes<int32_t>(101)) + "\nas i32: 101\n");
    // A buffer too small for the reply says so.
    const Outcome cut = Tool({"send", "--reply-size", "2", "sample", "0x303", "0000", "i32:1"});
    // A reply that did not fit is still a success; that it was cut is told in the output, not by
    // the exit status.
    ASSERT_TRUE(cut.Exited(0)) << cut;
    const std::vector<uint8_t> whole = HostBytes<int32_t>(101);
    // The first two bytes in memory, not the low half of the number: 65 00 on a little-endian host
    // for 101, but 00 00 on a big-endian one.
    const std::vector<uint8_t> head(whole.begin(), whole.begin() + 2);
    EXPECT_EQ(Lines(cut.out).at(1), "reply 4 bytes (cut to the buffer's 2): " + Hex(head));
    const Outcome cut_json =
        Tool({"--json", "send", "--reply-size", "2", "sample", "0x303", "0000", "i32:1"});
    ASSERT_TRUE(cut_json.Exited(0)) << cut_json;
    const auto cut_parsed = JsonReader::Parse(cut_json.out);
    ASSERT_TRUE(cut_parsed) << cut_json.out;
    // "reply_length" is what the server sent, 4, while "reply" holds just the 2 bytes that fitted.
    // A reader that takes the length from the hex text would get another number, hence the
    // separate "cut".
    EXPECT_EQ(cut_parsed->Find("reply_length")->number, 4);
    EXPECT_EQ(cut_parsed->Find("reply")->text, msgkit::cli::HexCompact(head));
    EXPECT_TRUE(cut_parsed->Find("cut")->boolean);

    const Outcome json =
        Tool({"--json", "send", "--reply-size", "4", "sample", "0x303", "0000", "i32:-200"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    EXPECT_EQ(parsed->Find("name")->text, "sample");
    EXPECT_EQ(parsed->Find("type")->number, 0x303);
    EXPECT_EQ(parsed->Find("status")->number, 0);
    // The sample adds its default 100: -200 becomes -100, here once as raw bytes and below as the
    // decoded number.
    EXPECT_EQ(parsed->Find("reply")->text, msgkit::cli::HexCompact(HostBytes<int32_t>(-100)));
    EXPECT_EQ(parsed->Find("reply_length")->number, 4);
    EXPECT_FALSE(parsed->Find("cut")->boolean);
    EXPECT_EQ(parsed->Find("decoded")->Find("i32")->number, -100);
}

TEST_F(ToolTest, UnsupportedTypeIsStatus89AndItsOwnExitStatus) {
    for (const char* exe : {"server", "program", "sample"}) {
        Child server;
        ASSERT_TRUE(Start(exe, exe, &server));
        const Outcome end = Tool({"send", "--reply-size", "0", exe, "0x3ff"});
        // This status has an exit code of its own, apart from the one for calls that failed: the
        // server did answer. The reply is printed as usual, and the error line comes in addition.
        EXPECT_TRUE(end.Exited(msgkit::cli::kExitStatus)) << end;
        EXPECT_EQ(end.out, "status 89\nreply 0 bytes\n");
        EXPECT_EQ(end.err,
                  std::string("msgkit: '") + exe + "' replied status 89 (type not supported)\n");
        // The server's log writes the type in decimal: 0x3ff = 3 * 256 + 255 = 1023.
        EXPECT_NE(server.Err().find("unsupported command type=1023"), std::string::npos)
            << server.Err();
    }
}

TEST_F(ToolTest, QuietPrintsNothingButErrors) {
    Child server;
    ASSERT_TRUE(Start("server", "server", &server));
    const Outcome list = Tool({"--quiet", "list"});
    EXPECT_TRUE(list.Exited(0)) << list;
    EXPECT_EQ(list.out + list.err, "");
    const Outcome ok = Tool({"send", "-q", "server", "0x100"});
    EXPECT_TRUE(ok.Exited(0)) << ok;
    EXPECT_EQ(ok.out + ok.err, "");
    // Quiet silences results, not failures: the error line and the exit status stay as they are
    // without the option.
    const Outcome refused = Tool({"--quiet", "send", "server", "0x3ff"});
    EXPECT_TRUE(refused.Exited(msgkit::cli::kExitStatus)) << refused;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "msgkit: 'server' replied status 89 (type not supported)\n");
}

// ---------------------------------------------------------------------------
// stop and pulse

TEST_F(ToolTest, StopEndsTheServerWithStatus0AndWaitsForItsName) {
    for (const char* exe : {"server", "program", "sample"}) {
        // Three servers and two ways to stop each make six runs. Every run starts a new server,
        // since the one before it has ended.
        for (bool by_pulse : {false, true}) {
            SCOPED_TRACE(std::string(exe) + (by_pulse ? " by pulse" : " by message"));
            Child server;
            ASSERT_TRUE(Start(exe, exe, &server));
            std::vector<std::string> args = {"stop", exe};
            // The option goes in right behind "stop", so the line reads stop --pulse NAME.
            if (by_pulse) args.insert(args.begin() + 1, "--pulse");
            const Outcome stop = Tool(args);
            EXPECT_TRUE(stop.Exited(0)) << stop;
            EXPECT_EQ(stop.out, std::string("stopped '") + exe + "'\n");
            EXPECT_EQ(stop.err, "");
            // With a limit of 0 ms there is no time left for the name to vanish afterwards: it
            // must be gone by the time the tool has returned. A script can then start a successor
            // under the same name at once.
            EXPECT_TRUE(WaitForNameGone(exe, Millis(0))) << "gone when msgkit returned";
            const Outcome end = server.Wait();
            EXPECT_TRUE(end.Exited(0)) << end;
        }
    }
}

TEST_F(ToolTest, StopInJson) {
    Child program;
    ASSERT_TRUE(Start("program", "program", &program));
    const Outcome stop = Tool({"--json", "stop", "--pulse", "program"});
    ASSERT_TRUE(stop.Exited(0)) << stop;
    const auto parsed = JsonReader::Parse(stop.out);
    ASSERT_TRUE(parsed) << stop.out;
    EXPECT_EQ(parsed->Find("name")->text, "program");
    EXPECT_TRUE(parsed->Find("stopped")->boolean);
    EXPECT_EQ(parsed->Find("by")->text, "pulse");
    EXPECT_TRUE(program.Wait().Exited(0));
}

// A server in a pid namespace of its own (a unit's PrivatePIDs=, a
// container) counts its pid there; status, list and stop tell and wait for
// the process this namespace sees.
TEST_F(ToolTest, StatusAndStopOfAServerInAPidNamespaceOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a pid namespace of its own";
    if (!Run("/bin/sh", {"-c", "command -v unshare"}).Exited(0))
        GTEST_SKIP() << "needs unshare (util-linux)";
    // The argument after the script becomes $0, so the path needs no quoting inside it. exec turns
    // the shell into unshare, which makes outer.pid() the parent of the server; --fork is needed
    // because a new pid namespace takes in children, not the process that asked for it.
    Child outer = Spawn(
        "/bin/sh", {"-c", "exec unshare --pid --fork \"$0\"", msgkit::test::BinPath("sample")});
    ASSERT_TRUE(WaitForName("sample", &outer)) << outer.Wait();
    // The server as this namespace sees it: unshare's one child.
    long server = 0;
    const std::string children = "/proc/" + std::to_string(outer.pid()) + "/task/" +
                                 std::to_string(outer.pid()) + "/children";
    // The file is opened anew at each try, and reading a number from it fails as long as it lists
    // no child.
    ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(std::ifstream(children) >> server); }));

    const Outcome json = Tool({"--json", "status", "sample"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    // In its own namespace the server is process 1. The number expected here is the one this
    // namespace uses, which is also the one that a signal or a look into /proc would need.
    EXPECT_EQ(parsed->Find("pid")->number, server);
    EXPECT_EQ(parsed->Find("executable")->text, msgkit::test::BinPath("sample"));
    EXPECT_EQ(parsed->Find("connections")->number, 0);
    const Outcome list = Tool({"--json", "list"});
    // This compares raw text, so it also fixes the order of the keys and that no spaces stand
    // between them.
    EXPECT_NE(
        list.out.find("{\"name\":\"sample\",\"pid\":" + std::to_string(server) + ",\"live\":true"),
        std::string::npos)
        << list.out;

    const Outcome stop = Tool({"stop", "sample"});
    EXPECT_TRUE(stop.Exited(0)) << stop;
    EXPECT_EQ(stop.err, "");
    // unshare --fork ends with the exit status of its child, so a 0 here says that the server
    // itself ended with 0.
    EXPECT_TRUE(outer.Wait().Exited(0));
}

TEST_F(ToolTest, PulseReachesTheServer) {
    Child sample, server;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    ASSERT_TRUE(Start("server", "server", &server));

    // The sample server stores a client pulse's value, as In does.
    const Outcome pulse = Tool({"pulse", "sample", "17", "-42"});
    EXPECT_TRUE(pulse.Exited(0)) << pulse;
    EXPECT_EQ(pulse.out, "sent pulse code=17 value=-42 to 'sample'\n");
    // A pulse brings no reply, so its arrival is checked by asking the sample for the value it has
    // stored.
    const Outcome out = Tool({"send", "--reply-size", "4", "sample", "0x302"});
    EXPECT_NE(out.out.find("as i32: -42\n"), std::string::npos) << out;

    const Outcome json = Tool({"--json", "pulse", "server", "5", "0x10"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    EXPECT_EQ(parsed->Find("code")->number, 5);
    EXPECT_EQ(parsed->Find("value")->number, 16);
    // The server does not take code 5 and says so in its log. The log is polled, because the tool
    // returns once the pulse is sent and does not wait for it to be handled.
    EXPECT_TRUE(WaitFor([&] {
        return server.Err().find("unsupported pulse code=5\n") != std::string::npos;
    })) << server.Err();

    // Code 0 is the stop pulse.
    EXPECT_TRUE(Tool({"pulse", "server", "0", "0"}).Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
}

// ---------------------------------------------------------------------------
// watch

// What watch says on start: it takes the server's one registration.
const char kWatchWarning[] =
    "msgkit: warning: 'sample' now delivers its events here only; the client that registered "
    "before gets none until it registers again\n";

TEST_F(ToolTest, WatchPrintsTheSampleTimersDeliveries) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    const Outcome plain = Tool({"watch", "--count", "2", "sample"});
    ASSERT_TRUE(plain.Exited(0)) << plain;
    EXPECT_EQ(plain.err, kWatchWarning);
    const std::vector<std::string> lines = Lines(plain.out);
    ASSERT_EQ(lines.size(), 2u) << plain.out;
    int first = 0, second = 0, code = 0;
    ASSERT_EQ(sscanf(lines[0].c_str(), "code=%d value=%d", &code, &first), 2) << lines[0];
    ASSERT_EQ(sscanf(lines[1].c_str(), "code=%d value=%d", &code, &second), 2) << lines[1];
    // Neighbouring values show that no tick was lost or delivered twice between the two lines. The
    // first value itself is left open, since the timer has been running since the sample started.
    EXPECT_EQ(second, first + 1) << "one delivery per tick, with the tick count";

    const Outcome json = Tool({"--json", "watch", "--count", "2", "sample"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const std::vector<std::string> objects = Lines(json.out);
    ASSERT_EQ(objects.size(), 2u) << json.out;
    // A later watch registers anew with the same running sample, so the code is the same and the
    // count has moved on past the last value seen above.
    for (const std::string& line : objects) {
        const auto parsed = JsonReader::Parse(line);
        ASSERT_TRUE(parsed) << line;
        EXPECT_EQ(parsed->Find("code")->number, code);
        EXPECT_GT(parsed->Find("value")->number, second);
    }

    const Outcome quiet = Tool({"--quiet", "watch", "--count", "1", "sample"});
    ASSERT_TRUE(quiet.Exited(0)) << quiet;
    // The warning about the registration counts as information, not as an error, so quiet drops it
    // along with the events.
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(ToolTest, WatchEndsCleanlyWhenInterrupted) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    for (int sig : {SIGINT, SIGTERM}) {
        Child watch = Spawn("msgkit", {"watch", "sample"});
        // A printed event shows that the tool is registered and in its loop. A signal sent earlier
        // could hit it while it is still starting, which is not what this test is about.
        ASSERT_TRUE(WaitFor([&] { return watch.Out().find("code=") != std::string::npos; }))
            << watch.Wait();
        watch.Signal(sig);
        const Outcome end = watch.Wait();
        EXPECT_TRUE(end.Exited(0)) << strsignal(sig) << ": " << end;
        EXPECT_EQ(end.err, kWatchWarning);
    }
}

TEST_F(ToolTest, WatchNoticesTheServerGoingAway) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    Child watch = Spawn("msgkit", {"watch", "sample"});
    ASSERT_TRUE(WaitFor([&] { return watch.Out().find("code=") != std::string::npos; }))
        << watch.Wait();
    // Killed this way, the server cannot tell its client anything, so the tool has to notice the
    // end by itself. Unlike an interrupt by the user, this counts as a failure.
    sample.Signal(SIGKILL);
    const Outcome end = watch.Wait();
    EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << end;
    EXPECT_EQ(end.err, std::string(kWatchWarning) + "msgkit: 'sample' went away\n");
}

// ---------------------------------------------------------------------------
// ping

struct Figures {
    // Round-trip times in microseconds, filled from the text line or from the JSON members alike.
    double min = 0, median = 0, p99 = 0, max = 0;
};

// Checks what holds on any machine: a round trip takes some time, and the figures do not fall from
// the smallest to the largest. There is no upper limit, because a loaded machine may take long.
void ExpectOrdered(const Figures& f) {
    EXPECT_GT(f.min, 0);
    EXPECT_LE(f.min, f.median);
    EXPECT_LE(f.median, f.p99);
    EXPECT_LE(f.p99, f.max);
}

TEST_F(ToolTest, PingPrintsTheRoundTripFigures) {
    Child program;
    ASSERT_TRUE(Start("program", "program", &program));
    const Outcome plain = Tool({"ping", "-n", "50", "program"});
    ASSERT_TRUE(plain.Exited(0)) << plain;
    const std::vector<std::string> lines = Lines(plain.out);
    ASSERT_EQ(lines.size(), 2u) << plain.out;
    EXPECT_EQ(lines[0], "50 round trips to 'program', type 0x100");
    std::smatch m;
    const std::regex figures(
        "min ([0-9.]+) us, median ([0-9.]+) us, p99 ([0-9.]+) us, max ([0-9.]+) us");
    // regex_match takes the whole line or nothing, so another figure or unit added to it needs a
    // change here.
    ASSERT_TRUE(std::regex_match(lines[1], m, figures)) << lines[1];
    ExpectOrdered({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])});
}

TEST_F(ToolTest, PingInJson) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    // A service type works as well as the connect message.
    for (const char* type : {"0x100", "0x302"}) {
        const Outcome json = Tool({"--json", "ping", "-n", "50", "--type", type, "sample"});
        ASSERT_TRUE(json.Exited(0)) << json;
        const auto parsed = JsonReader::Parse(json.out);
        ASSERT_TRUE(parsed) << json.out;
        EXPECT_EQ(parsed->Find("name")->text, "sample");
        // stoi with base 16 accepts the 0x in front, so the same text serves as the argument and
        // as the expected number: "0x302" is 770.
        EXPECT_EQ(parsed->Find("type")->number, std::stoi(type, nullptr, 16));
        EXPECT_EQ(parsed->Find("count")->number, 50);
        ExpectOrdered({parsed->Find("min_us")->number, parsed->Find("median_us")->number,
                       parsed->Find("p99_us")->number, parsed->Find("max_us")->number});
    }
}

TEST_F(ToolTest, PingStopsAtAStatusOtherThan0) {
    Child server;
    ASSERT_TRUE(Start("server", "server", &server));
    const Outcome end = Tool({"ping", "--type", "0x3ff", "server"});
    EXPECT_TRUE(end.Exited(msgkit::cli::kExitStatus)) << end;
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "msgkit: 'server' replied status 89 (type not supported) to type 0x3ff\n");
    // The server writes a line for each message it refuses, so a single line shows that a single
    // request was sent.
    EXPECT_EQ(Lines(server.Err()).size(), 1u) << "the first refusal ends the run";
}

TEST_F(ToolTest, LongPingShowsProgressUnlessQuiet) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    // Delayed is answered at the timer's ticks, a second apart: the run
    // outlasts the first second once the second answer is in.
    const Outcome shown = Tool({"ping", "-n", "2", "--type", "0x304", "sample"});
    ASSERT_TRUE(shown.Exited(0)) << shown;
    // Progress goes to standard error, which leaves the figures on standard output fit for reading
    // by a script.
    EXPECT_NE(shown.err.find("msgkit: ping 'sample': "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" of 2 round trips\n"), std::string::npos) << shown.err;
    EXPECT_EQ(Lines(shown.out).at(0), "2 round trips to 'sample', type 0x304");

    const Outcome quiet = Tool({"--quiet", "ping", "-n", "2", "--type", "0x304", "sample"});
    ASSERT_TRUE(quiet.Exited(0)) << quiet;
    EXPECT_EQ(quiet.out + quiet.err, "");
}

// ---------------------------------------------------------------------------
// Failures

const std::vector<std::vector<std::string>> kEveryCommandOn = {
    {"send", "%", "0x100"},   {"stop", "%"},  {"stop", "--pulse", "%"},
    {"pulse", "%", "1", "1"}, {"watch", "%"}, {"ping", "%"},
};

// Takes the arguments by value, so the shared table keeps its "%" for the next name. An argument
// is replaced only if it is "%" as a whole: {"ping", "%"} with "hang" gives {"ping", "hang"}.
std::vector<std::string> On(std::vector<std::string> args, const std::string& name) {
    for (std::string& a : args)
        if (a == "%") a = name;
    return args;
}

// Each of these commands has to open the name before it does its own work, so one and the same
// error text is expected from all of them.
TEST_F(ToolTest, NoSuchName) {
    for (const auto& args : kEveryCommandOn) {
        const Outcome end = Tool(On(args, "program"));
        EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << args[0] << ": " << end;
        EXPECT_EQ(end.out, "");
        EXPECT_EQ(end.err, "msgkit: cannot open 'program': no such name\n");
    }
}

TEST_F(ToolTest, UnusableNameDirectoryIsNamedWithItsReason) {
    const std::string open_dir = scratch_dir() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // chmod follows because mkdir's mode passes through the umask: with 022, asking for 0777 would
    // give 0755. The test needs the directory open to everybody, and the error has to quote that
    // mode.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    msgkit::test::SpawnOptions there{{"MSGKIT_NAME_DIR=" + open_dir}, {}};
    const struct {
        std::vector<std::string> args;
        std::string what;
    } cases[] = {
        {{"list"}, "cannot list the names"},
        {{"--json", "list"}, "cannot list the names"},
        {{"send", "server", "0x100"}, "cannot open 'server'"},
        {{"watch", "sample"}, "cannot open 'sample'"},
    };
    for (const auto& c : cases) {
        const Outcome end = Run("msgkit", c.args, there);
        EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << c.args[0] << ": " << end;
        EXPECT_EQ(end.out, "");
        // The start of the line must match, up to the directory and the space after it; the
        // wording of the reason that follows is open but for the mode and the advice.
        EXPECT_EQ(end.err.rfind("msgkit: " + c.what + ": " + open_dir + " ", 0), 0u) << end.err;
        EXPECT_NE(end.err.find("0777"), std::string::npos) << end.err;
        EXPECT_NE(end.err.find("; set MSGKIT_NAME_DIR to a private directory\n"), std::string::npos)
            << end.err;
        // One newline means one message: the failure is not reported a second time by a step
        // further up.
        EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 1) << end.err;
    }
}

TEST_F(ToolTest, StaleName) {
    pid_t dead = 0;
    ASSERT_TRUE(LeaveStale("program", "program", &dead));
    // One stale name serves all the commands. A command that cleared it away would make the next
    // one report "no such name" instead.
    for (const auto& args : kEveryCommandOn) {
        const Outcome end = Tool(On(args, "program"));
        EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << args[0] << ": " << end;
        EXPECT_EQ(end.err, "msgkit: cannot open 'program': stale name (its server, pid " +
                               std::to_string(dead) + ", is gone)\n");
    }
}

TEST_F(ToolTest, ServerThatNeverRepliesRunsIntoTheTimeout) {
    Child hang;
    // The executable and the name it attaches differ here. Opening the name succeeds, so the
    // errors below speak of the step after it: the send, the first round trip, or the wait for the
    // name to go.
    ASSERT_TRUE(Start("tool-hang-server", "hang", &hang));
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"send", "hang", "0x300"}, "msgkit: send to 'hang' failed: no reply within 300 ms\n"},
        {{"ping", "--type", "0x300", "hang"},
         "msgkit: round trip 1 to 'hang' failed: no reply within 300 ms\n"},
        // It answers the stop message, and ignores the stop pulse, but stays.
        {{"stop", "hang"}, "msgkit: 'hang' is still attached after 300 ms\n"},
        {{"stop", "--pulse", "hang"}, "msgkit: 'hang' is still attached after 300 ms\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--timeout", "300"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome end = Tool(args);
        EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << end;
        EXPECT_EQ(end.out, "");
        EXPECT_EQ(end.err, c.error);
    }
    // Still running after two stops, the server shows that "still attached" was the truth and not
    // a name left over by a dead process.
    EXPECT_TRUE(hang.Running());
}

TEST_F(ToolTest, FrozenServerRunsIntoTheTimeoutOfTheOpen) {
    Child program;
    ASSERT_TRUE(Start("program", "program", &program));
    // A stopped process still exists and keeps its name, so the name is not stale, but nothing in
    // it can answer. That makes the open itself run out of time, before any command gets to its
    // own message.
    program.Signal(SIGSTOP);
    for (const auto& args : kEveryCommandOn) {
        std::vector<std::string> line = {"--timeout", "200"};
        const std::vector<std::string> rest = On(args, "program");
        line.insert(line.end(), rest.begin(), rest.end());
        const Outcome end = Tool(line);
        EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << args[0] << ": " << end;
        EXPECT_EQ(end.err, "msgkit: cannot open 'program': no answer within 200 ms\n");
    }
    // A stopped process acts on no signal it could catch until it is continued, so it is set
    // running again before the test ends.
    program.Signal(SIGCONT);
}

TEST_F(ToolTest, ServerThatDiesMidCall) {
    Child hang;
    ASSERT_TRUE(Start("tool-hang-server", "hang", &hang));
    // No time limit of its own: the server's end alone releases the send.
    Child send = Spawn("msgkit", {"--timeout", "0", "send", "hang", "0x300"});
    // The kill must fall while the send waits for its reply. The server's line proves that the
    // message has arrived; killed earlier, it could make the open fail instead, with another error
    // text.
    ASSERT_TRUE(WaitFor([&] { return hang.Out() == "received 0x300\n"; })) << hang.Out();
    hang.Signal(SIGKILL);
    const Outcome end = send.Wait();
    EXPECT_TRUE(end.Exited(msgkit::cli::kExitFailed)) << end;
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "msgkit: send to 'hang' failed: the server went away\n");
}

}  // namespace
}  // namespace tool
