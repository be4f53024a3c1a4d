// The gateway's wire format, its bounded tables and its command line, in
// process: what a peer on NATS may send is checked field by field.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/gateway/envelope.h>
#include <msgkit/gateway/gateway.h>
#include <msgkit/gateway/nkey.h>
#include <msgkit/gateway/tables.h>

namespace msgkit::gateway {
namespace {

std::vector<uint8_t> Encoded(Envelope e) {
    std::vector<uint8_t> out;
    Encode(e, &out);
    return out;
}

Envelope Message(const std::string& text) {
    Envelope e;
    e.type = Type::kMessage;
    e.from = "node-a";
    e.src_session = 7;
    e.dst_session = 9;
    e.seq = 3;
    e.total = static_cast<uint32_t>(text.size());
    e.cap = 100;
    e.payload = reinterpret_cast<const uint8_t*>(text.data());
    e.payload_len = static_cast<uint32_t>(text.size());
    return e;
}

TEST(EnvelopeTest, RoundTripKeepsEveryField) {
    std::string text = "hello";
    Envelope in = Message(text);
    in.flags = kFlagGlobal;
    in.status = -5;
    in.err = 11;
    in.code = -3;
    in.value = 123456;
    std::vector<uint8_t> bytes = Encoded(in);
    ASSERT_EQ(bytes.size(), kHeaderSize + 6 + text.size());
    Envelope out;
    ASSERT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kNone);
    EXPECT_EQ(out.type, Type::kMessage);
    EXPECT_EQ(out.flags, kFlagGlobal);
    EXPECT_EQ(out.src_session, 7u);
    EXPECT_EQ(out.dst_session, 9u);
    EXPECT_EQ(out.seq, 3u);
    EXPECT_EQ(out.piece, 0u);
    EXPECT_EQ(out.pieces, 1u);
    EXPECT_EQ(out.total, text.size());
    EXPECT_EQ(out.status, -5);
    EXPECT_EQ(out.err, 11);
    EXPECT_EQ(out.cap, 100u);
    EXPECT_EQ(out.code, -3);
    EXPECT_EQ(out.value, 123456);
    EXPECT_EQ(out.from, "node-a");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.payload), out.payload_len), text);
}

TEST(EnvelopeTest, HeaderIsLittleEndian) {
    std::vector<uint8_t> bytes = Encoded(Message("x"));
    EXPECT_EQ(bytes[0], 0x4d);  // 'M' of the magic first
    EXPECT_EQ(bytes[8], 7);     // src_session's low byte
    EXPECT_EQ(bytes[9], 0);
}

// Each case spoils one field of a sound message envelope.
struct Spoilt {
    const char* what;
    size_t offset;
    uint8_t value;
    DecodeError expected;
};

TEST(EnvelopeTest, RefusesEachBadField) {
    const Spoilt cases[] = {
        {"magic", 0, 0x00, DecodeError::kMagic},
        {"version", 4, 9, DecodeError::kVersion},
        {"type zero", 5, 0, DecodeError::kType},
        {"type unknown", 5, 200, DecodeError::kType},
        {"node length longer than the data", 7, 60, DecodeError::kLength},
        {"node length over the limit", 7, 64, DecodeError::kLength},
        {"node with a slash", kHeaderSize + 2, '/', DecodeError::kNode},
        {"node with a control character", kHeaderSize, 0x01, DecodeError::kNode},
        {"piece past the count", 20, 5, DecodeError::kPieces},
        {"no pieces", 24, 0, DecodeError::kPieces},
        {"total past the limit", 31, 0x7f, DecodeError::kTotal},
        {"one piece short of its total", 28, 9, DecodeError::kTotal},
        {"capacity past the limit", 43, 0x7f, DecodeError::kTotal},
        {"payload length", 52, 2, DecodeError::kLength},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Encoded(Message("abcd"));
        bytes[c.offset] = c.value;
        Envelope out;
        EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), c.expected) << c.what;
    }
}

TEST(EnvelopeTest, RefusesShortAndTrailingBytes) {
    std::vector<uint8_t> bytes = Encoded(Message("abcd"));
    Envelope out;
    EXPECT_EQ(Decode(bytes.data(), kHeaderSize - 1, &out), DecodeError::kShort);
    EXPECT_EQ(Decode(nullptr, 0, &out), DecodeError::kShort);
    EXPECT_EQ(Decode(bytes.data(), bytes.size() - 1, &out), DecodeError::kLength);
    bytes.push_back(0);
    EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kLength);
    // Every cut of a sound envelope is refused, none read past the end.
    bytes.pop_back();
    for (size_t size = 0; size < bytes.size(); size++) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size));
        EXPECT_NE(Decode(cut.data(), cut.size(), &out), DecodeError::kNone) << size;
    }
}

TEST(EnvelopeTest, PayloadMustFitItsType) {
    Envelope out;
    std::string event(16, 'e');
    Envelope e;
    e.from = "b";
    e.type = Type::kEvent;
    e.payload = reinterpret_cast<const uint8_t*>(event.data());
    e.payload_len = 16;
    auto bytes = Encoded(e);
    EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kNone);
    e.payload_len = 15;
    bytes = Encoded(e);
    EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kPayload);

    for (const char* name : {"", "a/b", "..", ".hidden", "x\ny"}) {
        e.type = Type::kOpen;
        e.payload = reinterpret_cast<const uint8_t*>(name);
        e.payload_len = static_cast<uint32_t>(strlen(name));
        bytes = Encoded(e);
        EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kPayload) << name;
    }
    for (Type bare : {Type::kClose, Type::kProbe, Type::kProbeAnswer, Type::kAskAfter}) {
        e.type = bare;
        e.payload_len = 1;
        bytes = Encoded(e);
        EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kPayload)
            << static_cast<int>(bare);
        e.payload_len = 0;
        bytes = Encoded(e);
        EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kNone)
            << static_cast<int>(bare);
    }
}

TEST(EnvelopeTest, NamesRoundTripAndRefuseDamage) {
    std::vector<ExportedName> in = {{"sample", false}, {"clock", true}};
    std::vector<uint8_t> bytes;
    EncodeNames(in, &bytes);
    std::vector<ExportedName> out;
    ASSERT_TRUE(DecodeNames(bytes.data(), bytes.size(), &out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].name, "clock");
    EXPECT_TRUE(out[1].global);
    for (size_t size = 0; size < bytes.size(); size++)
        EXPECT_FALSE(DecodeNames(bytes.data(), size, &out)) << size;
    auto spoilt = bytes;
    spoilt[2] = 7;  // flags
    EXPECT_FALSE(DecodeNames(spoilt.data(), spoilt.size(), &out));
    spoilt = bytes;
    spoilt[4] = '/';
    EXPECT_FALSE(DecodeNames(spoilt.data(), spoilt.size(), &out));
    spoilt = bytes;
    spoilt.push_back(0);
    EXPECT_FALSE(DecodeNames(spoilt.data(), spoilt.size(), &out));
    EncodeNames({}, &bytes);
    EXPECT_TRUE(DecodeNames(bytes.data(), bytes.size(), &out));
    EXPECT_TRUE(out.empty());
}

TEST(SubjectTokenTest, EscapesAllButSafeCharacters) {
    EXPECT_EQ(SubjectToken("node-1_A"), "node-1_A");
    EXPECT_EQ(SubjectToken("a.b"), "a~2Eb");
    EXPECT_EQ(SubjectToken("*>"), "~2A~3E");
    EXPECT_EQ(SubjectToken("x y~"), "x~20y~7E");
    EXPECT_EQ(SubjectToken("\xc3\xa9"), "~C3~A9");
    // Distinct names stay distinct.
    EXPECT_NE(SubjectToken("a.b"), SubjectToken("a~2Eb"));
}

TEST(EnvelopeTest, HeartbeatsCarryAVersionAndNamesComeApart) {
    Envelope beat;
    beat.type = Type::kHeartbeat;
    beat.from = "node-042";
    beat.seq = 7;
    beat.cap = 1000;
    std::vector<uint8_t> bytes = Encoded(beat);
    // Whatever the node exports: the figure docs/across-machines.md uses.
    EXPECT_EQ(bytes.size(), kHeaderSize + 8);
    Envelope out;
    ASSERT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kNone);
    EXPECT_EQ(out.seq, 7u);
    EXPECT_EQ(out.cap, 1000u);
    const std::string list = "xx";
    beat.payload = reinterpret_cast<const uint8_t*>(list.data());
    beat.payload_len = 2;
    bytes = Encoded(beat);
    EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), DecodeError::kPayload);

    struct Case {
        Type type;
        uint32_t piece, pieces, total;
        const char* payload;
        DecodeError expected;
    };
    const Case cases[] = {
        {Type::kNames, 0, 1, 2, "xx", DecodeError::kNone},
        {Type::kNames, 0, 2, 5, "xx", DecodeError::kNone},
        {Type::kNames, 2, 2, 5, "xx", DecodeError::kPieces},
        {Type::kNames, 0, 1, 3, "xx", DecodeError::kTotal},
        {Type::kNames, 0, 2, kMaxNamesBytes + 1, "xx", DecodeError::kTotal},
        {Type::kNamesWanted, 0, 1, 0, "node-a", DecodeError::kNone},
        {Type::kNamesWanted, 0, 1, 0, "a/b", DecodeError::kPayload},
        {Type::kNamesWanted, 0, 1, 0, "", DecodeError::kPayload},
    };
    for (const Case& c : cases) {
        Envelope e;
        e.type = c.type;
        e.from = "node-b";
        e.piece = c.piece;
        e.pieces = c.pieces;
        e.total = c.total;
        e.payload = reinterpret_cast<const uint8_t*>(c.payload);
        e.payload_len = static_cast<uint32_t>(strlen(c.payload));
        bytes = Encoded(e);
        EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), c.expected)
            << static_cast<int>(c.type) << " " << c.payload;
    }
}

TEST(EnvelopeTest, DescriptionsAskForANameAndComeInBoundedPieces) {
    struct Case {
        Type type;
        uint32_t piece, pieces, total;
        int32_t err;
        const char* payload;
        DecodeError expected;
    };
    const Case cases[] = {
        {Type::kDescribe, 0, 1, 0, 0, "sample", DecodeError::kNone},
        {Type::kDescribe, 0, 1, 0, 0, "a/b", DecodeError::kPayload},
        {Type::kDescribe, 0, 1, 0, 0, "", DecodeError::kPayload},
        {Type::kDescription, 0, 1, 4, 0, "text", DecodeError::kNone},
        {Type::kDescription, 0, 3, 9, 0, "tex", DecodeError::kNone},
        {Type::kDescription, 3, 3, 9, 0, "tex", DecodeError::kPieces},
        {Type::kDescription, 0, 1, 5, 0, "text", DecodeError::kTotal},
        {Type::kDescription, 0, 2, kMaxDescriptionBytes + 1, 0, "text", DecodeError::kTotal},
        {Type::kDescription, 0, 1, 0, ENODATA, "", DecodeError::kNone},
        {Type::kDescription, 0, 1, 4, ENODATA, "text", DecodeError::kPayload},
    };
    for (const Case& c : cases) {
        Envelope e;
        e.type = c.type;
        e.from = "node-b";
        e.piece = c.piece;
        e.pieces = c.pieces;
        e.total = c.total;
        e.err = c.err;
        e.payload = reinterpret_cast<const uint8_t*>(c.payload);
        e.payload_len = static_cast<uint32_t>(strlen(c.payload));
        Envelope out;
        const std::vector<uint8_t> bytes = Encoded(e);
        EXPECT_EQ(Decode(bytes.data(), bytes.size(), &out), c.expected)
            << static_cast<int>(c.type) << " " << c.payload;
    }
}

TEST(SubjectTest, TheLastTokenNamesTheSender) {
    struct Case {
        const char* subject;
        const char* from;
        bool names;
    };
    const Case cases[] = {
        {"msgkit.hb.a", "a", true},
        {"msgkit.srv.b.a", "a", true},
        {"msgkit.cli.a.b", "a", false},
        {"msgkit.hb.a.b", "a", false},
        {"msgkit.global.echo.n~2Ex", "n.x", true},
        {"msgkit.global.echo.n.x", "n.x", false},
        {"a", "a", false},
        {"msgkit.hb.", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SubjectNamesSender(c.subject, c.from), c.names) << c.subject;
}

TEST(SubjectTest, PermissionsGrantANodeOnlyItsOwnSubjects) {
    EXPECT_EQ(NatsPermissions("msgkit", "a", {"echo", "clock", "echo"}),
              "permissions {\n"
              "  publish {\n"
              "    allow: [\"msgkit.open.*.a\", \"msgkit.srv.*.a\", \"msgkit.cli.*.a\", "
              "\"msgkit.global.*.a\", "
              "\"msgkit.hb.a\"]\n"
              "  }\n"
              "  subscribe {\n"
              "    allow: [\"msgkit.open.a.*\", \"msgkit.srv.a.*\", \"msgkit.cli.a.*\", "
              "\"msgkit.reply.a.*\", "
              "\"msgkit.hb.*\", \"msgkit.global.clock.* msgkit.global\", \"msgkit.global.echo.* "
              "msgkit.global\"]\n"
              "  }\n"
              "}\n");
    // Node names and global names are tokens, whatever they hold.
    const std::string other = NatsPermissions("p.q", "n.x", {"a b"});
    EXPECT_NE(other.find("\"p.q.hb.n~2Ex\""), std::string::npos) << other;
    EXPECT_NE(other.find("\"p.q.global.a~20b.* p.q.global\""), std::string::npos) << other;
    EXPECT_EQ(other.find("n.x"), std::string::npos) << other;
}

TEST(RedactTest, PasswordsAndTokensInUrlsAreHidden) {
    struct Case {
        const char* url;
        const char* shown;
        const char* anonymous;  // what the login check connects to
    };
    const Case cases[] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://u:secret@hub:4222", "nats://u:***@hub:4222", "nats://hub:4222"},
        {"tls://s3cr3t-token@hub:4222", "tls://***@hub:4222", "tls://hub:4222"},
        {"u:secret@hub", "u:***@hub", "hub"},
        {"nats://hub:4222/x@y", "nats://hub:4222/x@y", "nats://hub:4222/x@y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
        EXPECT_EQ(WithoutCredentials(c.url), c.anonymous) << c.url;
    }
}

TEST(NkeyTest, APublicKeyComesFromItsSeed) {
    if (!CanDerivePublicKeys()) GTEST_SKIP() << "built without libsodium";
    // The key pair of RFC 8032's first Ed25519 test vector, as nkeys.
    const std::string seed = "SUAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YALCA";
    std::string pub, error;
    ASSERT_TRUE(UserPublicKeyFromSeed(seed, &pub, &error)) << error;
    EXPECT_EQ(pub, "UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL");
    std::string damaged = seed;
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {damaged, seed.substr(0, 57), std::string(58, '1'), pub}) {
        error.clear();
        EXPECT_FALSE(UserPublicKeyFromSeed(bad, &pub, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(AssemblyTest, PutsPiecesTogetherWithinTheBudget) {
    Budget budget(10);
    Assembly a;
    ASSERT_TRUE(a.Start(6, 2, &budget));
    EXPECT_EQ(budget.used(), 6u);
    const uint8_t data[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(a.Add(0, 2, 6, data, 4), Assembly::Result::kMore);
    EXPECT_EQ(a.Add(1, 2, 6, data + 4, 2), Assembly::Result::kDone);
    EXPECT_EQ(a.data(), std::vector<uint8_t>(data, data + 6));
    Assembly over;
    EXPECT_FALSE(over.Start(5, 2, &budget));  // 6 + 5 > 10
    a.Release();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(over.Start(5, 2, &budget));
}

TEST(AssemblyTest, RefusesPiecesThatDoNotFit) {
    const uint8_t data[8] = {};
    struct Case {
        const char* what;
        uint32_t piece, pieces, total;
        size_t size;
    } cases[] = {
        {"a piece out of turn", 1, 2, 6, 3},
        {"another count", 0, 3, 6, 3},
        {"another total", 0, 2, 7, 3},
        {"more than the total", 0, 2, 6, 7},
    };
    for (const auto& c : cases) {
        Budget budget(100);
        Assembly a;
        ASSERT_TRUE(a.Start(6, 2, &budget));
        EXPECT_EQ(a.Add(c.piece, c.pieces, c.total, data, c.size), Assembly::Result::kBad)
            << c.what;
    }
    Budget budget(100);
    Assembly a;
    ASSERT_TRUE(a.Start(6, 2, &budget));
    ASSERT_EQ(a.Add(0, 2, 6, data, 2), Assembly::Result::kMore);
    EXPECT_EQ(a.Add(1, 2, 6, data, 2), Assembly::Result::kBad);  // ends short
    Assembly idle;
    EXPECT_EQ(idle.Add(0, 1, 1, data, 1), Assembly::Result::kBad);  // never started
}

TEST(BudgetTest, ABudgetWithinAnotherTakesFromBoth) {
    Budget all(100);
    Budget part(60, &all);
    EXPECT_TRUE(part.Take(50));
    EXPECT_FALSE(part.Take(20));  // past its own limit
    EXPECT_TRUE(all.Take(45));    // 95 of 100
    EXPECT_FALSE(part.Take(6));   // within its own, past the wider one
    EXPECT_EQ(part.used(), 50u);
    EXPECT_EQ(all.used(), 95u);
    part.Give(80);  // never more than it took
    EXPECT_EQ(part.used(), 0u);
    EXPECT_EQ(all.used(), 45u);
}

TEST(RateBucketTest, TakesABurstThenTheRate) {
    RateBucket bucket(100, 10);  // 100 a second, 10 at once
    int taken = 0;
    for (int i = 0; i < 50; ++i) taken += bucket.Take(1000);
    EXPECT_EQ(taken, 10);
    EXPECT_FALSE(bucket.Take(1005));  // half of one more
    EXPECT_TRUE(bucket.Take(1010));
    taken = 0;
    for (int i = 0; i < 50; ++i) taken += bucket.Take(3000);  // never more than the burst
    EXPECT_EQ(taken, 10);
    EXPECT_FALSE(bucket.Take(2000));  // a clock that goes back gives nothing
}

TEST(ReplyRoomTest, RoomIsWritableAndNothingWithoutSize) {
    ReplyRoom none(0);
    EXPECT_EQ(none.data(), nullptr);
    ReplyRoom room(64u << 20);
    ASSERT_NE(room.data(), nullptr);
    room.data()[0] = 1;
    room.data()[(64u << 20) - 1] = 2;
    EXPECT_EQ(room.data()[0] + room.data()[(64u << 20) - 1], 3);
}

TEST(FairQueueTest, TakesNodesInTurnAndKeepsEachWithinItsCap) {
    FairQueue q(2);
    std::vector<std::string> ran;
    auto job = [&](const std::string& tag) { return [&ran, tag] { ran.push_back(tag); }; };
    EXPECT_TRUE(q.Push("a", job("a1")));
    EXPECT_TRUE(q.Push("a", job("a2")));
    EXPECT_FALSE(q.Push("a", job("a3")));  // over the cap
    EXPECT_TRUE(q.Push("a", job("close"), true));
    EXPECT_TRUE(q.Push("b", job("b1")));
    FairQueue::Job j;
    std::string node;
    std::vector<std::string> nodes;
    while (q.Pop(&j, &node)) {
        j();
        nodes.push_back(node);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2", "close"}));
    EXPECT_EQ(q.Load("a"), 3u);  // running until Done
    EXPECT_FALSE(q.Push("a", job("a4")));
    for (const auto& n : nodes) q.Done(n);
    EXPECT_EQ(q.Load("a"), 0u);
    EXPECT_TRUE(q.Push("a", job("a5")));
}

// The command line, as the gateway's users and tests give it.
bool Parse(std::vector<std::string> args, Options* o, std::string* error) {
    args.insert(args.begin(), "msgkit-gateway");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(OptionsTest, TakesTheWholeCommandLine) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--node",
                       "a",
                       "--nats",
                       "nats://h1:1,nats://h2:2",
                       "--export",
                       "sample",
                       "--export",
                       "*",
                       "--export-global",
                       "clock",
                       "--prefix",
                       "p.q",
                       "--heartbeat",
                       "200",
                       "--node-timeout",
                       "900",
                       "--system",
                       "--creds",
                       "c",
                       "--nkey-seed",
                       "s",
                       "--user",
                       "u",
                       "--token-file",
                       "t",
                       "--tls",
                       "--tls-ca",
                       "ca",
                       "--tls-cert",
                       "cert",
                       "--tls-key",
                       "key",
                       "--verbose",
                       "--insecure",
                       "--max-names",
                       "10000",
                       "--max-jobs",
                       "64",
                       "--max-workers",
                       "32",
                       "--max-unassembled",
                       "16",
                       "--max-memory",
                       "48",
                       "--max-opens",
                       "50",
                       "--max-sessions",
                       "7",
                       "--print-nats-permissions"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.node, "a");
    EXPECT_EQ(o.servers, (std::vector<std::string>{"nats://h1:1", "nats://h2:2"}));
    EXPECT_EQ(o.exports, (std::vector<std::string>{"sample", "*"}));
    EXPECT_EQ(o.globals, (std::vector<std::string>{"clock"}));
    EXPECT_EQ(o.prefix, "p.q");
    EXPECT_EQ(o.heartbeat_ms, 200);
    EXPECT_EQ(o.node_timeout_ms, 900);
    EXPECT_TRUE(o.system && o.tls && o.verbose && o.insecure);
    EXPECT_EQ(o.tls_key, "key");
    EXPECT_EQ(o.max_names, 10000);
    EXPECT_EQ(o.max_jobs, 64);
    EXPECT_EQ(o.max_workers, 32);
    EXPECT_EQ(o.max_unassembled_mib, 16);
    EXPECT_EQ(o.max_memory_mib, 48);
    EXPECT_EQ(o.max_opens, 50);
    EXPECT_EQ(o.max_sessions, 7);
    EXPECT_TRUE(o.print_permissions);
    Options defaults;
    ASSERT_TRUE(Parse({}, &defaults, &error));
    EXPECT_EQ(defaults.servers, (std::vector<std::string>{"nats://127.0.0.1:4222"}));
    EXPECT_EQ(defaults.prefix, "msgkit");
    EXPECT_TRUE(defaults.exports.empty());
    EXPECT_FALSE(defaults.insecure);
    EXPECT_EQ(defaults.max_names, 1024);
    EXPECT_EQ(defaults.max_jobs, 128);
    EXPECT_EQ(defaults.max_workers, 256);
    EXPECT_EQ(defaults.max_unassembled_mib, 256);
    EXPECT_EQ(defaults.max_memory_mib, 256);
    EXPECT_EQ(defaults.max_opens, 1000);
    EXPECT_EQ(defaults.max_sessions, 4096);
}

TEST(OptionsTest, RefusesBadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"--node"},
        {"--node", "a/b"},
        {"--node", ""},
        {"--export", "a/b"},
        {"--export-global", "*"},
        {"--heartbeat", "0"},
        {"--heartbeat", "10x"},
        {"--heartbeat", "1000", "--node-timeout", "500"},
        {"--prefix", "a b"},
        {"--prefix", "a.>"},
        {"--tls-cert", "c"},
        {"--max-names", "0"},
        {"--max-names", "65536"},
        {"--max-jobs", "-1"},
        {"--max-workers"},
        {"--max-workers", "1"},
        {"--max-unassembled", "4096"},
        {"--max-memory", "0"},
        {"--max-memory", "4096"},
        {"--max-opens", "0"},
        {"--max-sessions", "1000001"},
        {"--frobnicate"},
        {"extra"},
    };
    for (const auto& args : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(args, &o, &error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace msgkit::gateway
