// `msgkit describe` and `msgkit call` against the real servers, and the
// natural alignment of `msgkit send`, each test in its own name directory.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.h"
#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::Outcome;
using tool::JsonReader;

// Runs the real msgkit tool against real server processes and checks exit status, standard output
// and standard error. Start launches a server and returns once its name is attached; only then can
// Tool, which runs the tool to its end, be expected to find it. The tests cover describing
// services in text and JSON, calling messages by field name, refusals, descriptions replaced on
// disk, and names whose owner has died. Servers keep state between calls, so the order of cases
// within a test can matter.
class InterfaceToolTest : public msgkit::test::ProcessTest {
protected:
    Outcome Tool(const std::vector<std::string>& args) { return Run("msgkit", args); }

    ::testing::AssertionResult Start(const std::string& exe, const std::string& name, Child* child,
                                     const std::vector<std::string>& args = {}) {
        *child = Spawn(exe, args);
        // Waiting for the name, not just for the process, keeps the first tool call from racing
        // with the server's attach.
        if (!child->started() || !WaitForName(name, child))
            return ::testing::AssertionFailure() << exe << " did not attach '" << name << "'";
        return ::testing::AssertionSuccess();
    }
};

// A plain substring search, so an empty part is found in any text: a case that gives "" for an
// output leaves that output unchecked.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(InterfaceToolTest, DescribeShowsEveryMessageOfEachService) {
    const struct {
        const char* exe;
        const char* name;
        std::vector<std::string> lines;  // in the text form
    } cases[] = {
        {"server",
         "server",
         {"interface server", "message 0x100 Connect", "message 0x116 Close",
          "message 0x200 Complete", "message 0x201 EventForDelivering",
          "    @4 i32 event.sigev_notify", "    @16 i16 event.sigev_code", "pulse 0 Complete",
          "status 89 NotSupported"}},
        {"procedural-server", "server", {"interface server", "message 0x201 EventForDelivering"}},
        {"program",
         "program",
         {"interface program", "extends server", "message 0x300 Func", "interface server"}},
        {"procedural-program",
         "program",
         {"interface program", "message 0x300 Func", "message 0x200 Complete"}},
        {"sample",
         "sample",
         {"interface sample", "message 0x300 Cmd", "message 0x301 In", "message 0x302 Out",
          "message 0x303 InOut", "message 0x304 Delayed", "message 0x305 Vectors",
          "    @4 i32 value", "    @12 char data[length]", "    @4 char data[size] max capacity",
          "pulse 16 Self", "pulse 17 Pulse", "pulse 18 Timer", "event Tick", "interface server"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        Child server;
        ASSERT_TRUE(Start(c.exe, c.name, &server));
        const Outcome text = Tool({"describe", c.name});
        ASSERT_TRUE(text.Exited(0)) << text;
        // A line must match from its start, either after a newline or at the very beginning of the
        // output, where rfind with position 0 looks. Its end stays open, so documentation after a
        // name does not matter.
        for (const std::string& line : c.lines)
            EXPECT_TRUE(Has(text.out, "\n" + line) || text.out.rfind(line, 0) == 0) << line << "\n"
                                                                                    << text.out;
        const Outcome json = Tool({"--json", "describe", c.name});
        ASSERT_TRUE(json.Exited(0)) << json;
        const auto parsed = JsonReader::Parse(json.out);
        ASSERT_TRUE(parsed) << json.out;
        ASSERT_NE(parsed->Find("interfaces"), nullptr);
        // The service's own interface comes first, before the ones it extends, such as server
        // after program.
        EXPECT_EQ(parsed->Find("interfaces")->items.at(0).Find("name")->text, c.name);
        // Stopping and then waiting frees the name before the next case; both server and
        // procedural-server attach "server".
        EXPECT_TRUE(Tool({"stop", c.name}).Exited(0));
        EXPECT_TRUE(server.Wait().exited);
    }
}

TEST_F(InterfaceToolTest, CallEncodesByFieldNameAndDecodesTheReply) {
    Child sample;
    // The option shows in the replies below: 5 comes back as 12 and -7 as 0, each 7 higher.
    ASSERT_TRUE(Start("sample", "sample", &sample, {"-p", "7"}));
    // Order matters: Out returns the 41 that the In before it stored. Vectors sends the text back
    // reversed, and its size stays 5 even when a capacity of 2 cuts the data to "ol". The bytes 0c
    // 00 00 00 are 12 in little-endian order.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"call", "sample", "InOut", "value=5"}, "value: 12\n"},
        {{"call", "sample", "0x303", "value=-7"}, "value: 0\n"},
        {{"call", "sample", "In", "value=41"}, ""},
        {{"call", "sample", "Out"}, "value: 41\n"},
        {{"call", "sample", "Vectors", "data=hello", "capacity=16"}, "size: 5\ndata: olleh\n"},
        {{"call", "sample", "Vectors", "data=hello", "capacity=2"}, "size: 5\ndata: ol\n"},
        {{"call", "sample", "Vectors"}, "size: 0\ndata: \n"},
        // The alignment of send's typed items: 5 lands at offset 4.
        {{"send", "--reply-size", "4", "sample", "0x303", "i32:5"},
         "status 0\nreply 4 bytes: 0c 00 00 00\nas i32: 12\n"},
    };
    for (const auto& c : cases) {
        const Outcome end = Tool(c.args);
        EXPECT_TRUE(end.Exited(0)) << end;
        EXPECT_EQ(end.out, c.out) << c.args[2];
    }
    const Outcome json = Tool({"--json", "call", "sample", "Vectors", "data=abc", "capacity=8"});
    ASSERT_TRUE(json.Exited(0)) << json;
    const auto parsed = JsonReader::Parse(json.out);
    ASSERT_TRUE(parsed) << json.out;
    EXPECT_EQ(parsed->Find("message")->text, "Vectors");
    EXPECT_EQ(parsed->Find("status")->number, 0);
    // In JSON an integer field is a number and char data is a string, so they are read through
    // different members.
    EXPECT_EQ(parsed->Find("reply")->Find("size")->number, 3);
    EXPECT_EQ(parsed->Find("reply")->Find("data")->text, "cba");
}

TEST_F(InterfaceToolTest, CallRefusesWhatTheDescriptionDoesNotHave) {
    Child sample;
    ASSERT_TRUE(Start("sample", "sample", &sample));
    // Status 2 is for a call the tool refuses from the description or the arguments; status 1 is
    // for a missing name or a server that reports failure. A length of -1 is a valid i32, so it is
    // encoded and sent, and the server is the one to answer with an error.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"call", "sample", "InOut", "valu=5"},
         2,
         "no field 'valu' in the request of InOut (its fields: value)"},
        {{"call", "sample", "InOut", "value=2147483648"},
         2,
         "i32 takes a number from -2147483648 to 2147483647"},
        {{"call", "sample", "Frob"},
         2,
         "'sample' has no message 'Frob' (its messages: Cmd, In, Out, InOut"},
        {{"call", "sample", "InOut", "value"}, 2, "bad argument 'value': FIELD=VALUE is needed"},
        {{"call", "sample", "Vectors", "length=-1"},
         1,
         "Vectors to 'sample' failed: Invalid argument (a negative length"},
        {{"call", "nobody", "InOut"}, 1, "cannot call 'nobody': no such name"},
        {{"describe", "nobody"}, 1, "cannot describe 'nobody': no such name"},
    };
    for (const auto& c : cases) {
        const Outcome end = Tool(c.args);
        EXPECT_TRUE(end.Exited(c.status)) << end;
        EXPECT_TRUE(Has(end.err, c.err)) << end;
        // Nothing goes to standard output on failure, so a script reading it cannot take an error
        // for a reply.
        EXPECT_EQ(end.out, "");
    }
}

// A description that someone put beside a live name in its place: the
// tool never lets it drive the terminal, nor allocate without bound.
TEST_F(InterfaceToolTest, AHostileDescriptionIsShownEscapedOrRefused) {
    Child server;
    ASSERT_TRUE(Start("server", "server", &server));
    std::string giant = "interface server\nmessage 0x300 Big\n  request\n";
    for (int i = 0; i < 48000; ++i) giant += "    u64 a" + std::to_string(i) + "[65536]\n";
    giant.resize(giant.rfind('\n', (1 << 20) - 1) + 1);  // within the size a description may have
    // The binary case gives its length, 10, to keep the NULs, and splits the literal so that \x7f
    // does not take the E as another hex digit. The NUL is the byte reported; the control bytes
    // before it are not.
    const struct {
        std::string text;
        std::vector<std::string> args;
        int status;
        std::string out, err;  // parts of them
    } cases[] = {
        {"interface server -- \x1b]0;owned\x07\x1b[2J\rX\n",
         {"describe", "server"},
         0,
         "interface server -- \\x1b]0;owned\\x07\\x1b[2J\\x0dX\n",
         ""},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         {"describe", "server"},
         1,
         "",
         "msgkit: cannot describe 'server': its interface description does not parse: line 1: byte "
         "0x00: "
         "the description is binary, not text"},
        {giant, {"call", "server", "Big"}, 1, "", "line 4100: more than 4096 fields in a layout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at(0) + " " + c.text.substr(0, 40));
        // Overwrites the file beside the live name while the server keeps running. The temporary
        // stream closes at the end of the statement, so the tool sees the complete text.
        std::ofstream(name_dir() + "/.server.interface", std::ios::binary | std::ios::trunc)
            << c.text;
        const Outcome got = Tool(c.args);
        EXPECT_TRUE(got.Exited(c.status)) << got;
        EXPECT_TRUE(Has(got.out, c.out)) << got;
        EXPECT_TRUE(Has(got.err, c.err)) << got;
        for (const char ch : got.out + got.err)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t')
                << int(ch);
    }
    // The server still stops normally, so replacing the file has not disturbed the process that
    // owns the name.
    EXPECT_TRUE(Tool({"stop", "server"}).Exited(0));
    EXPECT_TRUE(server.Wait().exited);
}

// A server that died leaves its description behind, but nobody reads it.
TEST_F(InterfaceToolTest, AStaleNameHasNoDescription) {
    Child stale;
    ASSERT_TRUE(Start("sample", "sample", &stale));
    // SIGKILL cannot be caught, so the server has no chance to detach and its name stays behind.
    stale.Signal(SIGKILL);
    // The process must be gone before the tool looks, or the name could still count as live.
    stale.Wait();
    // Both commands need the description, so both must notice the dead owner and fail with status
    // 1 instead of using the file left there.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"describe", "sample"}, {"call", "sample", "Cmd"}}) {
        const Outcome gone = Tool(args);
        EXPECT_TRUE(gone.Exited(1)) << gone;
        EXPECT_TRUE(Has(gone.err, "stale name")) << gone;
    }
}

}  // namespace
