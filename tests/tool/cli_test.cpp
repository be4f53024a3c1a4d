// The tool's command line, payload encoding and output formats, in process.
#include <string.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "json.h"
#include "status_text.h"

namespace tool {
namespace {

using namespace msgkit::cli;
using Bytes = std::vector<uint8_t>;

// The bytes of a value in host order, as the encoder must write them.
template <typename T>
Bytes HostBytes(T value) {
    // The size comes from T, so HostBytes<int16_t>(-2) gives two bytes and HostBytes<int64_t>(-1)
    // eight. Naming T in each call matters: a bare literal would take the size of int.
    Bytes b(sizeof value);
    memcpy(b.data(), &value, sizeof value);
    return b;
}

// The reverse of HostBytes. `bytes` must hold at least sizeof(T) bytes, since nothing here checks
// its length. memcpy is used because the vector's data is plain bytes and need not be read through
// a T pointer.
template <typename T>
T Load(const Bytes& bytes) {
    T value;
    memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Joins the parts in the order given; an empty part adds nothing.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------------------
// Numbers

TEST(ParseInteger, TakesDecimalAndHexWithinTheRange) {
    // A minus sign goes before the 0x prefix, and leading zeros are allowed. INT64_MIN needs its
    // own row because its magnitude is one more than INT64_MAX, so reading the digits as a
    // positive int64_t and then negating would overflow.
    const struct {
        const char* text;
        int64_t value;
    } good[] = {
        {"0", 0},
        {"42", 42},
        {"-5", -5},
        {"0x1f", 31},
        {"0XFF", 255},
        {"-0x10", -16},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& g : good) {
        // No row expects -1, so a call that returns true without storing a result is caught too.
        int64_t v = -1;
        EXPECT_TRUE(ParseInteger(g.text, INT64_MIN, INT64_MAX, &v)) << g.text;
        EXPECT_EQ(v, g.value) << g.text;
    }
    // Stricter than strtoll, which would skip the space in " 1" and take the plus in "+1". The
    // last three are one past each end of int64_t and a number far too long for it; overflow must
    // be refused, not clamped or wrapped.
    for (const char* bad :
         {"", "-", "0x", "12a", " 1", "1 ", "+1", "1.0", "0x-1", "--1", "9223372036854775808",
          "-9223372036854775809", "99999999999999999999999"}) {
        // A marker that must survive: callers can rely on the output being untouched when parsing
        // fails.
        int64_t v = 77;
        EXPECT_FALSE(ParseInteger(bad, INT64_MIN, INT64_MAX, &v)) << bad;
        EXPECT_EQ(v, 77) << "written on failure: " << bad;
    }
}

TEST(ParseInteger, RangeBoundsAreInclusive) {
    // The range is applied to the value, not to the spelling: 0x7f is 127 and passes as the upper
    // bound, while 128 and -129 are each one step outside.
    int64_t v = 0;
    EXPECT_TRUE(ParseInteger("-128", -128, 127, &v));
    EXPECT_TRUE(ParseInteger("0x7f", -128, 127, &v));
    EXPECT_FALSE(ParseInteger("128", -128, 127, &v));
    EXPECT_FALSE(ParseInteger("-129", -128, 127, &v));
}

// ---------------------------------------------------------------------------
// DATA items

TEST(EncodeItem, WritesEachKindInHostOrder) {
    // An item without a colon is plain hex in either case; the others are a kind, a colon and a
    // value. Wider numbers are compared through HostBytes, so that the table holds whatever the
    // machine's byte order is.
    const struct {
        const char* item;
        Bytes bytes;
    } cases[] = {
        {"01ff", {0x01, 0xff}},
        {"ABcd00", {0xab, 0xcd, 0x00}},
        {"i8:-1", {0xff}},
        {"i8:127", {0x7f}},
        {"u8:255", {0xff}},
        {"u8:0x80", {0x80}},
        {"i16:-2", HostBytes<int16_t>(-2)},
        {"u16:0x1234", HostBytes<uint16_t>(0x1234)},
        {"i32:5", HostBytes<int32_t>(5)},
        {"i32:-2147483648", HostBytes<int32_t>(INT32_MIN)},
        {"u32:0xffffffff", HostBytes<uint32_t>(UINT32_MAX)},
        {"i64:-1", HostBytes<int64_t>(-1)},
        {"u64:18446744073709551615", HostBytes<uint64_t>(UINT64_MAX)},
        {"str:ab", {'a', 'b'}},
        {"str:", {}},
        {"str:a:b c", {'a', ':', 'b', ' ', 'c'}},  // only the first colon counts
    };
    for (const auto& c : cases) {
        Bytes out = {0xee};  // appended to, never replaced
        std::string error;
        ASSERT_TRUE(EncodeItem(c.item, &out, &error)) << c.item << ": " << error;
        // For "i8:-1" the buffer must be ee ff, and for "str:", which is a valid empty text, just
        // the ee that was there before.
        EXPECT_EQ(out, Concat({{0xee}, c.bytes})) << c.item;
    }
}

TEST(EncodeItem, RefusesWhatIsNotAValueOfItsKind) {
    // Bare hex is checked for length as well as for digits: "abc" has an odd length, while "zz"
    // and "0x01" have even lengths and fail on their characters. So bare hex takes no 0x prefix,
    // though numbers after a kind do. An empty item is refused, unlike "str:".
    const struct {
        const char* item;
        const char* reason;
    } cases[] = {
        {"0", "pairs of digits"},
        {"abc", "pairs of digits"},
        {"", "pairs of digits"},
        {"zz", "not hex bytes"},
        {"0x01", "not hex bytes"},
        {"i8:128", "i8 takes a number from -128 to 127"},
        {"u8:-1", "u8 takes a number from 0 to 255"},
        {"u16:65536", "u16 takes a number from 0 to 65535"},
        {"i32:2147483648", "i32 takes a number from"},
        {"u32:4294967296", "u32 takes a number from"},
        {"u64:-1", "u64 takes a number from 0 to 18446744073709551615"},
        {"i32:", "i32 takes"},
        {"i32:1.5", "i32 takes"},
        {"f32:1", "unknown kind 'f32'"},
        {":12", "unknown kind ''"},
    };
    for (const auto& c : cases) {
        Bytes out = {0xee};
        std::string error;
        EXPECT_FALSE(EncodeItem(c.item, &out, &error)) << c.item;
        // The reason is looked up as a substring, so the table fixes the telling part of the
        // message and leaves the wording around it free.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.item << ": " << error;
        EXPECT_NE(error.find(std::string("'") + c.item + "'"), std::string::npos)
            << "the item is named: " << error;
        // A refused item must leave the buffer as it was, with no half-written value behind it.
        EXPECT_EQ(out, Bytes{0xee}) << "nothing appended for " << c.item;
    }
}

// ---------------------------------------------------------------------------
// Command lines

Command MustParse(const std::vector<std::string>& args) {
    // EXPECT is used because an ASSERT needs a function that returns void. After a failed parse
    // the test goes on with whatever Parse left in the Command, so its later checks may fail as
    // well; the first message tells the cause.
    Command c;
    std::string error;
    EXPECT_TRUE(Parse(args, &c, &error)) << error;
    return c;
}

TEST(Parse, Defaults) {
    const Command list = MustParse({"list"});
    EXPECT_EQ(list.verb, Verb::kList);
    EXPECT_FALSE(list.quiet);
    EXPECT_FALSE(list.json);
    EXPECT_EQ(list.timeout_ms, kDefaultTimeoutMs);

    // TYPE is given in hex here and compared as a number. With no DATA operand the payload is
    // empty, which is a valid message.
    const Command send = MustParse({"send", "sample", "0x303"});
    EXPECT_EQ(send.name, "sample");
    EXPECT_EQ(send.type, 0x303);
    EXPECT_TRUE(send.payload.empty());
    EXPECT_EQ(send.reply_size, kDefaultReplySize);

    const Command ping = MustParse({"ping", "program"});
    EXPECT_EQ(ping.type, 0x100) << "the connect message, which every server answers";
    EXPECT_EQ(ping.count, kDefaultPingCount);

    // Zero stands for no limit and comes from leaving --count out. Typing "--count 0" is refused,
    // as the table of bad command lines below shows.
    const Command watch = MustParse({"watch", "sample"});
    EXPECT_EQ(watch.count, 0) << "until interrupted";
    EXPECT_FALSE(MustParse({"stop", "x"}).by_pulse);
}

TEST(Parse, OptionsGoAnywhereAfterTheirCommandInBothSpellings) {
    // Both lines must give the same Command. Here --json and --timeout come before the verb,
    // --reply-size after it, and --quiet stands between two DATA items, where it must not split
    // the payload. The second line uses the NAME=value spelling and -q.
    const Command a = MustParse({"--json", "--timeout", "250", "send", "--reply-size", "4",
                                 "sample", "0x303", "0000", "--quiet", "i32:5"});
    const Command b = MustParse({"send", "sample", "--reply-size=4", "0x303", "--timeout=250",
                                 "0000", "i32:5", "--json", "-q"});
    for (const Command& c : {a, b}) {
        EXPECT_EQ(c.verb, Verb::kSend);
        EXPECT_TRUE(c.json);
        EXPECT_TRUE(c.quiet);
        EXPECT_EQ(c.timeout_ms, 250);
        EXPECT_EQ(c.reply_size, 4u);
        EXPECT_EQ(c.name, "sample");
        EXPECT_EQ(c.type, 0x303);
        // "0000" gives two zero bytes and "i32:5" four more, so the payload is six bytes with no
        // padding between the items.
        EXPECT_EQ(c.payload, Concat({{0, 0}, HostBytes<int32_t>(5)})) << "items joined in order";
    }
}

TEST(Parse, CommandOperandsAndOptions) {
    const Command stop = MustParse({"stop", "--pulse", "program"});
    EXPECT_EQ(stop.verb, Verb::kStop);
    EXPECT_TRUE(stop.by_pulse);
    EXPECT_EQ(stop.name, "program");

    // Negative numbers are operands, not options.
    const Command pulse = MustParse({"pulse", "sample", "-1", "-2147483648"});
    // A leading minus would normally mark an option, so -1 and -2147483648 show that the parser
    // tells numbers apart from options. The second is also the lowest value that VALUE takes.
    EXPECT_EQ(pulse.code, -1);
    EXPECT_EQ(pulse.value, INT32_MIN);
    // Hex works for both operands; 0x7fffffff is the highest VALUE, and 2147483648, one more, is
    // refused below.
    EXPECT_EQ(MustParse({"pulse", "sample", "0x11", "0x7fffffff"}).value, INT32_MAX);

    const Command watch = MustParse({"watch", "--count", "2", "sample"});
    EXPECT_EQ(watch.count, 2);

    const Command ping = MustParse({"ping", "-n", "50", "--type", "0x302", "sample"});
    EXPECT_EQ(ping.count, 50);
    EXPECT_EQ(ping.type, 0x302);

    EXPECT_EQ(MustParse({"--timeout", "0", "list"}).timeout_ms, 0) << "0: no limit";
    // Leaving both flags out is a third state of its own and not the same as --user.
    EXPECT_EQ(MustParse({"list"}).scope, Scope::kAny);
    EXPECT_EQ(MustParse({"--system", "list"}).scope, Scope::kSystem);
    EXPECT_EQ(MustParse({"stop", "x", "--user"}).scope, Scope::kUser);
    // Giving the same scope twice, before and after the verb, is accepted; it is the mix of --user
    // and --system that is an error.
    EXPECT_EQ(MustParse({"--system", "send", "--system", "x", "1"}).scope, Scope::kSystem);
    // A reply size of 0 is a real setting, unlike a count of 0: it asks for no reply bytes, and
    // the u suffix keeps the comparison unsigned.
    EXPECT_EQ(MustParse({"send", "--reply-size", "0", "x", "1"}).reply_size, 0u);
    const Command status = MustParse({"status", "sample", "--json"});
    EXPECT_EQ(status.verb, Verb::kStatus);
    EXPECT_EQ(status.name, "sample");
    EXPECT_TRUE(status.json);
    const Command wait = MustParse({"wait", "sample", "--timeout", "250"});
    EXPECT_EQ(wait.verb, Verb::kWait);
    EXPECT_EQ(wait.name, "sample");
    EXPECT_EQ(wait.timeout_ms, 250);
    // After "--" everything is an operand, even what looks like an option.
    EXPECT_EQ(MustParse({"stop", "--", "-x"}).name, "-x");
}

TEST(Parse, HelpWinsOverEverythingBeforeTheSeparator) {
    // Some of these lines would be refused without the help request: "frob" is no command, --bad
    // no option and "x" no timeout. Help therefore has to be looked for before the rest of the
    // line is checked.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"-h"},
                                               {"help"},
                                               {"help", "send"},
                                               {"send", "--help"},
                                               {"frob", "--bad", "--help"},
                                               {"--timeout", "x", "-h"}}) {
        Command c;
        // Set to another verb first, so that a Parse that returns true without choosing a verb
        // does not pass.
        c.verb = Verb::kList;
        std::string error;
        EXPECT_TRUE(Parse(args, &c, &error)) << args[0] << ": " << error;
        EXPECT_EQ(c.verb, Verb::kHelp) << args[0];
    }
    Command c;
    std::string error;
    // Behind the separator --help is a plain operand, so stop sees two names where it takes one.
    // The refusal proves that help was not chosen.
    EXPECT_FALSE(Parse({"stop", "--", "--help", "x"}, &c, &error)) << "after --, an operand";
    // "help COMMAND" is about that command, "--help" about everything.
    EXPECT_EQ(MustParse({"help", "send"}).topic, "send");
    EXPECT_EQ(MustParse({"help"}).topic, "");
    // The option wins over the help command too: the topic "send" is dropped and the result is the
    // general help.
    EXPECT_EQ(MustParse({"help", "send", "--help"}).topic, "");
}

TEST(Parse, VersionWinsOverAllButHelp) {
    // The unknown command "frob" does not stop --version, just as it does not stop --help. The
    // last row puts --version first and still expects help, so the choice does not depend on their
    // order.
    const struct {
        std::vector<std::string> args;
        Verb verb;
    } cases[] = {{{"--version"}, Verb::kVersion},
                 {{"list", "--version"}, Verb::kVersion},
                 {{"frob", "--version"}, Verb::kVersion},
                 {{"--version", "--help"}, Verb::kHelp}};
    for (const auto& test : cases) {
        Command c;
        std::string error;
        EXPECT_TRUE(Parse(test.args, &c, &error)) << test.args.back() << ": " << error;
        EXPECT_EQ(c.verb, test.verb) << test.args[0];
    }
}

TEST(Parse, RefusesBadCommandLinesWithAReason) {
    // The rows separate errors that look alike. --pulse before the verb is a known option in the
    // wrong place, but after "list" it is unknown, since list does not take it. An option that
    // needs a value takes the next word even when it starts with a minus, so "--reply-size -1"
    // fails on its range. 0x10000 is 65536, one past the 16 bits of TYPE, and 2147483648 is one
    // past the largest timeout.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "no command given"},
        {{"--json"}, "no command given"},
        {{"frob"}, "unknown command 'frob'"},
        {{"list", "extra"}, "usage: msgkit list"},
        {{"help", "frob"}, "unknown command 'frob'"},
        {{"help", "send", "stop"}, "usage: msgkit help [COMMAND]"},
        {{"--bogus", "list"}, "unknown option '--bogus'"},
        {{"--pulse", "stop", "x"}, "command options follow the command"},
        {{"list", "--pulse"}, "unknown option '--pulse'"},
        {{"--user", "list", "--system"}, "--user and --system exclude each other"},
        {{"send", "--count", "1", "x", "1"}, "unknown option '--count'"},
        {{"send", "sample"}, "usage: msgkit send NAME TYPE [DATA...]"},
        {{"send", "sample", "0x10000"}, "bad TYPE '0x10000'"},
        {{"send", "sample", "-1"}, "bad TYPE '-1'"},
        {{"send", "sample", "1", "zz"}, "bad DATA 'zz'"},
        {{"send", "--reply-size", "-1", "x", "1"}, "bad reply size '-1'"},
        {{"send", "--quiet=1", "x", "1"}, "option '--quiet' takes no value"},
        {{"send", "x", "1", "--reply-size"}, "option '--reply-size' needs a value"},
        {{"stop"}, "usage: msgkit stop [--pulse] NAME"},
        {{"stop", "a", "b"}, "usage: msgkit stop"},
        {{"stop", ""}, "empty NAME"},
        {{"pulse", "sample", "1"}, "usage: msgkit pulse NAME CODE VALUE"},
        {{"pulse", "sample", "128", "1"}, "bad CODE '128'"},
        {{"pulse", "sample", "1", "2147483648"}, "bad VALUE '2147483648'"},
        {{"watch", "--count", "0", "x"}, "bad count '0'"},
        {{"ping", "-n", "0", "x"}, "bad count '0'"},
        {{"ping", "--type", "65536", "x"}, "bad TYPE '65536'"},
        {{"ping"}, "usage: msgkit ping"},
        {{"status"}, "usage: msgkit status NAME"},
        {{"status", "a", "b"}, "usage: msgkit status NAME"},
        {{"status", "--pulse", "a"}, "unknown option '--pulse'"},
        {{"wait"}, "usage: msgkit wait NAME"},
        {{"wait", "a", "b"}, "usage: msgkit wait NAME"},
        {{"wait", "--count", "1", "a"}, "unknown option '--count'"},
        {{"--timeout", "-1", "list"}, "bad timeout '-1'"},
        {{"--timeout", "2147483648", "list"}, "bad timeout"},
    };
    for (const auto& c : cases) {
        Command command;
        std::string error;
        // The command line is put together again for the failure messages alone; for the row
        // without arguments it stays empty.
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        EXPECT_FALSE(Parse(c.args, &command, &error)) << line;
        EXPECT_NE(error.find(c.reason), std::string::npos) << line << ": " << error;
        // A newline at the end counts as well, so the error text comes without one and whoever
        // prints it has to add it.
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

// ---------------------------------------------------------------------------
// Reply output

TEST(Decode, ReadsIntegersOfTheirOwnSizeAndText) {
    // Integer readings depend on the size: 1, 2, 4 or 8 bytes. The unsigned one is listed just
    // where it differs from the signed one, so 0xff gives -1 and 255 while 0x41 gives 65 alone.
    // Text needs more than one printable byte and may end in zeros. A reply such as "hi" with two
    // zeros fits both and gets both readings, with the number taken through Load because it
    // depends on the byte order.
    const struct {
        Bytes bytes;
        std::vector<std::pair<std::string, std::string>> readings;
    } cases[] = {
        {{}, {}},
        {{0xff}, {{"i8", "-1"}, {"u8", "255"}}},
        {{0x41}, {{"i8", "65"}}},  // one printable byte is not taken for text
        {HostBytes<int16_t>(-2), {{"i16", "-2"}, {"u16", "65534"}}},
        {HostBytes<int32_t>(107), {{"i32", "107"}}},
        {HostBytes<int32_t>(-3), {{"i32", "-3"}, {"u32", "4294967293"}}},
        {HostBytes<int64_t>(1), {{"i64", "1"}}},
        {{1, 2, 3}, {}},
        {{'h', 'i', 0, 0},
         {{"i32", std::to_string(Load<int32_t>({'h', 'i', 0, 0}))}, {"str", "hi"}}},
        {{'a', 'b', 'c'}, {{"str", "abc"}}},
        {{'a', 'b', 0, 'c', 0}, {}},  // text stops at the zero, so the rest must be zeros
        {{'a', '\n', 0}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        // Flattened into pairs, which gtest can compare and print. The order counts: signed before
        // unsigned, numbers before text.
        for (const Decoded& d : Decode(c.bytes)) got.emplace_back(d.kind, d.text);
        EXPECT_EQ(got, c.readings) << Hex(c.bytes);
    }
}

TEST(FormatReply, ShortReplyOnOneLine) {
    EXPECT_EQ(FormatReply(0, HostBytes<int32_t>(12)),
              "status 0\nreply 4 bytes: " + Hex(HostBytes<int32_t>(12)) + "\nas i32: 12\n");
    // With no bytes there is no colon after the length and no "as" line; a status other than 0 is
    // printed in the same way as 0.
    EXPECT_EQ(FormatReply(89, {}), "status 89\nreply 0 bytes\n");
    // 0xab is 171 unsigned and 171 - 256 = -85 signed. The two differ, so both are printed; the 12
    // above is the same either way and gets one line.
    EXPECT_EQ(FormatReply(0, {0xab}), "status 0\nreply 1 byte: ab\nas i8: -85\nas u8: 171\n");
    EXPECT_EQ(Hex({0x00, 0x0f, 0xf0}), "00 0f f0");
    EXPECT_EQ(HexCompact({0x00, 0x0f, 0xf0}), "000ff0");
}

TEST(FormatReply, LongReplyInRowsWithTheZeroTailSummedUp) {
    // Rows hold 16 bytes and start with their offset in hex. The last byte that is not zero is in
    // the first row, so the other 64 - 16 = 48 bytes become one line. The reply has no integer's
    // size and its first byte is not printable, so no reading follows.
    Bytes reply(64, 0);
    reply[0] = 0x0c;
    EXPECT_EQ(FormatReply(0, reply),
              "status 0\nreply 64 bytes:\n"
              "  0000  0c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "  0010  zero to the end (48 bytes)\n");

    // Offset 17 is 0x0010 + 1, so two rows are now needed and the zero tail starts at 0x0020 with
    // 64 - 32 = 32 bytes left.
    reply[17] = 0x01;  // the second row now holds data
    EXPECT_EQ(FormatReply(0, reply),
              "status 0\nreply 64 bytes:\n"
              "  0000  0c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "  0010  00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "  0020  zero to the end (32 bytes)\n");

    // All zero: one row is still shown; no tail line when nothing is left.
    EXPECT_EQ(FormatReply(0, Bytes(17, 0)),
              "status 0\nreply 17 bytes:\n"
              "  0000  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "  0010  zero to the end (1 byte)\n");
    // 0x61 is 'a'. The second row holds the last 4 bytes and is not padded, and the text reading
    // comes after the rows.
    Bytes full(20, 0x61);
    EXPECT_EQ(FormatReply(0, full),
              "status 0\nreply 20 bytes:\n"
              "  0000  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61\n"
              "  0010  61 61 61 61\n"
              "as str: aaaaaaaaaaaaaaaaaaaa\n");
}

TEST(FormatReply, AReplyCutByTheBufferSaysItsRealLength) {
    // The third argument is the length the server sent; the vector holds what fitted. Readings are
    // made from those two bytes alone: 0x6261, low byte first as on a little-endian machine, is
    // 25185.
    EXPECT_EQ(
        FormatReply(0, {0x61, 0x62}, 4),
        "status 0\nreply 4 bytes (cut to the buffer's 2): 61 62\nas i16: 25185\nas str: ab\n");
    EXPECT_EQ(FormatReply(0, {}, 100), "status 0\nreply 100 bytes (cut to the buffer's 0)\n");
    // The JSON form keeps the two lengths apart: "reply" has the two bytes that were received,
    // "reply_length" the 4 that were sent, and "cut" says that they differ.
    const auto json = JsonReader::Parse(FormatReplyJson("x", 1, 0, {0x61, 0x62}, 4));
    // Find is called through this result on the next lines, so a text that does not parse has to
    // end the test here.
    ASSERT_TRUE(json);
    EXPECT_EQ(json->Find("reply")->text, "6162");
    EXPECT_EQ(json->Find("reply_length")->number, 4);
    EXPECT_TRUE(json->Find("cut")->boolean);
}

TEST(FormatReplyJson, IsOneObjectWithTheReplyInHex) {
    // The quote in the name would end the JSON string early if it were not escaped; reading the
    // object back shows that it survives.
    const std::string out = FormatReplyJson("sam\"ple", 0x303, 0, HostBytes<int32_t>(-3));
    ASSERT_EQ(out.back(), '\n');
    const auto json = JsonReader::Parse(out);
    ASSERT_TRUE(json) << out;
    EXPECT_EQ(json->Find("name")->text, "sam\"ple");
    EXPECT_EQ(json->Find("type")->number, 0x303);
    EXPECT_EQ(json->Find("status")->number, 0);
    EXPECT_EQ(json->Find("reply")->text, HexCompact(HostBytes<int32_t>(-3)));
    const Json* decoded = json->Find("decoded");
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->Find("i32")->number, -3);
    // -3 as an unsigned 32-bit number is 4294967296 - 3 = 4294967293, which a double holds
    // exactly, so comparing for equality is sound.
    EXPECT_EQ(decoded->Find("u32")->number, 4294967293.0);

    const auto text = JsonReader::Parse(FormatReplyJson("x", 1, 89, {'o', 'k', 0}));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->Find("decoded")->Find("str")->text, "ok");
    // An empty reply leaves the "decoded" key out altogether, and Find then gives nullptr. That
    // differs from unknown facts in the list and status output, where the key is there with a null
    // value.
    EXPECT_EQ(JsonReader::Parse(FormatReplyJson("x", 1, 0, {}))->Find("decoded"), nullptr);
}

TEST(JsonString, EscapesQuotesBackslashesAndControlBytes) {
    EXPECT_EQ(JsonString("plain"), "\"plain\"");
    EXPECT_EQ(JsonString("a\"b\\c\nd\te\x01\x7f"), "\"a\\\"b\\\\c\\nd\\te\\u0001\\u007f\"");
    EXPECT_EQ(JsonReader::Parse(JsonString("a\"b\\c\nd\te\x01"))->text, "a\"b\\c\nd\te\x01");
}

TEST(JsonString, IsValidJsonWhateverTheBytes) {
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD, which is ef bf bd in
    // UTF-8: two for the overlong form, three for the surrogate, four for the value past the end.
    // The literals with "b" are split because a hex escape would take the b as one more digit.
    const struct {
        std::string text;
        std::string read;  // what a JSON reader gets back
    } cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 as it is
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},                                                     // not UTF-8: U+FFFD
        {"\x80", "\xef\xbf\xbd"},                                  // a stray continuation byte
        {"\xc3", "\xef\xbf\xbd"},                                  // cut short at the end
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong '/'
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xf4\x90\x80\x80",                                       // past U+10FFFF
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"evil\nserver 1 live", "evil\nserver 1 live"},
    };
    for (const auto& c : cases) {
        // The text goes through the writer and the project's own reader, so the table lists what
        // arrives and not how it was escaped.
        const auto parsed = JsonReader::Parse(JsonString(c.text));
        ASSERT_TRUE(parsed) << JsonString(c.text);
        EXPECT_EQ(parsed->text, c.read) << JsonString(c.text);
    }
}

TEST(Printable, EscapesWhatCouldForgeOrHideOutput) {
    // For output on a terminal. Unlike JsonString, which puts U+FFFD for bad bytes, this keeps
    // their values visible: 0xff is shown as the four characters \xff. Characters that are valid
    // UTF-8 but steer the display, such as the C1 control and the right-to-left override, are
    // written out byte by byte too.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"sample", "sample"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},                     // UTF-8 stays
        {"evil\nserver 1 live", "evil\\x0aserver 1 live"},  // no second line
        {"a\rb\x1b[2Jc\x7f", "a\\x0db\\x1b[2Jc\\x7f"},
        {"back\\slash", "back\\\\slash"},  // so that every \x is an escape
        {"\xff\xc3", "\\xff\\xc3"},        // not UTF-8
        {"c1\xc2\x9b", "c1\\xc2\\x9b"},    // a C1 control (CSI)
        {"rtl\xe2\x80\xae"
         "exe",
         "rtl\\xe2\\x80\\xaeexe"},            // right-to-left override
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},  // line separator
    };
    for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
}

// ---------------------------------------------------------------------------
// list

TEST(FormatList, ColumnsFitTheLongestName) {
    // With no rows the header is still printed, and the NAME column is as wide as its own title
    // plus two spaces.
    EXPECT_EQ(FormatList({}), "NAME  PID     STATE  SCOPE   USER  UNIT\n");
    // After the name and pid the flags are live, system and remote; with neither of the last two
    // the scope is "user". A pid of 0 is shown as "-". NAME takes 9 + 2 = 11 columns here because
    // of "nodeA/svc", but PID has a fixed width, so the nine-digit pid pushes the rest of its own
    // row to the right.
    EXPECT_EQ(FormatList({{"program", 1234, true},
                          {"s", 0, false, true},
                          {"sample", 123456789, true, true},
                          {"nodeA/svc", 0, true, false, true}}),
              "NAME       PID     STATE  SCOPE   USER  UNIT\n"
              "program    1234    live   user    -     -\n"
              "s          -       stale  system  -     -\n"
              "sample     123456789 live   system  -     -\n"
              "nodeA/svc  -       live   remote  -     -\n");
}

// USER is the user's name, else its number; UNIT the unit, else the
// executable; "-" what is not known.
TEST(FormatList, UserAndUnitOrExecutable) {
    // Has both a unit and an executable, so that the table must choose: UNIT shows the unit.
    NameRow unit{"program", 10, true, true};
    unit.uid = 998;
    unit.user = "msgkit";
    unit.unit = "msgkit-program.service";
    unit.executable = "/usr/bin/program";
    NameRow exe{"sample", 11, true};
    exe.uid = 1000;
    exe.user = "alexandra";
    exe.executable = "/opt/kit/bin/sample";
    // Only the uid is known, as for a user without a name: USER falls back to 4242 and UNIT to
    // "-".
    NameRow numbered{"server", 12, true};
    numbered.uid = 4242;
    EXPECT_EQ(FormatList({unit, exe, numbered}),
              "NAME     PID     STATE  SCOPE   USER       UNIT\n"
              "program  10      live   system  msgkit     msgkit-program.service\n"
              "sample   11      live   user    alexandra  /opt/kit/bin/sample\n"
              "server   12      live   user    4242       -\n");
    // The JSON form does not merge the two as the table does: "unit" and "executable" are separate
    // keys, and what is not known is null, so a script need not guess which one it got.
    const auto json = JsonReader::Parse(FormatListJson("/d", {unit, exe, numbered}));
    ASSERT_TRUE(json);
    const auto& names = json->Find("names")->items;
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].Find("uid")->number, 998);
    EXPECT_EQ(names[0].Find("user")->text, "msgkit");
    EXPECT_EQ(names[0].Find("unit")->text, "msgkit-program.service");
    EXPECT_EQ(names[0].Find("executable")->text, "/usr/bin/program");
    EXPECT_EQ(names[1].Find("unit")->kind, Json::kNull);
    EXPECT_EQ(names[2].Find("user")->kind, Json::kNull);
    EXPECT_EQ(names[2].Find("executable")->kind, Json::kNull);
    // A row whose uid was not set gives null, not a number that could be taken for a real user.
    EXPECT_EQ(JsonReader::Parse(FormatListJson("/d", {{"x", 1, true}}))
                  ->Find("names")
                  ->items[0]
                  .Find("uid")
                  ->kind,
              Json::kNull);
}

TEST(FormatList, OddNamesCannotForgeRows) {
    // The newline is shown as the four characters \x0a and the row stays on one line. The column
    // is measured on the escaped form: 14 characters plus two spaces give 16.
    const std::string listed = FormatList({{"evil\nserver", 1, true}, {"x\xff", 2, false}});
    EXPECT_EQ(listed,
              "NAME            PID     STATE  SCOPE   USER  UNIT\n"
              "evil\\x0aserver  1       live   user    -     -\n"
              "x\\xff           2       stale  user    -     -\n");
    // A JSON reader gets the real name back, newline included, and the directory is escaped by the
    // same rule.
    const auto json = JsonReader::Parse(FormatListJson("/d\x01", {{"evil\nserver", 1, true}}));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->Find("directory")->text, "/d\x01");
    EXPECT_EQ(json->Find("names")->items[0].Find("name")->text, "evil\nserver");
}

TEST(FormatList, JsonListsEveryName) {
    const auto json = JsonReader::Parse(FormatListJson(
        "/run/x",
        {{"program", 12, true}, {"server", 0, false, true}, {"a/b", 0, true, false, true}}));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->Find("directory")->text, "/run/x");
    const Json* names = json->Find("names");
    ASSERT_EQ(names->kind, Json::kArray);
    ASSERT_EQ(names->items.size(), 3u);
    EXPECT_EQ(names->items[0].Find("name")->text, "program");
    EXPECT_EQ(names->items[0].Find("pid")->number, 12);
    EXPECT_TRUE(names->items[0].Find("live")->boolean);
    // The kind is checked before the value, because a false in `boolean` does not by itself show
    // that the JSON held true or false and not something else.
    EXPECT_EQ(names->items[1].Find("live")->kind, Json::kBool);
    EXPECT_FALSE(names->items[1].Find("live")->boolean);
    EXPECT_EQ(names->items[0].Find("scope")->text, "user");
    EXPECT_EQ(names->items[1].Find("scope")->text, "system");
    EXPECT_EQ(names->items[2].Find("scope")->text, "remote");
    // No names means an empty array, not a missing key, so scripts can loop over it without a
    // special case.
    EXPECT_EQ(JsonReader::Parse(FormatListJson("/d", {}))->Find("names")->items.size(), 0u);
}

// ---------------------------------------------------------------------------
// status: what /proc tells

TEST(UnitsOf, TheUnitPastTheSlicesAndAUserManagersOwn) {
    const struct {
        std::string path;
        std::string unit;
        std::string user_unit;
    } cases[] = {
        {"/system.slice/msgkit-sample.service", "msgkit-sample.service", ""},
        {"/system.slice/system-getty.slice/getty@tty1.service", "getty@tty1.service", ""},
        // A unit's own sub-cgroups (Delegate=yes) are still the unit.
        {"/system.slice/msgkit-program.service/worker", "msgkit-program.service", ""},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/msgkit-server.service",
         "user@1000.service", "msgkit-server.service"},
        {"/user.slice/user-1000.slice/user@1000.service/init.scope", "user@1000.service",
         "init.scope"},
        {"/user.slice/user-1000.slice/session-3.scope", "session-3.scope", ""},
        {"/init.scope", "init.scope", ""},
        // Not systemd's: a container's own, the root, nothing.
        {"/docker/0123abcd", "", ""},
        {"/", "", ""},
        {"", "", ""},
        {"/machine.slice", "", ""},
    };
    for (const auto& c : cases) {
        const Units u = UnitsOf(c.path);
        EXPECT_EQ(u.unit, c.unit) << c.path;
        EXPECT_EQ(u.user_unit, c.user_unit) << c.path;
    }
}

TEST(CgroupPath, TheUnifiedLineElseSystemdsOwnHierarchy) {
    // A line is ID:CONTROLLERS:PATH, and the path starts after the second colon, so
    // "/odd:path/c.service" keeps its own. The "0::" line is preferred, but when it says just "/"
    // the name=systemd line is used if there is one. A line of another controller, such as memory,
    // does not count, so that text alone gives an empty path.
    const struct {
        std::string text;
        std::string path;
    } cases[] = {
        {"0::/system.slice/a.service\n", "/system.slice/a.service"},
        // Hybrid: both tell; the unified one where it names a unit.
        {"12:pids:/system.slice/a.service\n1:name=systemd:/system.slice/a.service\n0::/"
         "system.slice/a.service\n",
         "/system.slice/a.service"},
        {"1:name=systemd:/system.slice/b.service\n0::/\n", "/system.slice/b.service"},
        // Legacy: systemd's own hierarchy only.
        {"4:memory:/x\n1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n",
         "/user.slice/user-1000.slice/session-2.scope"},
        {"0::/odd:path/c.service\n", "/odd:path/c.service"},
        {"0::/\n", "/"},
        {"4:memory:/x\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CgroupPath(c.text), c.path) << c.text;
}

TEST(Arguments, SplitAtTheNulsAndShownAsAShellTakesThem) {
    // The length is passed because a plain C string would end at the first NUL: 7 + 3 + 2 = 12
    // bytes. The literal is split before the 7 because "\07" would be read as one octal escape.
    EXPECT_EQ(Arguments(std::string("sample\0-p\0"
                                    "7\0",
                                    12)),
              (std::vector<std::string>{"sample", "-p", "7"}));
    // A NUL ends an argument and does not separate two: the second NUL in a row gives an empty
    // argument, and the last one does not start another.
    EXPECT_EQ(Arguments(std::string("a\0\0b\0", 5)), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(Arguments(""), std::vector<std::string>{});
    EXPECT_EQ(ArgumentsText({"sample", "-p", "7"}), "sample -p 7");
    // Arguments that a shell would split or drop are put in single quotes. A single quote cannot
    // stand inside those, so the quoting is closed, the quote is written in double quotes, and the
    // quoting is opened again.
    EXPECT_EQ(ArgumentsText({"x", "two words", "", "it's"}), "x 'two words' '' 'it'\"'\"'s'");
    EXPECT_EQ(ArgumentsText({"evil\nline"}), "evil\\x0aline");
}

TEST(StartTicks, Field22CountedPastTheCommandName) {
    // Fields 3 to 52 hold their own number, except field 22. A count that is off by one would
    // return 21 or 23 and show by how much.
    std::string fields;
    for (int n = 3; n <= 52; ++n) fields += " " + std::to_string(n == 22 ? 987654 : n);
    EXPECT_EQ(StartTicks("123 (sample)" + fields), 987654);
    // The command name can hold spaces and brackets, so the counting has to start at the last ')'.
    // Starting at the first one would take words of the name for fields.
    EXPECT_EQ(StartTicks("123 (odd) name) 1 2)" + fields), 987654);
    // Field 22 is not there, as in the empty text below; -1 tells that apart from a real start
    // time.
    EXPECT_EQ(StartTicks("123 (short) R 1 2"), -1);
    EXPECT_EQ(StartTicks(""), -1);
}

TEST(SchedulingText, PolicyPriorityAndLimitFromProc) {
    // Fields 3..39 of /proc/PID/stat, then rt_priority (40) and policy (41).
    std::string fields;
    // 37 zeros, so that the first number each case adds lands in field 40 and the second in field
    // 41.
    for (int n = 3; n <= 39; ++n) fields += " 0";
    const std::string limits =
        "Limit                     Soft Limit           Hard Limit           Units\n"
        "Max realtime priority     99                   99\n";
    // " 10 1 0" is priority 10 with policy 1, which Linux calls SCHED_FIFO; 2 is SCHED_RR and 5
    // SCHED_IDLE. The priority is shown for the two real-time policies alone. Without limits text
    // that part is left out, and without fields 40 and 41 the whole result is empty, limits or
    // not.
    const struct {
        std::string stat;
        std::string limits;
        std::string shown;
    } cases[] = {
        {"1 (server)" + fields + " 0 0 0", limits, "SCHED_OTHER, real-time limit 99"},
        {"1 (server)" + fields + " 10 1 0", limits, "SCHED_FIFO 10, real-time limit 99"},
        {"1 (a) b)" + fields + " 80 2 0", "", "SCHED_RR 80"},
        {"1 (server)" + fields + " 0 5 0", limits, "SCHED_IDLE, real-time limit 99"},
        {"1 (server)" + fields, limits, ""},
        {"", limits, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SchedulingText(c.stat, c.limits), c.shown) << c.stat;
}

TEST(FormatStatus, EveryFactAndUnknownWhereItCouldNotBeRead) {
    StatusFacts f;
    f.name = "sample";
    f.live = true;
    f.scope = "system";
    f.pid = 4321;
    f.uid = 998;
    f.user = "msgkit";
    f.executable = "/usr/bin/sample";
    // The flag is needed besides the list, since an empty list could also be a process whose
    // arguments were read and are empty. The cgroup has a flag of its own for the same reason.
    f.args_known = true;
    f.args = {"sample", "-p", "7"};
    f.cgroup_known = true;
    f.cgroup = "/system.slice/msgkit-sample.service";
    // Derived from the path just as UnitsOf does it for real processes. It finds no user unit,
    // which is printed as "none" because the cgroup is known; a cgroup that could not be read
    // gives "unknown".
    f.units = UnitsOf(f.cgroup);
    f.node = "host";
    f.started_ns = 1700000000123456789;
    f.attached_ns = 1700000001000000000;
    f.connections = 3;
    f.description = Known::kYes;
    f.scheduling = "SCHED_FIFO 10, real-time limit 99";
    // The two times are printed in the machine's time zone, so the expected text calls LocalTime
    // too and does not depend on where the test runs.
    EXPECT_EQ(FormatStatus(f),
              "name:          sample\n"
              "state:         live\n"
              "pid:           4321\n"
              "user:          msgkit (uid 998)\n"
              "executable:    /usr/bin/sample\n"
              "command line:  sample -p 7\n"
              "unit:          msgkit-sample.service\n"
              "user unit:     none\n"
              "cgroup:        /system.slice/msgkit-sample.service\n"
              "scope:         system\n"
              "node:          host\n"
              "started:       " +
                  LocalTime(f.started_ns) +
                  "\n"
                  "attached:      " +
                  LocalTime(f.attached_ns) +
                  "\n"
                  "connections:   3\n"
                  "description:   yes\n"
                  "scheduling:    SCHED_FIFO 10, real-time limit 99\n");
    auto json = JsonReader::Parse(FormatStatusJson(f));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->Find("pid")->number, 4321);
    EXPECT_EQ(json->Find("uid")->number, 998);
    EXPECT_EQ(json->Find("user")->text, "msgkit");
    EXPECT_EQ(json->Find("command_line")->items.size(), 3u);
    EXPECT_EQ(json->Find("unit")->text, "msgkit-sample.service");
    // What the text form calls "none" is null here.
    EXPECT_EQ(json->Find("user_unit")->kind, Json::kNull);
    // JSON times are in UTC, so they can be written out in full. The 123456789 ns past the second
    // are cut to .123.
    EXPECT_EQ(json->Find("started")->text, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(json->Find("attached")->text, "2023-11-14T22:13:21.000Z");
    EXPECT_EQ(json->Find("connections")->number, 3);
    EXPECT_TRUE(json->Find("description")->boolean);
    EXPECT_EQ(json->Find("scheduling")->text, "SCHED_FIFO 10, real-time limit 99");

    // Another user's process: only what the name itself tells.
    StatusFacts other;
    other.name = "program";
    other.live = true;
    other.scope = "system";
    other.pid = 77;
    other.uid = 4242;
    other.node = "host";
    // The uid is known without a user name, so the user line has the number in brackets and
    // nothing before it. Each fact that was not set must be called unknown and its line kept, not
    // dropped.
    const std::string shown = FormatStatus(other);
    for (const char* line :
         {"user:          (uid 4242)\n", "executable:    unknown\n", "command line:  unknown\n",
          "unit:          unknown\n", "cgroup:        unknown\n", "started:       unknown\n",
          "attached:      unknown\n", "connections:   unknown\n", "description:   unknown\n",
          "scheduling:    unknown\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
    json = JsonReader::Parse(FormatStatusJson(other));
    ASSERT_TRUE(json);
    // The keys stay in the object with the value null; a missing one would make Find return a null
    // pointer here.
    for (const char* key : {"user", "executable", "command_line", "unit", "cgroup", "started",
                            "attached", "connections", "description", "scheduling"})
        EXPECT_EQ(json->Find(key)->kind, Json::kNull) << key;
}

// ---------------------------------------------------------------------------
// ping statistics

TEST(Summarize, MedianOfTheMiddleAndNearestRankP99) {
    // Expected values are in the order min, median, p99, max. With four samples the median is the
    // mean of the middle two, (2 + 3) / 2 = 2.5. The p99 rank is 0.99 * 4 = 3.96, rounded up to 4,
    // so for so few samples p99 is the maximum. The samples are not sorted, so Summarize has to do
    // that.
    const struct {
        std::vector<double> samples;
        Stats expected;
    } cases[] = {
        {{5}, {5, 5, 5, 5}},
        {{3, 1}, {1, 2, 3, 3}},
        {{4, 1, 3, 2}, {1, 2.5, 4, 4}},
        {{9, 1, 5}, {1, 5, 9, 9}},
    };
    for (const auto& c : cases) {
        const Stats s = Summarize(c.samples);
        EXPECT_EQ(s.min, c.expected.min);
        EXPECT_EQ(s.median, c.expected.median);
        EXPECT_EQ(s.p99, c.expected.p99);
        EXPECT_EQ(s.max, c.expected.max);
    }
}

TEST(Summarize, OrderOfTheSamplesDoesNotMatter) {
    // The samples are 1 to n, so a sample's value is its rank. The p99 rank is 0.99 * n rounded
    // up: 99 for 100 samples, 99.99 and so 100 for 101, and 990 for 1000. The sizes cover a rank
    // that comes out whole and one that does not.
    for (int n : {100, 101, 1000}) {
        std::vector<double> samples(static_cast<size_t>(n));
        std::iota(samples.begin(), samples.end(), 1.0);  // 1..n
        // Seeded with n, so a failure comes back with the same order on the next run.
        std::shuffle(samples.begin(), samples.end(), std::mt19937(n));
        const Stats s = Summarize(samples);
        EXPECT_EQ(s.min, 1);
        EXPECT_EQ(s.max, n);
        // For 100 samples this is 50.5, between the middle two; for 101 it is 51, a sample itself.
        EXPECT_EQ(s.median, (n + 1) / 2.0) << n;
        // The smallest sample with at least 99% of them at or below it.
        EXPECT_EQ(s.p99, n == 100 ? 99 : n == 101 ? 100 : 990) << n;
    }
}

TEST(FormatStats, PlainAndJson) {
    // Times are printed with one decimal. 6.25 is exact in binary and lies halfway, so
    // printf-style rounding goes to the even digit and gives 6.2, while 10.96 becomes 11.0.
    const Stats s{5.04, 6.25, 10.96, 20};
    EXPECT_EQ(FormatStats("program", 0x100, 50, s),
              "50 round trips to 'program', type 0x100\n"
              "min 5.0 us, median 6.2 us, p99 11.0 us, max 20.0 us\n");
    // The first 26 characters reach up to the type, which is enough to check the singular "round
    // trip".
    EXPECT_EQ(FormatStats("p", 0x302, 1, s).substr(0, 26), "1 round trip to 'p', type ");
    const auto json = JsonReader::Parse(FormatStatsJson("program", 0x100, 50, s));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->Find("count")->number, 50);
    // The type is a plain number here, 0x100 = 256, since JSON has no hex numbers.
    EXPECT_EQ(json->Find("type")->number, 256);
    // The JSON values are rounded to one decimal as well: 5.04 is read back as 5.0.
    EXPECT_EQ(json->Find("min_us")->number, 5.0);
    EXPECT_EQ(json->Find("max_us")->number, 20.0);
}

}  // namespace
}  // namespace tool
