// msgkit monitor and msgkit capture against the real sample server and
// sample-client, each test in its own name directory: the lines show the
// client's exchanges with their types, sizes and statuses; tshark reads a
// capture and counts exactly the records written; and only a server's
// administrators may monitor it.  The sample publishes its description:
// the records show its names and fields.
#include <signal.h>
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

#include "json.h"
#include "process.h"

namespace tool {
namespace {

using msgkit::test::Child;
using msgkit::test::Millis;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One record as the JSON line shows it.
struct Seen {
    std::string kind;
    long pid = 0;
    long scoid = 0;
    long type = -1;
    long length = -1;
    long capacity = -1;
    long status = -1;
    long code = 0;
    long value = 0;
    std::string data;
    std::string name;    // type_name, or a pulse's code_name
    std::string fields;  // "k=v k=v" from the "fields" object, "(none)" without it
    std::string cut;     // "k k" from the "cut" list
};

// A field's value as the test compares it: numbers whole, text as is.
std::string Shown(const Json& v) {
    if (v.kind == Json::kNumber) return std::to_string(static_cast<long>(v.number));
    if (v.kind == Json::kNull) return "null";
    return v.text;
}

std::vector<Seen> Records(const std::string& out) {
    std::vector<Seen> records;
    for (const std::string& line : Lines(out)) {
        const auto json = JsonReader::Parse(line);
        EXPECT_TRUE(json.has_value()) << line;
        if (!json) continue;
        Seen s;
        const auto num = [&](const char* key, long* v) {
            if (const Json* f = json->Find(key)) *v = static_cast<long>(f->number);
        };
        if (const Json* k = json->Find("kind")) s.kind = k->text;
        if (const Json* d = json->Find("data")) s.data = d->text;
        if (const Json* n = json->Find("type_name")) s.name = n->text;
        if (const Json* n = json->Find("code_name")) s.name = n->text;
        s.fields = "(none)";
        if (const Json* f = json->Find("fields")) {
            s.fields.clear();
            for (const auto& [key, v] : f->fields)
                s.fields += (s.fields.empty() ? "" : " ") + key + "=" + Shown(v);
        }
        if (const Json* c = json->Find("cut"))
            for (const Json& k : c->items) s.cut += (s.cut.empty() ? "" : " ") + k.text;
        num("pid", &s.pid);
        num("scoid", &s.scoid);
        num("type", &s.type);
        num("length", &s.length);
        num("capacity", &s.capacity);
        num("status", &s.status);
        num("code", &s.code);
        num("value", &s.value);
        records.push_back(s);
    }
    return records;
}

// Whether the JSON lines show the disconnect pulse of the connection of
// process `pid`.  Whole lines only: the monitor may be mid-line.
bool Disconnected(const std::string& out, long pid) {
    long scoid = -1;
    for (const std::string& line : Lines(out.substr(0, out.rfind('\n') + 1))) {
        const auto json = JsonReader::Parse(line);
        if (!json) continue;
        const Json* p = json->Find("pid");
        const Json* sc = json->Find("scoid");
        const Json* code = json->Find("code");
        if (p == nullptr || sc == nullptr) continue;
        if (static_cast<long>(p->number) == pid) scoid = static_cast<long>(sc->number);
        if (code != nullptr && code->number == -33 && static_cast<long>(sc->number) == scoid)
            return true;
    }
    return false;
}

class MonitorTool : public msgkit::test::ProcessTest {
protected:
    ::testing::AssertionResult StartSample(Child* sample, const SpawnOptions& options = {},
                                           bool system = false) {
        *sample = Spawn("sample", {}, options);
        if (!(system ? WaitForSystemName("sample", sample) : WaitForName("sample", sample)))
            return ::testing::AssertionFailure() << "sample did not attach: " << sample->Wait();
        return ::testing::AssertionSuccess();
    }

    // Pings the server until `monitor` shows a record: from then on it
    // sees everything.
    bool Attached(Child* monitor, const std::vector<std::string>& scope = {}) {
        return WaitFor([&] {
            if (!monitor->Out().empty()) return true;
            std::vector<std::string> args = scope;
            for (const char* a : {"ping", "-n", "1", "sample"}) args.emplace_back(a);
            Run("msgkit", args);
            return !monitor->Out().empty() || !monitor->Running();
        });
    }
};

// Filters: --no-connects hides every connect and close (the tool's own
// among them) with their replies and disconnect pulses; --type shows only
// the types asked for, with their replies.
TEST_F(MonitorTool, FiltersHideTheConnectsAndClosesOrShowOnlyTheTypesAsked) {
    Child sample;
    ASSERT_TRUE(StartSample(&sample));
    const struct {
        std::vector<std::string> filter;
        std::vector<long> types;  // the types shown, of messages and replies
    } cases[] = {
        {{"--no-connects"}, {0x300, 0x303}},
        {{"--type", "0x303"}, {0x303}},
        {{"--type", "0x300", "--type", "0x303"}, {0x300, 0x303}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.filter.at(1 % test.filter.size()));
        std::vector<std::string> args = {"--json", "monitor"};
        args.insert(args.end(), test.filter.begin(), test.filter.end());
        args.emplace_back("sample");
        Child monitor = Spawn("msgkit", args);
        // Calls until the monitor shows one: from then on it sees all.
        ASSERT_TRUE(WaitFor([&] {
            Run("msgkit", {"call", "sample", "InOut", "value=1"});
            return !monitor.Out().empty() || !monitor.Running();
        })) << monitor.Wait();
        ASSERT_TRUE(Run("msgkit", {"send", "sample", "0x300"}).Exited(0));
        ASSERT_TRUE(Run("msgkit", {"call", "sample", "InOut", "value=5"}).Exited(0));
        ASSERT_TRUE(WaitFor([&] {
            return monitor.Out().find("\"value\":105") != std::string::npos;
        })) << monitor.Out();
        monitor.Signal(SIGINT);
        const Outcome watched = monitor.Wait();
        ASSERT_TRUE(watched.Exited(0)) << watched;
        std::vector<long> shown;
        for (const Seen& r : Records(watched.out)) {
            // The sample's own timer pulses pass --no-connects; no
            // disconnect does, and --type passes no pulse.
            if (r.kind == "pulse") {
                EXPECT_EQ(test.filter[0], "--no-connects") << r.code;
                EXPECT_NE(r.code, -33);
                continue;
            }
            EXPECT_TRUE(r.kind == "message" || r.kind == "reply") << r.kind;
            if (std::find(shown.begin(), shown.end(), r.type) == shown.end())
                shown.push_back(r.type);
        }
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, test.types) << watched.out;
    }
}

TEST_F(MonitorTool, ShowsTheExchangesOfASampleClientRunWithTheirTypesSizesStatusesNamesAndFields) {
    Child sample;
    ASSERT_TRUE(StartSample(&sample));
    Child monitor = Spawn("msgkit", {"--json", "monitor", "--snaplen", "16", "sample"});
    ASSERT_TRUE(Attached(&monitor)) << monitor.Wait();
    Child client = Spawn("sample-client", {"cmd", "in", "42", "out", "inout", "5", "vectors",
                                           "hello", "3", "pulse", "7"});
    const pid_t pid = client.pid();
    const Outcome ran = client.Wait();
    ASSERT_TRUE(ran.Exited(0)) << ran;
    // The client's last word is its close message, then the platform's
    // disconnect pulse on its connection: once that is shown, the run is
    // all there (the pings' own disconnects do not count).
    ASSERT_TRUE(WaitFor([&] { return Disconnected(monitor.Out(), pid); })) << monitor.Out();
    monitor.Signal(SIGINT);
    const Outcome watched = monitor.Wait();
    ASSERT_TRUE(watched.Exited(0)) << watched;

    std::vector<Seen> mine;
    for (const Seen& s : Records(watched.out))
        if (s.pid == pid) mine.push_back(s);
    // type, length, capacity of each message; status and length of its reply.
    // By the sample's description: the name, the request's and the reply's
    // fields (the snaplen of 16 cuts "hello" to "hell"; the reply's data
    // goes with MsgWrite, beyond the record).
    struct Exchange {
        long type, length, capacity, status, reply;
        const char* reply_data;
        const char *name, *request, *cut, *answer;
    };
    const Exchange expected[] = {
        // name_open's connect message
        {0x100, 8, 0, 0, 0, "", "Connect", "subtype=0 ioflag=0", "", ""},
        {0x300, 2, 0, 0, 0, "", "Cmd", "", "", ""},                         // cmd
        {0x301, 8, 0, 0, 0, "", "In", "value=42", "", ""},                  // in 42
        {0x302, 2, 4, 0, 4, "2a000000", "Out", "", "", "value=42"},         // out: 42
        {0x303, 8, 4, 0, 4, nullptr, "InOut", "value=5", "", "value=105"},  // inout 5, the step 100
        // vectors: its header and "hello"; the reply's size
        {0x305, 12 + 5, 4 + 3, 0, 4, "05000000", "Vectors", "length=5 capacity=3 data=hell", "data",
         "size=5"},
    };
    size_t at = 0;
    for (const Exchange& e : expected) {
        ASSERT_LT(at + 1, mine.size()) << watched.out;
        const Seen& m = mine[at++];
        const Seen& r = mine[at++];
        EXPECT_EQ(m.kind, "message") << e.type;
        EXPECT_EQ(m.type, e.type);
        EXPECT_EQ(m.length, e.length) << e.type;
        EXPECT_EQ(m.capacity, e.capacity) << e.type;
        EXPECT_EQ(r.kind, "reply") << e.type;
        EXPECT_EQ(r.type, e.type);
        EXPECT_EQ(r.status, e.status) << e.type;
        EXPECT_EQ(r.length, e.reply) << e.type;
        if (e.reply_data != nullptr) {
            EXPECT_EQ(r.data, e.reply_data) << e.type;
        }
        EXPECT_EQ(m.name, e.name);
        EXPECT_EQ(r.name, e.name);
        EXPECT_EQ(m.fields, e.request) << e.name;
        EXPECT_EQ(m.cut, e.cut) << e.name;
        EXPECT_EQ(r.fields, e.answer) << e.name;
        EXPECT_EQ(r.cut, "") << e.name;
    }
    // The message's payload as it was sent, cut at the snaplen: in 42.
    EXPECT_EQ(mine[4].data.substr(0, 4), "0103");
    EXPECT_EQ(mine[4].data.substr(8), "2a000000");
    ASSERT_LT(at + 2, mine.size()) << watched.out;
    EXPECT_EQ(mine[at].kind, "pulse");
    EXPECT_EQ(mine[at].code, 17);
    EXPECT_EQ(mine[at].value, 7);
    EXPECT_EQ(mine[at].name, "Pulse");
    EXPECT_EQ(mine[at + 1].kind, "message");
    EXPECT_EQ(mine[at + 1].type, 0x116);  // name_close's close message

    // A type the server does not take: its status shows, by number only.
    // And as lines: an InOut with its value each way.
    Child again = Spawn("msgkit", {"monitor", "sample"});
    ASSERT_TRUE(Attached(&again)) << again.Wait();
    Run("msgkit", {"send", "sample", "0x3ff"});
    ASSERT_TRUE(Run("sample-client", {"inout", "5"}).Exited(0));
    ASSERT_TRUE(WaitFor([&] { return again.Out().find("value=105") != std::string::npos; }))
        << again.Out();
    again.Signal(SIGINT);
    const Outcome lines = again.Wait();
    ASSERT_TRUE(lines.Exited(0)) << lines;
    const std::regex refused(
        R"(\d\d:\d\d:\d\d\.\d{6} reply pid \d+ uid \d+ scoid \d+ rcvid \d+ type 0x3ff status 89 \(type not supported\) len 0 took \d+\.\dus)");
    const std::regex asked(
        R"(\d\d:\d\d:\d\d\.\d{6} message pid \d+ uid \d+ scoid \d+ prio 0 rcvid \d+ type 0x3ff len 2 cap 64 data ff03)");
    const std::regex in_out(
        R"(\d\d:\d\d:\d\d\.\d{6} message pid \d+ uid \d+ scoid \d+ prio 0 rcvid \d+ type 0x303 name InOut len 8 cap 4 value=5 data 0303000005000000)");
    const std::regex in_out_reply(
        R"(\d\d:\d\d:\d\d\.\d{6} reply pid \d+ uid \d+ scoid \d+ rcvid \d+ type 0x303 name InOut status 0 len 4 took \d+\.\dus value=105 data 69000000)");
    bool saw_reply = false, saw_message = false, saw_in_out = false, saw_in_out_reply = false;
    for (const std::string& line : Lines(lines.out)) {
        saw_reply = saw_reply || std::regex_match(line, refused);
        saw_message = saw_message || std::regex_match(line, asked);
        saw_in_out = saw_in_out || std::regex_match(line, in_out);
        saw_in_out_reply = saw_in_out_reply || std::regex_match(line, in_out_reply);
    }
    EXPECT_TRUE(saw_message) << lines.out;
    EXPECT_TRUE(saw_reply) << lines.out;
    EXPECT_TRUE(saw_in_out) << lines.out;
    EXPECT_TRUE(saw_in_out_reply) << lines.out;
    EXPECT_TRUE(Run("msgkit", {"stop", "sample"}).Exited(0));
    EXPECT_TRUE(sample.Wait().Exited(0));
}

TEST_F(MonitorTool, CaptureWritesPcapngThatTsharkReadsRecordForRecord) {
    if (std::string(TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    Child sample;
    ASSERT_TRUE(StartSample(&sample));
    const std::string file = scratch_dir() + "/sample.pcapng";
    Child capture = Spawn("msgkit", {"capture", "-w", file, "--snaplen", "8", "sample"});
    // The file starts once the monitor is attached.
    struct stat st {};
    ASSERT_TRUE(WaitFor([&] {
        return (stat(file.c_str(), &st) == 0 && st.st_size > 0) || !capture.Running();
    })) << capture.Wait();
    // The sample's timer pulse, once a second, may come before the
    // client's first message, and between any two records after it: here
    // one comes first, so that the check below sees past it every time.
    const off_t started = st.st_size;
    ASSERT_TRUE(WaitFor([&] { return stat(file.c_str(), &st) == 0 && st.st_size > started; }));
    for (int i = 0; i < 3; ++i) {
        const Outcome ran = Run("sample-client", {"cmd", "inout", "3", "pulse", "1"});
        ASSERT_TRUE(ran.Exited(0)) << ran;
    }
    // Each run ends with its disconnect pulse: 3 runs, at least 3 x 9 records.
    ASSERT_TRUE(WaitFor([&] { return stat(file.c_str(), &st) == 0 && st.st_size > 27 * 48; }));
    capture.Signal(SIGINT);
    const Outcome done = capture.Wait();
    ASSERT_TRUE(done.Exited(0)) << done;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(done.out, m, std::regex("wrote (\\d+) records to " + file + "\n")))
        << done.out;
    const long written = std::stol(m[1]);
    // tshark, with the dissector that ships beside the documented header.
    const Outcome read =
        Run(TSHARK, {"-X", std::string("lua_script:") + DISSECTOR, "-r", file, "-T", "fields", "-e",
                     "frame.number", "-e", "msgkit.kind", "-e", "msgkit.type"});
    ASSERT_TRUE(read.Exited(0)) << read;
    const std::string& fields = read.out;
    EXPECT_EQ(static_cast<long>(Lines(fields).size()), written) << fields;
    // Of the client's records (all but the pulses: the timer's come at
    // any time), a message (1) of type 0x100 first, its reply (3) next.
    std::vector<std::string> exchanged;  // kind and type
    for (const std::string& row : Lines(fields)) {
        const std::string kind_and_type = row.substr(row.find('\t') + 1);
        if (kind_and_type.rfind("2\t", 0) != 0) exchanged.push_back(kind_and_type);
    }
    ASSERT_GE(exchanged.size(), 2u) << fields;
    EXPECT_EQ(exchanged[0], "1\t0x0100") << fields;
    EXPECT_EQ(exchanged[1], "3\t0x0100") << fields;
    EXPECT_TRUE(Run("msgkit", {"stop", "sample"}).Exited(0));
}

// The capture carries the service's description with its first record:
// tshark names the messages and pulses and decodes their fields from the
// file alone, after the server is gone.
TEST_F(MonitorTool, CaptureFileAloneNamesMessagesAndFieldsInTshark) {
    if (std::string(TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    Child sample;
    ASSERT_TRUE(StartSample(&sample));
    const std::string file = scratch_dir() + "/sample.pcapng";
    Child capture = Spawn("msgkit", {"capture", "-w", file, "sample"});
    struct stat st {};
    ASSERT_TRUE(WaitFor([&] {
        return (stat(file.c_str(), &st) == 0 && st.st_size > 0) || !capture.Running();
    })) << capture.Wait();
    const Outcome ran = Run("sample-client", {"cmd", "inout", "5", "pulse", "7"});
    ASSERT_TRUE(ran.Exited(0)) << ran;
    auto read = [&](const std::string& field) {
        return Run(TSHARK, {"-X", std::string("lua_script:") + DISSECTOR, "-r", file, "-T",
                            "fields", "-e", field});
    };
    // Every block is flushed as it is written: the client's close is there
    // once tshark sees it.
    ASSERT_TRUE(
        WaitFor([&] { return read("msgkit.name").out.find("Close\n") != std::string::npos; }));
    capture.Signal(SIGINT);
    ASSERT_TRUE(capture.Wait().Exited(0));
    EXPECT_TRUE(Run("msgkit", {"stop", "sample"}).Exited(0));
    EXPECT_TRUE(sample.Wait().Exited(0));

    const Outcome names = read("msgkit.name");
    ASSERT_TRUE(names.Exited(0)) << names;
    std::vector<std::string> mine;
    for (const std::string& name : Lines(names.out))
        if (name == "Cmd" || name == "InOut" || name == "Pulse") mine.push_back(name);
    // Each message and its reply, then the pulse.
    EXPECT_EQ(mine, (std::vector<std::string>{"Cmd", "Cmd", "InOut", "InOut", "Pulse"}))
        << names.out;
    const Outcome fields = read("msgkit.field");
    ASSERT_TRUE(fields.Exited(0)) << fields;
    const std::vector<std::string> values = Lines(fields.out);
    EXPECT_NE(std::find(values.begin(), values.end(), "value=5"), values.end()) << fields.out;
    EXPECT_NE(std::find(values.begin(), values.end(), "value=105"), values.end()) << fields.out;
    const Outcome statuses = read("msgkit.status_name");
    EXPECT_NE(statuses.out.find("OK\n"), std::string::npos) << statuses.out;
}

TEST_F(MonitorTool, IsForTheServersAdministratorsOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: another user's tool against a system-scope server";
    constexpr uid_t kOther = 65534;
    constexpr gid_t kOtherGroup = 65534;
    for (const bool admin : {false, true}) {
        SpawnOptions options;
        options.env = {"MSGKIT_SCOPE=system", "MSGKIT_ALLOW=*"};
        if (admin) options.env.emplace_back("MSGKIT_ADMIN=uid:65534");
        Child sample;
        ASSERT_TRUE(StartSample(&sample, options, true));
        Child monitor = SpawnAs(kOther, {kOtherGroup}, "msgkit",
                                {"--system", "monitor", "--count", "2", "sample"});
        if (!admin) {
            const Outcome refused = monitor.Wait();
            EXPECT_TRUE(refused.Exited(1)) << refused;
            EXPECT_EQ(refused.err,
                      "msgkit: cannot monitor 'sample': only the server's administrators (its own "
                      "user, root, or "
                      "whom its MSGKIT_ADMIN names) may monitor it\n");
            EXPECT_EQ(refused.out, "");
        } else {
            ASSERT_TRUE(Attached(&monitor, {"--system"})) << monitor.Wait();
            const Outcome shown = monitor.Wait();
            EXPECT_TRUE(shown.Exited(0)) << shown;
            EXPECT_EQ(Lines(shown.out).size(), 2u) << shown.out;
        }
        EXPECT_TRUE(Run("msgkit", {"--system", "stop", "sample"}).Exited(0));
        EXPECT_TRUE(sample.Wait().Exited(0));
    }
}

}  // namespace
}  // namespace tool
