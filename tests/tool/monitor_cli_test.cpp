// The pure part of msgkit monitor and capture: their command lines, the
// lines and JSON objects of records, and the pcapng blocks with the record
// header that docs/monitoring.md documents.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "json.h"
#include "monitor.h"

namespace msgkit::cli {
namespace {

using Bytes = std::vector<uint8_t>;

bool ParseArgs(const std::vector<std::string>& args, Command* c, std::string* error) {
    return Parse(args, c, error);
}

// One Command is reused for all four parses, so count going from 5 back to 0 and snaplen from 0
// back to kDefaultSnaplen also show that Parse clears what the previous command line left behind.
TEST(MonitorParse, TakesNameCountSnaplenAndForCaptureAFile) {
    Command c;
    std::string error;
    ASSERT_TRUE(
        ParseArgs({"--json", "monitor", "--count", "5", "--snaplen", "0", "sample"}, &c, &error))
        << error;
    EXPECT_EQ(c.verb, Verb::kMonitor);
    EXPECT_EQ(c.name, "sample");
    EXPECT_EQ(c.count, 5);
    // A snaplen of 0 is a value the user chose and must survive as 0. It must not be mistaken for
    // an option left out, which gives kDefaultSnaplen below.
    EXPECT_EQ(c.snaplen, 0u);
    EXPECT_TRUE(c.json);
    ASSERT_TRUE(ParseArgs({"monitor", "sample"}, &c, &error)) << error;
    EXPECT_EQ(c.snaplen, kDefaultSnaplen);
    EXPECT_EQ(c.count, 0);
    ASSERT_TRUE(ParseArgs({"capture", "sample", "-w", "-", "--snaplen=65536"}, &c, &error))
        << error;
    EXPECT_EQ(c.verb, Verb::kCapture);
    EXPECT_EQ(c.file, "-");
    // The upper bound itself is accepted, here in the --name=value spelling; 65537 is refused in
    // the next test.
    EXPECT_EQ(c.snaplen, 65536u);
    ASSERT_TRUE(ParseArgs({"capture", "--write=out.pcapng", "sample"}, &c, &error)) << error;
    EXPECT_EQ(c.file, "out.pcapng");
}

TEST(MonitorParse, RefusesWhatItCannotUseWithAReason) {
    // Each case is refused for one reason, and the whole message is compared, so a change of
    // wording in Parse has to be made here too. The -w case under monitor shows that options
    // belong to a verb: the same -w is known to capture.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"capture", "sample"}, "capture needs -w FILE (- for standard output)"},
        {{"capture", "-w", "", "sample"}, "option '-w' needs a FILE"},
        {{"monitor", "-w", "f", "sample"}, "unknown option '-w'"},
        {{"monitor", "--snaplen", "65537", "sample"},
         "bad snaplen '65537': a number from 0 to 65536 is needed"},
        {{"monitor"}, "usage: msgkit monitor [--count N] [--snaplen N] NAME"},
        {{"capture", "-w", "f", "a", "b"},
         "usage: msgkit capture -w FILE [--count N] [--snaplen N] NAME"},
    };
    for (const auto& k : cases) {
        Command c;
        std::string error;
        EXPECT_FALSE(ParseArgs(k.args, &c, &error)) << k.error;
        EXPECT_EQ(error, k.error);
    }
}

// A reply with distinct values in its fields, shared by the text, JSON and pcapng tests, so that a
// swapped field shows up in each format. The braces zero whatever is not set here. Changing a
// value means changing the expected strings and offsets in those tests.
ipc::monitor_record Reply() {
    ipc::monitor_record r{};
    r.kind = ipc::MONITOR_REPLY;
    r.flags = ipc::MONITOR_TIMED | ipc::MONITOR_ADMIN;
    r.type = 0x303;
    r.status = 89;
    r.pid = 4242;
    r.uid = 1000;
    r.scoid = 2;
    r.rcvid = 5;
    r.length = 4;
    r.dropped = 3;
    r.time_ns = 1700000000123456789ull;
    r.server_ns = 19350;
    return r;
}

TEST(FormatRecord, IsOneLineOfKeysAndValuesWithTheTypesNameWhereKnown) {
    const std::string line = FormatRecord(Reply(), {0x0c, 0, 0, 0}, Described{"InOut", {}, false});
    // The local time leads: what follows it is fixed.
    ASSERT_EQ(line.size() > 16 && line[2] == ':' && line[8] == '.', true) << line;
    // The 16 characters skipped are HH:MM:SS, a dot, six digits and a space. The assertion above
    // has to stop the test on a short line, as substr throws when it starts past the end. The
    // 19350 ns of server_ns appear as 19.4us, rounded to one decimal.
    EXPECT_EQ(line.substr(16),
              "reply pid 4242 uid 1000 scoid 2 rcvid 5 type 0x303 name InOut status 89 (type not "
              "supported) len 4 "
              "took 19.4us data 0c000000 dropped 3\n");
    // A pulse has its own set of keys: code and value are shown, while the length of 16 set here
    // is not. With no name, no payload and nothing dropped, those keys are left out rather than
    // printed empty.
    ipc::monitor_record p{};
    p.kind = ipc::MONITOR_PULSE;
    p.code = -33;
    p.scoid = 7;
    p.length = 16;
    EXPECT_EQ(FormatRecord(p, {}, {}).substr(16),
              "pulse pid 0 uid 0 scoid 7 prio 0 code -33 value 0\n");
}

TEST(FormatRecordJson, IsOneValidObjectWithEveryField) {
    // The quote inside the name is deliberate: unless it is escaped, the text does not parse as
    // JSON or the name does not come back unchanged.
    const std::string text =
        FormatRecordJson(Reply(), {0x0c, 0, 0, 0}, Described{"In\"Out", {}, false});
    ASSERT_EQ(text.back(), '\n');
    const auto json = tool::JsonReader::Parse(text);
    ASSERT_TRUE(json.has_value()) << text;
    EXPECT_EQ(json->Find("kind")->text, "reply");
    // The JSON time is in UTC with all nine digits: 1700000000 seconds is 22:13:20 on that day,
    // and the remaining 123456789 ns follow the dot. It can be compared in full, unlike the local
    // time of the text line.
    EXPECT_EQ(json->Find("time")->text, "2023-11-14T22:13:20.123456789Z");
    EXPECT_EQ(json->Find("type")->number, 0x303);
    EXPECT_EQ(json->Find("type_name")->text, "In\"Out");
    EXPECT_EQ(json->Find("status")->number, 89);
    EXPECT_EQ(json->Find("server_ns")->number, 19350);
    EXPECT_EQ(json->Find("data")->text, "0c000000");
    EXPECT_EQ(json->Find("dropped")->number, 3);
    EXPECT_TRUE(json->Find("admin")->boolean);
}

// A description of two messages and a pulse, as a service publishes it.
constexpr const char* kDemo = R"(interface demo -- a service of the monitor's tests
message 0x303 InOut -- one int each way
  request
    i32 value
  reply
    i32 value
message 0x305 Vectors -- data each way
  request
    i32 length
    i32 capacity
    char data[length]
  reply
    i32 size
    char data[size] max capacity
pulse 17 Pulse -- from clients
)";

Describer Demo() {
    iface::Interface described;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(iface::Parse(kDemo, &described, &error)) << error;
    return Describer(std::move(described));
}

// Sets only what matching and decoding need. Flags and times stay zero, so such a record counts as
// untimed.
ipc::monitor_record Record(uint8_t kind, uint16_t type, int32_t scoid, int32_t rcvid,
                           uint32_t length) {
    ipc::monitor_record r{};
    r.kind = kind;
    r.type = type;
    r.scoid = scoid;
    r.rcvid = rcvid;
    r.length = length;
    return r;
}

// Flattens the fields into one string in their order, each followed by a space, which is why the
// expected strings end in one. A field cut short reads as name=text(cut).
std::string Fields(const Described& d) {
    std::string out;
    for (const ShownField& f : d.fields) out += f.name + "=" + f.text + (f.cut ? "(cut) " : " ");
    return out;
}

TEST(Describer, DecodesEachReplyByTheMessageItAnswersMatchedByScoidAndRcvid) {
    // The Describer keeps state between calls: Take on a message remembers it, and Take on a reply
    // looks it up and uses it up. The order of the calls below is therefore part of the test.
    Describer describer = Demo();
    // Two messages wait on two connections; the platform did not see them
    // (no server time, type 0 in the replies): only the match tells.
    const Described in_out =
        describer.Take(Record(ipc::MONITOR_MESSAGE, 0x303, 2, 7, 8), {3, 3, 0, 0, 5, 0, 0, 0});
    EXPECT_EQ(in_out.name, "InOut");
    EXPECT_EQ(Fields(in_out), "value=5 ");  // the type is not a field to show
    // The payload starts with the type, 5 and 3 for 0x305 in little-endian order, then two bytes
    // of padding. length is at offset 4, capacity at 8 and data at 12, so length 3 makes the 15
    // bytes of the record. Its rcvid is 7 like that of the message before, so only the scoid tells
    // them apart.
    const Described vectors = describer.Take(Record(ipc::MONITOR_MESSAGE, 0x305, 3, 7, 15),
                                             {5, 3, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0, 'a', 'b', 'c'});
    EXPECT_EQ(Fields(vectors), "length=3 capacity=9 data=\"abc\" ");
    // Answered the other way round: each by its own message's reply layout.
    const Described vectors_reply =
        describer.Take(Record(ipc::MONITOR_REPLY, 0, 3, 7, 7), {3, 0, 0, 0, 'c', 'b', 'a'});
    // A reply has no type in front: size is at offset 0 and its 3 bytes of data follow, 7 in all.
    EXPECT_EQ(vectors_reply.name, "Vectors");
    EXPECT_EQ(Fields(vectors_reply), "size=3 data=\"cba\" ");
    const Described in_out_reply =
        describer.Take(Record(ipc::MONITOR_REPLY, 0, 2, 7, 4), {105, 0, 0, 0});
    EXPECT_EQ(in_out_reply.name, "InOut");
    EXPECT_EQ(Fields(in_out_reply), "value=105 ");
    EXPECT_TRUE(in_out_reply.decoded);
    // Answered once: the same rcvid again, unseen and untimed, is nothing known.
    const Described again = describer.Take(Record(ipc::MONITOR_REPLY, 0, 2, 7, 4), {105, 0, 0, 0});
    EXPECT_EQ(again.name, "");
    EXPECT_FALSE(again.decoded);
    // A disconnect forgets its connection's unanswered messages.
    describer.Take(Record(ipc::MONITOR_MESSAGE, 0x303, 4, 8, 8), {3, 3, 0, 0, 1, 0, 0, 0});
    ipc::monitor_record gone = Record(ipc::MONITOR_PULSE, 0, 4, 0, 16);
    gone.code = -33;
    EXPECT_EQ(describer.Take(gone, {}).name, "");
    // Same scoid 4 and rcvid 8 as the message taken before the pulse; had the pulse not cleared
    // it, this reply would decode as InOut.
    EXPECT_FALSE(describer.Take(Record(ipc::MONITOR_REPLY, 0, 4, 8, 4), {1, 0, 0, 0}).decoded);
    // A pulse by its code's name; a type the description lacks by number only.
    ipc::monitor_record pulse = Record(ipc::MONITOR_PULSE, 0, 4, 0, 16);
    pulse.code = 17;
    EXPECT_EQ(describer.Take(pulse, {}).name, "Pulse");
    EXPECT_EQ(describer.Take(Record(ipc::MONITOR_MESSAGE, 0x3ff, 2, 9, 2), {0xff, 3}).name, "");
}

TEST(Describer, SaysWhatTheRecordCutAndInventsNothing) {
    Describer describer = Demo();
    // 6 of the 8 bytes: the value is cut, not read as what is not there.
    const Described in_out =
        describer.Take(Record(ipc::MONITOR_MESSAGE, 0x303, 2, 7, 8), {3, 3, 0, 0, 5, 0});
    // The cut field is still listed, so a reader sees that it exists. The record says 8 bytes but
    // holds 6, which leaves two of the four bytes of value.
    ASSERT_EQ(in_out.fields.size(), 1u);
    EXPECT_TRUE(in_out.fields[0].cut);
    EXPECT_EQ(in_out.fields[0].json, "null");
    // Of "hello", the record has "hell": that much, cut.
    const Described vectors =
        describer.Take(Record(ipc::MONITOR_MESSAGE, 0x305, 2, 8, 17),
                       {5, 3, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 'h', 'e', 'l', 'l'});
    EXPECT_EQ(Fields(vectors), "length=5 capacity=3 data=\"hell\"(cut) ");
    // A whole reply of 4 bytes whose data went another way (MsgWrite): no data shown.
    const Described reply = describer.Take(Record(ipc::MONITOR_REPLY, 0, 2, 8, 4), {5, 0, 0, 0});
    EXPECT_EQ(Fields(reply), "size=5 ");

    // On the line before the data, and in JSON as "fields" and "cut".
    ipc::monitor_record r = Record(ipc::MONITOR_MESSAGE, 0x305, 2, 8, 17);
    // The quote in the data has to be escaped both in the text line and in JSON, while the hex
    // dump keeps it as the plain byte 22.
    const Bytes bytes = {5, 3, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 'h', 'e', '"', 'l'};
    const Described quoted = describer.Take(r, bytes);
    EXPECT_EQ(FormatRecord(r, bytes, quoted).substr(16),
              "message pid 0 uid 0 scoid 2 prio 0 rcvid 8 type 0x305 name Vectors len 17 cap 0 "
              "length=5 capacity=3 "
              "data=\"he\\\"l\"(cut) data 0503000005000000030000006865226c\n");
    const std::string text = FormatRecordJson(r, bytes, quoted);
    const auto json = tool::JsonReader::Parse(text);
    ASSERT_TRUE(json.has_value()) << text;
    EXPECT_EQ(json->Find("type_name")->text, "Vectors");
    const tool::Json* fields = json->Find("fields");
    ASSERT_NE(fields, nullptr) << text;
    EXPECT_EQ(fields->Find("length")->number, 5);
    EXPECT_EQ(fields->Find("data")->text, "he\"l");
    EXPECT_NE(text.find(",\"cut\":[\"data\"]"), std::string::npos) << text;
    const std::string cut = FormatRecordJson(
        Record(ipc::MONITOR_MESSAGE, 0x303, 2, 9, 8), {3, 3, 0, 0, 5, 0},
        describer.Take(Record(ipc::MONITOR_MESSAGE, 0x303, 2, 9, 8), {3, 3, 0, 0, 5, 0}));
    EXPECT_NE(cut.find("\"fields\":{\"value\":null},\"cut\":[\"value\"]"), std::string::npos)
        << cut;
}

// Reads a block field in the byte order of the host, the order the blocks are written in. memcpy
// avoids an unaligned access; the caller makes sure that four bytes exist at the offset.
uint32_t Host32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Reads n bytes, at most 8, with the most significant first, as the record header stores its
// numbers: 0, 0, 3, 0xe8 gives 1000.
uint64_t BigAt(const Bytes& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
}

// Blocks are whole: their length is a multiple of 4 and repeated at their end.
void ExpectWholeBlocks(const Bytes& file, std::vector<uint32_t>* types) {
    for (size_t at = 0; at < file.size();) {
        // 12 bytes is the smallest block: type, length and the repeated length. Checking this
        // first keeps the reads below inside the file. A failed ASSERT leaves only this helper, so
        // callers also compare the types collected.
        ASSERT_LE(at + 12, file.size());
        const uint32_t total = Host32(file, at + 4);
        ASSERT_EQ(total % 4, 0u);
        ASSERT_LE(at + total, file.size());
        EXPECT_EQ(Host32(file, at + total - 4), total);
        types->push_back(Host32(file, at));
        at += total;
    }
}

TEST(Pcapng, HeadIsASectionAndOneUser0InterfaceWithNanosecondStamps) {
    const Bytes head = PcapngHead("sample", 64);
    std::vector<uint32_t> types;
    ExpectWholeBlocks(head, &types);
    ASSERT_EQ(types, (std::vector<uint32_t>{0x0A0D0D0A, 1}));
    // The byte-order magic of pcapng. Reading it correctly through Host32 shows that the section
    // was written in host order.
    EXPECT_EQ(Host32(head, 8), 0x1A2B3C4Du);
    // The length of the first block is also the offset of the second. Within that one, the link
    // type is at 8 and the snaplen at 12.
    const size_t idb = Host32(head, 4);
    uint16_t link;
    memcpy(&link, head.data() + idb + 8, sizeof link);
    EXPECT_EQ(link, 147);
    // The snaplen of the file counts the record header too, since it is part of each packet; 64
    // alone would be too small for a full payload.
    EXPECT_EQ(Host32(head, idb + 12), kLinkHeaderSize + 64);
    const std::string text(head.begin(), head.end());
    EXPECT_NE(text.find("msgkit:sample"), std::string::npos);
}

TEST(Pcapng, RecordIsTheDocumentedHeaderThenThePayload) {
    const Bytes payload = {0x0c, 0, 0, 0};
    const Bytes epb = PcapngRecord(Reply(), payload);
    std::vector<uint32_t> types;
    ExpectWholeBlocks(epb, &types);
    ASSERT_EQ(types, (std::vector<uint32_t>{6}));
    // pcapng stores the stamp as two 32-bit halves, the high one first, each in host order.
    // Reading it as one 64-bit number would swap the halves on a little-endian host.
    const uint64_t stamp = static_cast<uint64_t>(Host32(epb, 12)) << 32 | Host32(epb, 16);
    EXPECT_EQ(stamp, Reply().time_ns);
    EXPECT_EQ(Host32(epb, 20), kLinkHeaderSize + 4);  // captured
    EXPECT_EQ(Host32(epb, 24), kLinkHeaderSize + 4);  // original: the whole reply
    // The packet starts after 28 bytes of block fields. From here on numbers are big-endian, hence
    // BigAt instead of Host32.
    const Bytes frame(epb.begin() + 28, epb.begin() + 28 + static_cast<long>(kLinkHeaderSize + 4));
    EXPECT_EQ(frame[0], kLinkHeaderVersion);
    EXPECT_EQ(frame[1], ipc::MONITOR_REPLY);
    EXPECT_EQ(frame[2], 1);  // from the server
    EXPECT_EQ(frame[3], ipc::MONITOR_TIMED | ipc::MONITOR_ADMIN);
    EXPECT_EQ(BigAt(frame, 4, 2), 0x303u);
    EXPECT_EQ(BigAt(frame, 8, 4), 89u);
    EXPECT_EQ(BigAt(frame, 12, 4), 4242u);
    EXPECT_EQ(BigAt(frame, 16, 4), 1000u);
    EXPECT_EQ(BigAt(frame, 20, 4), 2u);
    EXPECT_EQ(BigAt(frame, 24, 4), 5u);
    EXPECT_EQ(BigAt(frame, 28, 4), 4u);
    EXPECT_EQ(BigAt(frame, 36, 4), 3u);
    EXPECT_EQ(BigAt(frame, 40, 8), 19350u);
    EXPECT_EQ(Bytes(frame.begin() + static_cast<long>(kLinkHeaderSize), frame.end()), payload);
    // The lost records, as the option pcapng has for them: code 4, 8 bytes.
    const size_t option = 28 + kLinkHeaderSize + 4;
    uint16_t code, len;
    memcpy(&code, epb.data() + option, 2);
    memcpy(&len, epb.data() + option + 2, 2);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(len, 8);
}

}  // namespace
}  // namespace msgkit::cli
