// Interface descriptions in process: the format, encoding and decoding by
// field name, and the platform's publishing of a description with a name.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/interface/interface.h>
#include <msgkit/ipc.h>

#include "process.h"

namespace {

using namespace msgkit::iface;
using Bytes = std::vector<uint8_t>;

// Exercises the interface-description library in process. Text goes through Parse into an
// Interface, which FormatText and FormatJson print back, Encode uses to turn named arguments into
// request bytes, and Decode uses to read reply bytes. Most tests walk a table of cases and compare
// exact error sentences, sizes or bytes, so a changed wording fails here. Source and Sample supply
// the real descriptions from the source tree, Lines makes large ones, and Put builds expected
// bytes by offset. The last test leaves the parser and publishes a description along with an
// attached name, looking at the name directory itself.
std::string Source(const std::string& path) {
    std::ifstream in(std::string(MSGKIT_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The sample service's description, as sample publishes it.
Interface Sample() {
    // Joining the two texts lets one Interface answer for both files, such as Cmd at 0x300 from
    // the sample and Connect at 0x100 from the server. Each call reads and parses afresh, so tests
    // share no state through it.
    Interface iface;
    std::string error;
    // EXPECT rather than ASSERT, since a function that returns a value cannot use gtest's fatal
    // assertions. After a failed parse the caller still goes on with whatever iface holds.
    EXPECT_TRUE(Parse(Source("sample/sample.interface") + Source("server/server.interface"), &iface,
                      &error))
        << error;
    return iface;
}

// Writes the value's bytes in the machine's own order at a chosen offset, for building expected
// messages. The buffer grows but does not shrink, and the gap is filled with zeros: an int32_t put
// at 4 in a 2-byte buffer makes it 8 bytes, with bytes 2 and 3 zero as padding. Putting at an
// offset already held overwrites it.
template <typename T>
void Put(Bytes* bytes, size_t at, T value) {
    // Growing comes first because the copy below needs the whole range to exist. memcpy also
    // allows an offset that is not aligned for T.
    if (bytes->size() < at + sizeof value) bytes->resize(at + sizeof value);
    memcpy(bytes->data() + at, &value, sizeof value);
}

TEST(InterfaceFormat, TheCanonicalFormParsesToItself) {
    for (const std::string& files :
         {std::string("server/server.interface"), std::string("program/program.interface"),
          std::string("sample/sample.interface")}) {
        SCOPED_TRACE(files);
        std::string text = Source(files);
        // The other two are parsed with the server's text after their own. The server's file is
        // not joined to itself, which would give its declarations twice.
        if (files != "server/server.interface") text += Source("server/server.interface");
        Interface first, second;
        std::string error;
        ASSERT_TRUE(Parse(text, &first, &error)) << error;
        const std::string canonical = FormatText(first);
        ASSERT_TRUE(Parse(canonical, &second, &error)) << error << "\n" << canonical;
        // Equal text shows that printing is a fixed point after one parse. The JSON comparison
        // adds that nothing JSON shows was lost on the way through the text form.
        EXPECT_EQ(FormatText(second), canonical);
        EXPECT_EQ(FormatJson(second), FormatJson(first));
    }
    // Every message of the sample and generic tables, with its layout.
    const Interface sample = Sample();
    // A request size counts the 2-byte type and natural alignment: Cmd has no fields and takes 2,
    // InOut takes 2 + 2 padding + 4 = 8. A reply carries no type, so the same i32 takes 4.
    // Variable data is left out of both, which is why Vectors is 12 and 4.
    const struct {
        const char* name;
        uint16_t number;
        size_t request, reply;
    } messages[] = {{"Cmd", 0x300, 2, 0},      {"In", 0x301, 8, 0},
                    {"Out", 0x302, 2, 4},      {"InOut", 0x303, 8, 4},
                    {"Delayed", 0x304, 8, 4},  {"Vectors", 0x305, 12, 4},
                    {"Connect", 0x100, 8, 0},  {"Close", 0x116, 4, 0},
                    {"Complete", 0x200, 2, 0}, {"EventForDelivering", 0x201, 20, 0}};
    for (const auto& m : messages) {
        const Message* found = sample.FindMessage(m.name);
        ASSERT_NE(found, nullptr) << m.name;
        EXPECT_EQ(found->number, m.number) << m.name;
        EXPECT_EQ(found->request.size, m.request) << m.name;
        EXPECT_EQ(found->reply.size, m.reply) << m.name;
        // A message is found by number as well as by name. to_string gives decimal, so Cmd is
        // looked up as "768", and the same object must come back.
        EXPECT_EQ(sample.FindMessage(std::to_string(m.number)), found);
    }
    EXPECT_EQ(sample.FindMessage("EventForDelivering")->request.Find("event.sigev_code")->offset,
              16u);
    // Variable data begins where the fixed part ends, so this offset equals the request size of 12
    // above.
    EXPECT_EQ(sample.FindMessage("Vectors")->request.Find("data")->offset, 12u);
    ASSERT_NE(sample.FindPulse(17), nullptr);
    EXPECT_EQ(sample.FindPulse(17)->name, "Pulse");
    EXPECT_EQ(sample.StatusName(*sample.FindMessage("Cmd"), 89), "NotSupported");
}

TEST(InterfaceFormat, MistakesAreNamedWithTheirLine) {
    const std::string head = "interface x\nmessage 0x300 M\n  request\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"message 1 M\n", "line 1: a description begins with 'interface NAME'"},
        {head + "    i33 value\n", "line 4: unknown word 'i33'"},
        {head + "    i32 value\n    i32 value\n", "line 5: field 'value' twice"},
        {head + "    @2 i32 value\n",
         "line 4: field 'value' is at offset 4 by natural alignment, not 2"},
        {"interface x\nmessage 0x300 M\n  request size 4\n    i32 value\n",
         "line 3: the fixed part is 8 bytes by natural alignment, not 4"},
        {head + "    char data[n]\n",
         "line 4: the length of 'data' must be an integer field before it"},
        {head + "    i32 n\n    char data[n]\n    i32 after\n",
         "line 6: variable data ('data') comes last"},
        {head + "  reply\n    char data[n] max nothing\n",
         "line 5: the length of 'data' must be an integer field before it"},
        {"interface x\nmessage 0x300 M\nmessage 0x300 N\n", "line 3: message number 0x300 twice"},
        {"interface x\nmessage 0x10000 M\n",
         "line 2: message takes a type number (0 to 0xffff) and a name"},
        {"interface x\nextends y\n", "interface x extends y, which the description does not hold"},
        {"interface x\n    i32 value\n", "line 2: a field belongs to a request or a reply"},
    };
    for (const auto& c : cases) {
        Interface iface;
        std::string error;
        EXPECT_FALSE(Parse(c.text, &iface, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// `count` lines of `line` with each "%" the line's index.
std::string Lines(size_t count, const std::string& line) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // Both arms are strings so that the index is appended as digits. "message % m%" becomes
        // "message 3 m3" on the fourth line: number and name differ from line to line, so a case
        // reaches its bound without tripping over a duplicate first.
        for (const char c : line) text += c == '%' ? std::to_string(i) : std::string(1, c);
        text += "\n";
    }
    return text;
}

TEST(InterfaceFormat, DescriptionsBeyondTheBoundsAreRefused) {
    const std::string head = "interface x\nmessage 0x300 M\n  request\n";
    // The size cases use a reply because it starts at offset 0, without the type a request begins
    // with, so the sum comes out exact.
    const std::string reply = "interface x\nmessage 0x300 M\n  reply\n";
    // 65536 elements of 8 bytes are 524288 bytes. 4096 such fields end at 2147483648, one past the
    // limit, while 4095 of them stay below it.
    const std::string giant = "    u64 a%[65536]";
    const struct {
        std::string text;
        std::string error;  // "" for none
    } cases[] = {
        // 4096 arrays of 512 KiB: one byte beyond a message's 2 GiB - 1.
        {reply + Lines(4096, giant),
         "line 4099: field 'a4095' ends beyond the 2147483647 bytes a message holds"},
        {reply + Lines(4095, giant), ""},
        {head + Lines(4096, "    u8 f%"), ""},
        {head + Lines(4097, "    u8 f%"), "line 4100: more than 4096 fields in a layout"},
        {"interface x\n" + Lines(4097, "message % m%"), "line 4098: more than 4096 messages"},
        {"interface x\n" + Lines(4097, "event e%"), "line 4098: more than 4096 events"},
        {"interface x\n" + Lines(4097, "status % s%"), "line 4098: more than 4096 statuses"},
        {Lines(4097, "interface i%"), "line 4097: more than 4096 interfaces"},
        {head + "    u8 a.b.c.d.e.f.g.h\n", ""},
        {head + "    u8 a.b.c.d.e.f.g.h.i\n",
         "line 4: 'a.b.c.d.e.f.g.h.i' nests deeper than 8 levels"},
        {head + "    u8 " + std::string(255, 'n') + "\n", ""},
        {head + "    u8 " + std::string(256, 'n') + "\n",
         "line 4: 'nnnnnnnnnnnnnnnn...' is longer than 255 bytes"},
        {head + "    u8 a[65537]\n", "line 4: array 'a' needs 1 to 65536 elements"},
        {"interface x\n# " + std::string(1 << 20, '#') + "\n",
         "the description is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        // Cases that should parse have no error to show, so the start of their text identifies
        // them instead; the cut keeps the generated ones readable.
        SCOPED_TRACE(c.error.empty() ? c.text.substr(0, 80) : c.error);
        Interface iface;
        std::string error;
        // An empty expected error stands for success, so one comparison covers both kinds of case.
        EXPECT_EQ(Parse(c.text, &iface, &error), c.error.empty()) << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
    }
}

// Valid two-, three- and four-byte sequences pass. Refused are a NUL, bytes that cannot start a
// sequence, an overlong form (c0 af), a surrogate (ed a0 80), a code point above U+10FFFF (f4 90
// 80 80) and a sequence cut off by the newline. The message names the first byte of the bad
// sequence, not the byte where it goes wrong. The NUL case passes its length, 19, because a plain
// literal would end at the NUL.
TEST(InterfaceFormat, BinaryTextIsRefusedAsBinary) {
    const struct {
        std::string text;
        std::string error;  // "" for none
    } cases[] = {
        {"interface x -- caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa8\n", ""},
        {std::string("interface x -- a\0b\n", 19),
         "line 1: byte 0x00: the description is binary, not text"},
        {"interface x\n\xff\xfe\n",
         "line 2: byte 0xff is not UTF-8: the description is binary, not text"},
        {"interface x -- \xc0\xaf\n",
         "line 1: byte 0xc0 is not UTF-8: the description is binary, not text"},
        {"interface x -- \xed\xa0\x80\n",
         "line 1: byte 0xed is not UTF-8: the description is binary, not text"},
        {"interface x -- \xf4\x90\x80\x80\n",
         "line 1: byte 0xf4 is not UTF-8: the description is binary, not text"},
        {"interface x\n\n\nmessage 1 M -- \xe2\x82\n",
         "line 4: byte 0xe2 is not UTF-8: the description is binary, not text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Interface iface;
        std::string error;
        EXPECT_EQ(Parse(c.text, &iface, &error), c.error.empty()) << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
        // Cleared so that the text compared below comes from IsText and not from Parse. Both must
        // reach the same verdict with the same sentence.
        error.clear();
        EXPECT_EQ(IsText(c.text, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(InterfaceFormat, ControlCharactersArePrintedEscaped) {
    // ESC, BEL, CR, DEL and a C1 CSI in the docs and the header's path.
    const std::string text =
        "interface x -- a\x1b[2Jred\x07\rback\x7f tab\there\xc2\x9b"
        "31m caf\xc3\xa9\n"
        "header x\x1b]0;title\x07.h\n";
    Interface iface;
    std::string error;
    ASSERT_TRUE(Parse(text, &iface, &error)) << error;
    EXPECT_EQ(FormatText(iface),
              "interface x -- a\\x1b[2Jred\\x07\\x0dback\\x7f tab\there\\xc2\\x9b31m caf\xc3\xa9\n"
              "header x\\x1b]0;title\\x07.h\n");
    const std::string json = FormatJson(iface);
    EXPECT_NE(
        json.find("a\\u001b[2Jred\\u0007\\u000dback\\u007f tab\\u0009here\\u009b31m caf\xc3\xa9"),
        std::string::npos)
        << json;
    // The cast matters where char is signed: the bytes of the accented letter would be negative
    // and count as below 0x20.
    for (const char c : FormatText(iface) + json)
        EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
            << int(c);
}

TEST(InterfaceEncoding, RequestsAreLaidOutByTheDescription) {
    const Interface sample = Sample();
    Bytes in_out;
    Put<uint16_t>(&in_out, 0, 0x303);
    // The value goes to offset 4, leaving bytes 2 and 3 as zero padding, which Encode must produce
    // as well.
    Put<int32_t>(&in_out, 4, 5);
    Bytes vectors;
    Put<uint16_t>(&vectors, 0, 0x305);
    Put<int32_t>(&vectors, 4, 5);
    Put<int32_t>(&vectors, 8, 16);
    // push_back lands at offset 12 only because the fixed fields were put first. Length 5 is what
    // Encode must work out from "hello" when the caller gives none.
    for (char ch : std::string("hello")) vectors.push_back(static_cast<uint8_t>(ch));
    Bytes lying = vectors;  // a length the caller sets wins over the data's
    Put<int32_t>(&lying, 4, 9);
    // Twenty zero bytes, the whole fixed request: fields the caller does not name are expected to
    // be zero. The priority sits at 18, right after the 2-byte code at 16.
    Bytes event(20, 0);
    Put<uint16_t>(&event, 0, 0x201);
    Put<int32_t>(&event, 4, 4);
    Put<int16_t>(&event, 18, -1);
    const struct {
        const char* message;
        std::vector<Argument> args;
        Bytes request;
        size_t reply;
    } cases[] = {
        {"InOut", {{"value", "5"}}, in_out, 4},
        {"Vectors", {{"data", "hello"}, {"capacity", "16"}}, vectors, 4 + 16},
        {"Vectors", {{"data", "hello"}, {"capacity", "16"}, {"length", "9"}}, lying, 4 + 16},
        {"EventForDelivering",
         {{"event.sigev_notify", "4"}, {"event.sigev_priority", "-1"}},
         event,
         0},
        {"Cmd", {}, {0x00, 0x03}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Bytes request;
        // A value no case expects, so a message without a reply passes only if Encode really sets
        // the size to 0. For Vectors the size is the 4 fixed bytes plus the requested capacity of
        // 16.
        size_t reply = 99;
        std::string error;
        ASSERT_TRUE(Encode(*sample.FindMessage(c.message), c.args, &request, &reply, &error))
            << error;
        Bytes want = c.request;
        // The table spells the type as two bytes; this writes it again in the machine's byte
        // order, as Put does for the other cases.
        if (std::string(c.message) == "Cmd") Put<uint16_t>(&want, 0, 0x300);
        EXPECT_EQ(request, want);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST(InterfaceEncoding, UnknownFieldsAndValuesOutOfRangeAreRefused) {
    const Interface sample = Sample();
    // The range cases sit just outside the limits: 2147483648 is one more than an i32 holds, and
    // -1 must not wrap to 65535 in a u16. The type is refused even though it is part of the
    // layout, since its value follows from the message chosen.
    const struct {
        const char* message;
        std::vector<Argument> args;
        std::string error;
    } cases[] = {
        {"InOut", {{"valu", "5"}}, "no field 'valu' in the request of InOut (its fields: value)"},
        {"Cmd", {{"value", "5"}}, "no field 'value' in the request of Cmd (it has none)"},
        {"InOut", {{"type", "5"}}, "field 'type' is the message's own (0x303)"},
        {"InOut",
         {{"value", "2147483648"}},
         "bad value '2147483648' for i32 value of InOut: i32 takes a number from -2147483648 to "
         "2147483647"},
        {"InOut",
         {{"value", "five"}},
         "bad value 'five' for i32 value of InOut: i32 takes a number from -2147483648 to "
         "2147483647"},
        {"Close",
         {{"combine_len", "-1"}},
         "bad value '-1' for u16 combine_len of Close: u16 takes a number from 0 to 65535"},
        {"InOut", {{"value", "1"}, {"value", "2"}}, "field 'value' given twice"},
    };
    for (const auto& c : cases) {
        Bytes request;
        size_t reply = 0;
        std::string error;
        EXPECT_FALSE(Encode(*sample.FindMessage(c.message), c.args, &request, &reply, &error))
            << c.message;
        EXPECT_EQ(error, c.error);
    }
}

TEST(InterfaceEncoding, TheReplyBufferStaysWithinAMessage) {
    // A fixed part near the limit, then variable data a request asks much of.
    const std::string text = "interface x\nmessage 0x300 M\n  request\n    u64 want\n  reply\n" +
                             Lines(4094, "    u64 a%[65536]") +
                             "    u64 n\n    u64 data[n] max want\n";
    Interface iface;
    std::string error;
    ASSERT_TRUE(Parse(text, &iface, &error)) << error;
    const Message& m = *iface.FindMessage("M");
    for (const char* want : {"0", "1", "16777216", "16777217", "1099511627776"}) {
        SCOPED_TRACE(want);
        Bytes request;
        size_t reply = 0;
        ASSERT_TRUE(Encode(m, {{"want", want}}, &request, &reply, &error)) << error;
        // Two caps apply in order: the element count first, then the total in bytes. Hence a huge
        // want is no error but ends in a buffer of the largest size allowed.
        const size_t asked =
            m.reply.size + std::min<size_t>(std::stoull(want), kMaxReplyElements) * 8;
        EXPECT_EQ(reply, std::min(asked, kMaxLayoutSize));
        EXPECT_LE(reply, kMaxLayoutSize);
    }
}

TEST(InterfaceEncoding, AnAllocationThatFailsIsAnError) {
#ifdef MSGKIT_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocator aborts where the address space runs out";
#else
    // A request of 1 GiB under an address space of 256 MiB more than the
    // process has: encoding it fails, as a sentence, in a child process.
    const std::string text =
        "interface x\nmessage 0x300 M\n  request\n" + Lines(2048, "    u64 a%[65536]");
    Interface iface;
    std::string error;
    ASSERT_TRUE(Parse(text, &iface, &error)) << error;
    const Message& m = *iface.FindMessage("M");
    // 2048 arrays of 512 KiB make 1 GiB, and the 2-byte type rounds up to 8 for the u64 alignment.
    // That gives the 1073741832 bytes in the expected sentence.
    ASSERT_EQ(m.request.size, 8u + (size_t{1} << 30));
    // The address-space limit applies to the process that sets it, so a child takes it and the
    // remaining tests keep their memory.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        long pages = 0;
        // The first number in statm is the process's total virtual size in pages, the quantity
        // RLIMIT_AS bounds. If it cannot be read, pages stays 0 and the child reports a setup
        // failure.
        if (FILE* statm = fopen("/proc/self/statm", "r")) {
            if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
            fclose(statm);
        }
        const rlim_t room =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256 << 20);
        const rlimit limit{room, room};
        // Status 3 sets a failed preparation apart from 1, a wrong answer from Encode. _exit
        // leaves without running the exit handlers and stream flushes inherited from the parent.
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        Bytes request;
        size_t reply = 0;
        std::string why;
        const bool encoded = Encode(m, {}, &request, &reply, &why);
        _exit(!encoded &&
                      why == "out of memory for the request of M (1073741832 bytes and its data)"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exception that escaped Encode would end the child by SIGABRT and show up here, not as an
    // exit status.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(InterfaceDecoding, RepliesAreReadByFieldName) {
    const Interface sample = Sample();
    Bytes reply;
    // The size field claims 5 while only three characters follow, so the claim and the data
    // disagree on purpose.
    Put<int32_t>(&reply, 0, 5);
    for (char ch : std::string("oll")) reply.push_back(static_cast<uint8_t>(ch));
    size_t used = 0;
    // Variable data stops where the bytes do, whatever its length says.
    std::vector<Value> values = Decode(sample.FindMessage("Vectors")->reply, reply, &used);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "size");
    EXPECT_EQ(values[0].text, "5");
    EXPECT_EQ(values[1].text, "oll");
    EXPECT_EQ(values[1].json, "\"oll\"");
    // The 4-byte size and the three characters present, not the 9 bytes the size field would
    // suggest.
    EXPECT_EQ(used, 7u);
    // Two bytes cannot hold the i32. The field is still listed, marked missing and null in JSON,
    // so a caller can tell it from a zero. The count of bytes used is optional and left out here.
    values = Decode(sample.FindMessage("InOut")->reply, Bytes{1, 2});
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(values[0].missing);
    EXPECT_EQ(values[0].json, "null");
}

// A reply cut at every length: each field the bytes hold whole is read,
// each field they end inside or before is missing, never read past the end.
TEST(InterfaceDecoding, RepliesCutMidFieldLeaveTheCutFieldMissing) {
    Interface iface;
    std::string error;
    ASSERT_TRUE(
        Parse("interface cut\n"
              "message 0x300 Get\n"
              "  request\n"
              "  reply\n"
              "    u8 a\n"
              "    u16 b\n"
              "    u32 c\n"
              "    i64 d\n"
              "    char name[4]\n",
              &iface, &error))
        << error;
    const Layout& reply = iface.FindMessage("Get")->reply;
    struct Expect {
        const char* name;
        size_t end;  // the first length that holds it whole
    };
    // Ends follow from natural alignment: b starts at 2 after one byte of padding, c at 4, d at 8
    // and name at 16. At length 3, for example, a is read and b is missing, because b ends at 4.
    const Expect fields[] = {{"a", 1}, {"b", 4}, {"c", 8}, {"d", 16}, {"name", 20}};
    ASSERT_EQ(reply.fields.size(), std::size(fields));
    for (size_t length = 0; length <= 20; ++length) {
        // Exactly `length` bytes on the heap, so that a read past them is
        // the address sanitizer's to see as well.
        Bytes bytes(length, 0x11);
        const std::vector<Value> values = Decode(reply, bytes);
        ASSERT_EQ(values.size(), std::size(fields)) << length;
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].name, fields[i].name);
            // A fixed array such as name counts as missing until its last byte is there, whereas
            // variable data is read as far as it goes.
            EXPECT_EQ(values[i].missing, length < fields[i].end)
                << fields[i].name << " of " << length << " bytes";
        }
    }
}

// A status a message names itself is told by its own name, before the name
// the same value has for every message of the service.
TEST(InterfaceFormat, AMessagesOwnStatusNameComesFirst) {
    Interface iface;
    std::string error;
    ASSERT_TRUE(
        Parse("interface st\n"
              "status 5 Busy\n"
              "status 6 Gone\n"
              "message 0x300 Get\n"
              "  request\n"
              "  reply\n"
              "  status 5 Later\n"
              "message 0x301 Put\n"
              "  request\n"
              "  reply\n",
              &iface, &error))
        << error;
    // Get renames 5 but not 6, so 6 falls back to the service's name. Put has no names of its own
    // and keeps Busy for 5, which shows that Get's name does not leak. A value nobody names gives
    // an empty string.
    const struct {
        const char* message;
        int64_t status;
        const char* name;
    } cases[] = {{"Get", 5, "Later"}, {"Get", 6, "Gone"}, {"Put", 5, "Busy"}, {"Put", 7, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(iface.StatusName(*iface.FindMessage(c.message), c.status), c.name)
            << c.message << " " << c.status;
}

// Based on ProcessTest for name_dir(), where the test below looks for the published file.
class PublishTest : public msgkit::test::ProcessTest {};

TEST_F(PublishTest, TheDescriptionLivesAsLongAsTheName) {
    const std::string text = "interface t\n";
    char out[64];
    // The text is handed over before the name is attached, and name_attach then publishes it with
    // the name. The order matters: the second half of the test resets it at the same point.
    ASSERT_EQ(ipc::name_interface(text.data(), text.size()), 0);
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "described", 0);
    ASSERT_NE(attach, nullptr) << strerror(errno);
    EXPECT_EQ(ipc::name_describe("described", out, sizeof out), static_cast<ssize_t>(text.size()));
    // Building a string from the bare buffer relies on the result being NUL-terminated as well as
    // on its length.
    EXPECT_EQ(std::string(out), text);
    // Too little room: the length tells how much is needed.
    EXPECT_EQ(ipc::name_describe("described", out, 4), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(ipc::name_detach(attach, 0), 0);
    // Reset so that the value checked below was set by this call and not left over from an earlier
    // one.
    errno = 0;
    EXPECT_EQ(ipc::name_describe("described", out, sizeof out), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    EXPECT_EQ(lstat((name_dir() + "/.described.interface").c_str(), &st), -1)
        << "removed at detach";

    // A dead owner's description is not the next owner's.
    std::ofstream(name_dir() + "/.described.interface") << "interface old\n";
    // Withdraws the text set earlier; without this the next attach would publish "interface t"
    // again and hide whether the leftover file was dropped.
    ASSERT_EQ(ipc::name_interface(nullptr, 0), 0);
    attach = ipc::name_attach(nullptr, "described", 0);
    ASSERT_NE(attach, nullptr) << strerror(errno);
    errno = 0;
    EXPECT_EQ(ipc::name_describe("described", out, sizeof out), -1);
    // ENODATA means the name is live but has no description, unlike the ENOENT above for a name
    // that is gone.
    EXPECT_EQ(errno, ENODATA);
    ASSERT_EQ(ipc::name_detach(attach, 0), 0);

    // One slash separates a node from a name, so a second one makes the name malformed and gives
    // EINVAL rather than a failed lookup.
    EXPECT_EQ(ipc::name_describe("no/such/name", out, sizeof out), -1);
    EXPECT_EQ(errno, EINVAL);
    // Another node's name is asked of the gateway, and there is none here.
    EXPECT_EQ(ipc::name_describe("node/name", out, sizeof out), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
