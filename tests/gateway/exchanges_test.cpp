// Every exchange of the kit across two nodes: a server on node A, exported
// by A's gateway, and clients on node B (this process) that open "A/NAME"
// and must see what a local client sees: statuses, reply bytes, MsgError's
// errno, MsgRead/MsgWrite of whole messages, pulses and delivered events;
// the sender's node at the server; ENOENT at once for what nobody serves
// or exports; the operator's tool on remote names.
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/program/IProgram.h>
#include <msgkit/sample/ISample.h>
#include <msgkit/sample/sample_protocol.h>

#include "echo_protocol.h"
#include "gateway_test.h"
#include "tick_watch.h"

namespace gateway {
namespace {

constexpr int kMiB = 1024 * 1024;

// Two nodes on one NATS server: A serves (its gateway started with
// `exports`), B is this process.
class Across : public GatewayTest {
protected:
    ::testing::AssertionResult StartNodes(const std::vector<std::string>& exports,
                                          const std::vector<std::string>& nats_args = {}) {
        ::testing::AssertionResult ok = StartNats(nats_args);
        if (!ok) return ok;
        a = &AddNode("A", exports);
        b = &AddNode("B");
        if (!(ok = StartGateway(*a)) || !(ok = StartGateway(*b))) return ok;
        return ::testing::AssertionSuccess();
    }

    // Starts `exe` on node A and waits until it has attached `name`.
    ::testing::AssertionResult StartOnA(Child* server, const std::string& exe,
                                        const std::string& name,
                                        const std::vector<std::string>& args = {}) {
        *server = SpawnOn(*a, exe, args);
        if (!WaitForNameOn(*a, name, server))
            return ::testing::AssertionFailure()
                   << exe << " did not attach " << name << ": " << server->Wait();
        return ::testing::AssertionSuccess();
    }

    // Opens a proxy's connection, retried until node B knows node A's names.
    ::testing::AssertionResult Open(IServer& proxy) {
        WaitUntil([&] { return proxy.Open() == 0; });
        if (!proxy.IsOpen())
            return ::testing::AssertionFailure()
                   << "open " << proxy.name << ": " << strerror(errno) << "\n"
                   << GatewayLogs();
        return ::testing::AssertionSuccess();
    }

    Node* a = nullptr;
    Node* b = nullptr;
};

// The sample server on node A, and `client` connected to it as "A/sample".
class SampleAcross : public Across {
protected:
    ::testing::AssertionResult Start(const std::vector<std::string>& args = {}) {
        ::testing::AssertionResult ok = StartNodes({"--export", "sample"});
        if (!ok || !(ok = StartOnA(&server, "sample", SAMPLE_NAME, args))) return ok;
        client.name = "A/sample";
        return Open(client);
    }

    // Stops the server with the stop message, sent across.
    void Stop() {
        EXPECT_EQ(client.Complete(), 0) << strerror(errno);
        const Outcome end = server.Wait();
        EXPECT_TRUE(end.Exited(0)) << end;
    }

    bool WaitForOutput(const std::string& text) {
        const bool seen = WaitUntil([&] { return server.Out().find(text) != std::string::npos; });
        EXPECT_TRUE(seen) << "no \"" << text << "\" in: " << server.Out();
        return seen;
    }

    Child server;
    ISample client;
};

// ---------------------------------------------------------------------------
// The sample service

struct ValueCase {
    std::vector<std::string> args;
    int32_t in;
    int32_t expected;  // InOut(in)
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << "in " << c.in; }

class ValuesAcross : public SampleAcross, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValuesAcross, InStoresOutFetchesInOutAdds) {
    const ValueCase& c = GetParam();
    ASSERT_TRUE(Start(c.args));
    int out = -1;
    EXPECT_EQ(client.Out(&out), 0);
    EXPECT_EQ(out, 0) << "nothing stored yet";
    EXPECT_EQ(client.In(c.in), 0);
    EXPECT_EQ(client.Out(&out), 0);
    EXPECT_EQ(out, c.in);
    EXPECT_EQ(client.InOut(c.in, &out), 0);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(client.Cmd(), 0);
    Stop();
}

INSTANTIATE_TEST_SUITE_P(P, ValuesAcross,
                         ::testing::Values(ValueCase{{}, 5, 105}, ValueCase{{"-p", "7"}, 5, 12},
                                           ValueCase{{"-p", "7"}, INT32_MAX, INT32_MIN + 6}));

TEST_F(SampleAcross, DelayedClientsAreEachAnsweredOnceByTheNextTick) {
    ASSERT_TRUE(Start({"-f"}));
    int out = -1;
    EXPECT_EQ(client.Delayed(50, &out), 0);
    EXPECT_EQ(out, 150);
    constexpr int kClients = 8;
    std::vector<std::future<std::pair<int, int>>> futures;
    for (int i = 0; i < kClients; ++i)
        futures.push_back(std::async(std::launch::async, [i] {
            ipc::SetSendTimeout(static_cast<int>(kTimeout.count()));
            ISample other;
            other.name = "A/sample";
            if (other.Open() == -1) return std::make_pair(-2, errno);
            int value = -1;
            const int rc = other.Delayed(i, &value);
            return std::make_pair(rc, rc == 0 ? value : errno);
        }));
    for (int i = 0; i < kClients; ++i) {
        const std::pair<int, int> result = futures[static_cast<size_t>(i)].get();
        EXPECT_EQ(result.first, 0) << "client " << i << ": " << strerror(result.second);
        EXPECT_EQ(result.second, i + 100) << "client " << i;
    }
    const std::string printed = server.Out();
    for (int i = 0; i < kClients; ++i) {
        const std::string line = "Delayed " + std::to_string(i) + " -> ";
        const size_t first = printed.find(line);
        EXPECT_NE(first, std::string::npos) << printed;
        EXPECT_EQ(printed.find(line, first + 1), std::string::npos) << "answered twice:\n"
                                                                    << printed;
    }
    Stop();
}

std::vector<char> Pattern(size_t length) {
    std::vector<char> data(length);
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

struct VectorsCase {
    int length;
    int capacity;
};

void PrintTo(const VectorsCase& c, std::ostream* os) {
    *os << c.length << " bytes, capacity " << c.capacity;
}

class VectorsAcross : public SampleAcross, public ::testing::WithParamInterface<VectorsCase> {};

// The reply is the data reversed, cut to the capacity, nothing past it
// touched: the server reads the whole message and writes the whole reply
// across, however large.
TEST_P(VectorsAcross, RepliesTheDataReversedWithinTheCapacity) {
    const VectorsCase& c = GetParam();
    ASSERT_TRUE(Start());
    std::vector<char> data = Pattern(static_cast<size_t>(c.length));
    constexpr size_t kGuard = 64;
    constexpr char kUntouched = '\xA5';
    std::vector<char> buffer(static_cast<size_t>(c.capacity) + kGuard, kUntouched);
    int size = c.capacity;
    EXPECT_EQ(client.Vectors(data.data(), c.length, buffer.data(), &size), 0) << strerror(errno);
    EXPECT_EQ(size, c.length);
    const size_t back = static_cast<size_t>(std::min(c.length, c.capacity));
    std::vector<char> expected(data.rbegin(), data.rbegin() + static_cast<long>(back));
    expected.resize(buffer.size(), kUntouched);
    EXPECT_TRUE(buffer == expected)
        << "first difference at "
        << std::mismatch(buffer.begin(), buffer.end(), expected.begin()).first - buffer.begin();
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Sizes, VectorsAcross,
                         ::testing::Values(VectorsCase{0, 0}, VectorsCase{5, 5}, VectorsCase{5, 2},
                                           VectorsCase{5, 100},
                                           VectorsCase{64 * 1024 + 3, 64 * 1024 + 3},
                                           VectorsCase{6 * kMiB + 7, 6 * kMiB + 7},
                                           VectorsCase{6 * kMiB, 1000},
                                           VectorsCase{1000, 6 * kMiB}),
                         [](const ::testing::TestParamInfo<VectorsCase>& info) {
                             return "length" + std::to_string(info.param.length) + "_capacity" +
                                    std::to_string(info.param.capacity);
                         });

// The server's MsgError reaches the client as its errno; reply data is not
// written; the connection goes on.
TEST_F(SampleAcross, InconsistentVectorsRequestsFailWithEinval) {
    ASSERT_TRUE(Start());
    const struct {
        const char* what;
        int32_t length, capacity;
        size_t sent;
    } cases[] = {{"negative length", -1, 16, 0},
                 {"length beyond the data", 100, 100, 10},
                 {"largest length, no data", INT32_MAX, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> msg(sizeof(sample_vectors_msg_t) + c.sent, 'x');
        const sample_vectors_msg_t header{MSG_VECTORS, 0, c.length, c.capacity};
        memcpy(msg.data(), &header, sizeof header);
        char reply[4 + 16];
        memset(reply, 0x5A, sizeof reply);
        errno = 0;
        EXPECT_EQ(ipc::MsgSend(client.coid, msg.data(), msg.size(), reply, sizeof reply), -1);
        EXPECT_EQ(errno, EINVAL) << strerror(errno);
        EXPECT_EQ(reply[0], 0x5A) << "reply data was written";
    }
    int out = -1;
    EXPECT_EQ(client.InOut(1, &out), 0);
    EXPECT_EQ(out, 101);
    Stop();
}

TEST_F(SampleAcross, PulsesReachTheServerInOrder) {
    ASSERT_TRUE(Start({"-f"}));
    EXPECT_EQ(client.Pulse(42), 0);
    EXPECT_EQ(client.Pulse(-7), 0);
    ASSERT_TRUE(WaitForOutput("Pulse 42\nPulse -7\n"));
    int out = 0;
    EXPECT_EQ(client.Out(&out), 0);
    EXPECT_EQ(out, -7) << "the last pulse's value is stored";
    Stop();
}

// Types next to the sample range get the generic warning and 89.
TEST_F(SampleAcross, TypesOutsideTheRangeGetTheGenericWarning) {
    ASSERT_TRUE(Start());
    for (msg_type_t type : {msg_type_t{0x2FF}, msg_type_t{0x306}}) {
        const sample_value_msg_t msg{type, 0, 0};
        EXPECT_EQ(ipc::MsgSend(client.coid, &msg, sizeof msg, nullptr, 0), STATUS_NOT_SUPPORTED)
            << type;
    }
    EXPECT_EQ(client.CompleteByPulse(), 0);
    const Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.err,
              "sample: unsupported command type=767\nsample: unsupported command type=774\n");
}

using msgkit::test::TickWatch;

// The server's MsgDeliverEvent lands on the client's own channel, on node B.
TEST_F(SampleAcross, DeliveredEventsReachTheClientsChannel) {
    ASSERT_TRUE(Start());
    TickWatch watch;
    ASSERT_TRUE(watch.ok());
    ASSERT_EQ(watch.Register(client), 0);
    const std::vector<int> ticks = watch.During(Millis(3500));
    ASSERT_GE(ticks.size(), 2u) << GatewayLogs();
    EXPECT_LE(ticks.size(), 6u);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], ticks[0] + static_cast<int>(i));
    Stop();
}

// ---------------------------------------------------------------------------
// The program service and the generic protocol, both flavours

struct Flavour {
    const char* exe;
    const char* name;
    msg_type_t unsupported;
};
const Flavour kFlavours[] = {
    {"server", "server", 0x300},
    {"program", "program", 0x301},
    {"procedural-server", "server", 0x300},
    {"procedural-program", "program", 0x301},
};
void PrintTo(const Flavour& flavour, std::ostream* os) { *os << flavour.exe; }
std::string FlavourName(const ::testing::TestParamInfo<Flavour>& info) {
    std::string name = info.param.exe;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class GenericAcross : public Across, public ::testing::WithParamInterface<Flavour> {};

int SendType(int coid, msg_type_t type, size_t bytes = sizeof(msg_type_t)) {
    std::vector<char> msg(std::max(bytes, sizeof type), 0);
    memcpy(msg.data(), &type, sizeof type);
    return ipc::MsgSend(coid, msg.data(), msg.size(), nullptr, 0);
}

// The generic table's statuses and warnings, as a local client gets them;
// a close message is answered like any other and leaves the connection
// open (name_close's disconnect ends it); the stop message ends the remote
// server cleanly.
TEST_P(GenericAcross, MessagesGetTheirStatusAndTheStopEndsTheServer) {
    const Flavour& flavour = GetParam();
    ASSERT_TRUE(StartNodes({"--export", "*"}));
    Child server;
    ASSERT_TRUE(StartOnA(&server, flavour.exe, flavour.name));
    IServer client;
    const std::string remote = std::string("A/") + flavour.name;
    client.name = remote.c_str();
    ASSERT_TRUE(Open(client));
    const struct {
        msg_type_t type;
        size_t bytes;
        int status;
        bool warned;
    } cases[] = {
        {MSG_IO_CONNECT, 2, STATUS_OK, false},
        {MSG_EVENT_FOR_DELIVERING, sizeof(msg_event_for_delivering_t), STATUS_OK, false},
        {flavour.unsupported, 2, STATUS_NOT_SUPPORTED, true},
        {flavour.unsupported, 64, STATUS_NOT_SUPPORTED, true},
        {0xFFFF, 2, STATUS_NOT_SUPPORTED, true},
        {0x0000, 2, STATUS_NOT_SUPPORTED, true},
        {MSG_IO_CLOSE, 4, STATUS_OK, false},
        {flavour.unsupported, 2, STATUS_NOT_SUPPORTED,
         true},  // still connected after the close message
    };
    std::string expected_err;
    for (const auto& c : cases) {
        EXPECT_EQ(SendType(client.coid, c.type, c.bytes), c.status)
            << "type " << c.type << ": " << strerror(errno);
        if (c.warned)
            expected_err += std::string(flavour.exe) +
                            ": unsupported command type=" + std::to_string(c.type) + "\n";
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Err() == expected_err; })) << server.Err();
    IServer stopper;
    stopper.name = remote.c_str();
    ASSERT_TRUE(Open(stopper));
    if (std::string(flavour.name) == "program") {
        IProgram program;
        program.name = remote.c_str();
        ASSERT_TRUE(Open(program));
        EXPECT_EQ(program.Func(), 0) << strerror(errno);
    }
    EXPECT_EQ(stopper.Complete(), 0) << strerror(errno);
    const Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.err, expected_err);
    EXPECT_EQ(end.out, "");
}

INSTANTIATE_TEST_SUITE_P(Flavours, GenericAcross, ::testing::ValuesIn(kFlavours), FlavourName);

// ---------------------------------------------------------------------------
// The suite's echo server: errnos, whole messages, nodes, disconnects

class EchoAcross : public Across {
protected:
    ::testing::AssertionResult Start() {
        ::testing::AssertionResult ok = StartNodes({"--export", "echo"});
        if (!ok || !(ok = StartOnA(&server, "gateway-echo-server", "echo", {"echo", "A"})))
            return ok;
        coid = OpenRemote("A/echo");
        if (coid == -1)
            return ::testing::AssertionFailure()
                   << "open A/echo: " << strerror(errno) << GatewayLogs();
        return ::testing::AssertionSuccess();
    }

    echo_counts_t Counts() {
        echo_counts_t counts{};
        const msg_header_t query{MSG_QUERY};
        EXPECT_EQ(ipc::MsgSend(coid, &query, sizeof query, &counts, sizeof counts), 0)
            << strerror(errno);
        return counts;
    }

    Child server;
    int coid = -1;
};

TEST_F(EchoAcross, MsgErrorsErrnoReachesTheSender) {
    ASSERT_TRUE(Start());
    for (int error : {EPERM, ENOENT, EINVAL, ENOSPC, ETIMEDOUT, EHOSTUNREACH}) {
        const echo_request_t request{MSG_FAIL, 0, 0, error};
        errno = 0;
        EXPECT_EQ(ipc::MsgSend(coid, &request, sizeof request, nullptr, 0), -1) << error;
        EXPECT_EQ(errno, error) << strerror(errno);
    }
    const echo_request_t ok{MSG_FAIL, 0, 0, ipc::EOK};
    EXPECT_EQ(ipc::MsgSend(coid, &ok, sizeof ok, nullptr, 0), 0)
        << "MsgError with EOK: " << strerror(errno);
}

// A client learns the reply's real length across the gateways as it does
// locally: also when its buffer holds less.
TEST_F(EchoAcross, TheReplysRealLengthCrosses) {
    ASSERT_TRUE(Start());
    for (size_t room : {size_t{0}, size_t{16}, sizeof(echo_reply_t), size_t{1000}}) {
        const echo_request_t request{MSG_ECHO, 0, 3, static_cast<int32_t>(room)};
        std::vector<char> reply(room + 1, '\x5A');
        ipc::iov_t siov, riov;
        ipc::SETIOV(&siov, &request, sizeof request);
        ipc::SETIOV(&riov, reply.data(), room);
        size_t rbytes = 0;
        EXPECT_EQ(ipc::MsgSendvl(coid, &siov, 1, &riov, 1, &rbytes), 0) << strerror(errno);
        EXPECT_EQ(rbytes, sizeof(echo_reply_t)) << "a buffer of " << room;
        EXPECT_EQ(reply[room], '\x5A') << "written past a buffer of " << room;
    }
}

struct BulkCase {
    size_t message;
    size_t reply;       // what the server writes after its reply header
    size_t reply_room;  // what the client offers after the header
};

void PrintTo(const BulkCase& c, std::ostream* os) {
    *os << c.message << " bytes, reply " << c.reply << " in " << c.reply_room;
}

class BulkAcross : public EchoAcross, public ::testing::WithParamInterface<BulkCase> {};

// The server MsgReads the whole message in pieces and MsgWrites the reply
// past its header; the client gets every byte that fits its buffer and
// nothing beyond.
TEST_P(BulkAcross, TheServerReadsAndWritesTheWholeMessage) {
    const BulkCase& c = GetParam();
    ASSERT_TRUE(Start());
    std::vector<char> msg = Pattern(c.message);
    const echo_bulk_t header{MSG_BULK, 0, static_cast<uint32_t>(c.reply)};
    memcpy(msg.data(), &header, sizeof header);
    constexpr size_t kGuard = 64;
    std::vector<char> reply(sizeof(echo_bulk_reply_t) + c.reply_room + kGuard, '\x5A');
    ipc::iov_t siov, riov;
    ipc::SETIOV(&siov, msg.data(), msg.size());
    ipc::SETIOV(&riov, reply.data(), reply.size() - kGuard);
    size_t rbytes = 0;
    ASSERT_EQ(ipc::MsgSendvl(coid, &siov, 1, &riov, 1, &rbytes), 0) << strerror(errno);
    // The reply's header, or as far as the writes reached.
    EXPECT_EQ(rbytes, sizeof(echo_bulk_reply_t) + std::min(c.reply, c.reply_room));
    echo_bulk_reply_t got;
    memcpy(&got, reply.data(), sizeof got);
    EXPECT_EQ(got.length, c.message);
    EXPECT_EQ(got.sum, Fnv1a(msg.data(), msg.size()));
    size_t wrong = 0;
    for (size_t i = 0; i < c.reply_room + kGuard; ++i) {
        const char expected = i < std::min(c.reply, c.reply_room) ? BulkPattern(i) : '\x5A';
        if (reply[sizeof got + i] != expected && wrong++ == 0)
            ADD_FAILURE() << "first wrong reply byte at " << i;
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BulkAcross,
                         ::testing::Values(BulkCase{8, 0, 0},
                                           BulkCase{16 * 1024 + 1, 16 * 1024 + 1, 16 * 1024 + 1},
                                           BulkCase{5 * kMiB + 3, 3 * kMiB + 1, 3 * kMiB + 1},
                                           BulkCase{1000, 2 * kMiB, 4096},
                                           BulkCase{3 * kMiB, 100, 2 * kMiB}),
                         [](const ::testing::TestParamInfo<BulkCase>& info) {
                             return "message" + std::to_string(info.param.message) + "_reply" +
                                    std::to_string(info.param.reply) + "_room" +
                                    std::to_string(info.param.reply_room);
                         });

// The server sees each client's node: nd non-zero, node_name naming it,
// one nd per node.
TEST_F(EchoAcross, TheServerSeesTheSendersNode) {
    ASSERT_TRUE(Start());
    const echo_request_t request{MSG_ECHO, 0, 7, 1};
    echo_reply_t reply{};
    ASSERT_EQ(ipc::MsgSend(coid, &request, sizeof request, &reply, sizeof reply), 0)
        << strerror(errno);
    EXPECT_EQ(reply.client, 7);
    EXPECT_NE(reply.nd, 0u);
    EXPECT_EQ(reply.node_rc, 1) << strerror(reply.node_errno);
    EXPECT_STREQ(reply.node, "B");
    EXPECT_STREQ(reply.label, "A");

    Node& c = AddNode("C");
    ASSERT_TRUE(StartGateway(c));
    Outcome from_c;
    WaitUntil([&] {
        return (from_c = Run("gateway-echo-client", {"echo", "A/echo", "3"}, {{c.env()}}))
            .Exited(0);
    });
    ASSERT_TRUE(from_c.Exited(0)) << from_c << GatewayLogs();
    EXPECT_EQ(from_c.out.find("status 0 nd " + std::to_string(reply.nd) + " "), std::string::npos)
        << "node C has the nd of node B: " << from_c.out;
    EXPECT_NE(from_c.out.find(" node C label A\n"), std::string::npos) << from_c.out;

    // A client on node A itself is local: nd 0, the host's name.
    const Outcome local = Run("gateway-echo-client", {"echo", "echo", "4"}, {{a->env()}});
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(local.out, "status 0 nd 0 node " + std::string(host) + " label A\n") << local;
}

// Closing a connection across, or losing it with its client, gives the
// server one disconnect pulse for it.
TEST_F(EchoAcross, EachClosedConnectionGivesOneDisconnectPulse) {
    ASSERT_TRUE(Start());
    constexpr int kConnections = 10;
    for (int i = 0; i < kConnections; ++i) {
        const int other = OpenRemote("A/echo");
        ASSERT_NE(other, -1) << strerror(errno);
        const echo_request_t request{MSG_ECHO, 0, i, 0};
        echo_reply_t reply{};
        EXPECT_EQ(ipc::MsgSend(other, &request, sizeof request, &reply, sizeof reply), 0);
        EXPECT_EQ(ipc::name_close(other), 0);
    }
    echo_counts_t counts{};
    EXPECT_TRUE(WaitUntil([&] { return (counts = Counts()).disconnects >= kConnections; }))
        << counts.disconnects << " disconnects";
    EXPECT_EQ(counts.disconnects, kConnections);
    EXPECT_EQ(counts.duplicate_disconnects, 0);
    EXPECT_EQ(counts.repeated, 0);

    const echo_counts_t before = Counts();
    Child holder = Spawn("gateway-echo-client", {"hold", "A/echo"});
    ASSERT_TRUE(WaitUntil([&] { return Counts().held == 1; })) << holder.Out() << GatewayLogs();
    holder.Signal(SIGKILL);
    holder.Wait();
    EXPECT_TRUE(WaitUntil([&] { return Counts().disconnects == before.disconnects + 1; }))
        << "no disconnect pulse for a client that died: " << Counts().disconnects;
    EXPECT_EQ(Counts().held, 0);
}

// ---------------------------------------------------------------------------
// What is reachable

struct ExportCase {
    const char* what;
    std::vector<std::string> args;
    bool echo, program;  // reachable as A/echo, A/program
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.what; }

class ExportsAcross : public Across, public ::testing::WithParamInterface<ExportCase> {};

// Only exported names are reachable; anything else fails at once with
// ENOENT, as a name nobody serves does, from a known node or an unknown one.
TEST_P(ExportsAcross, OnlyExportedNamesAreReachable) {
    const ExportCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--export", "probe"});  // shows that B knows A
    ASSERT_TRUE(StartNodes(args));
    Child echo, program, probe;
    ASSERT_TRUE(StartOnA(&echo, "gateway-echo-server", "echo", {"echo"}));
    ASSERT_TRUE(StartOnA(&program, "program", "program"));
    ASSERT_TRUE(StartOnA(&probe, "gateway-echo-server", "probe", {"probe"}));
    const int known = OpenRemote("A/probe");
    ASSERT_NE(known, -1) << strerror(errno) << GatewayLogs();

    ipc::SetSendTimeout(
        static_cast<int>(kTimeout.count()));  // "at once": never the guard's ETIMEDOUT
    const struct {
        std::string name;
        bool reachable;
    } names[] = {{"A/echo", c.echo}, {"A/program", c.program}, {"A/nobody", false},
                 {"Z/echo", false},  {"nobody", false},        {"A/.gateway", false}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        errno = 0;
        const int coid = ipc::name_open(n.name.c_str(), 0);
        if (n.reachable) {
            EXPECT_NE(coid, -1) << strerror(errno);
            EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), 0);
        } else {
            EXPECT_EQ(coid, -1);
            EXPECT_TRUE(errno == ENOENT || (n.name == "A/.gateway" && errno == EINVAL))
                << strerror(errno);
        }
        if (coid != -1) ipc::name_close(coid);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportsAcross,
    ::testing::Values(ExportCase{"one", {"--export", "echo"}, true, false},
                      ExportCase{"two", {"--export", "echo", "--export", "program"}, true, true},
                      ExportCase{"every", {"--export", "*"}, true, true},
                      ExportCase{"none", {}, false, false}),
    [](const ::testing::TestParamInfo<ExportCase>& info) { return info.param.what; });

// A global name is found by its plain name from a node that does not serve
// it; a local server of the same name comes first.
TEST_F(Across, GlobalNamesAreFoundByTheirPlainName) {
    ASSERT_TRUE(StartNodes({"--export-global", "gecho"}));
    Child remote;
    ASSERT_TRUE(StartOnA(&remote, "gateway-echo-server", "gecho", {"gecho", "A"}));
    const auto label = [](int coid) {
        const echo_request_t request{MSG_ECHO, 0, 1, 1};
        echo_reply_t reply{};
        if (ipc::MsgSend(coid, &request, sizeof request, &reply, sizeof reply) != 0)
            return "error " + std::string(strerror(errno));
        return std::string(reply.label);
    };
    const int coid = OpenRemote("gecho");
    ASSERT_NE(coid, -1) << strerror(errno) << GatewayLogs();
    EXPECT_EQ(label(coid), "A");
    const int by_node = OpenRemote("A/gecho");
    ASSERT_NE(by_node, -1) << "a global name is also NODE/NAME: " << strerror(errno);
    EXPECT_EQ(label(by_node), "A");

    Child local = Spawn("gateway-echo-server", {"gecho", "B"});
    ASSERT_TRUE(WaitForName("gecho", &local));
    const int here = ipc::name_open("gecho", 0);
    ASSERT_NE(here, -1) << strerror(errno);
    EXPECT_EQ(label(here), "B");
    EXPECT_EQ(label(coid), "A") << "an open connection stays where it is";
}

// A global name is first-class from a node that does not serve it: listed
// with the nodes that serve it, described as there, called by field name
// (by the tool and from Python), and its status told.
TEST_F(Across, GlobalNamesAreListedDescribedCalledAndTold) {
    ASSERT_TRUE(StartNodes({"--export-global", "sample"}));
    Child sample;
    ASSERT_TRUE(StartOnA(&sample, "sample", SAMPLE_NAME));
    Outcome list;
    ASSERT_TRUE(WaitUntil([&] {
        list = Run("msgkit", {"list"});
        return list.out.find("\nsample ") != std::string::npos;
    })) << list
        << GatewayLogs();
    const size_t row = list.out.find("\nsample ") + 1;
    const std::string line = list.out.substr(row, list.out.find('\n', row) - row);
    EXPECT_TRUE(std::regex_match(line, std::regex("sample +- +live +global +- +nodes A")))
        << list.out;
    const Outcome json = Run("msgkit", {"--json", "list"});
    EXPECT_NE(json.out.find("\"name\":\"sample\",\"pid\":0,\"live\":true,\"scope\":\"global\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"nodes\":\"A\""), std::string::npos) << json.out;

    SpawnOptions on_a;
    on_a.env = {a->env()};
    const Outcome local = Run("msgkit", {"describe", "sample"}, on_a);
    ASSERT_TRUE(local.Exited(0)) << local;
    const Outcome described = Run("msgkit", {"describe", "sample"});
    EXPECT_TRUE(described.Exited(0)) << described << GatewayLogs();
    EXPECT_EQ(described.out, local.out);
    const Outcome called = Run("msgkit", {"call", "sample", "InOut", "value=5"});
    EXPECT_TRUE(called.Exited(0)) << called;
    EXPECT_EQ(called.out, "value: 105\n");
    const Outcome status = Run("msgkit", {"status", "sample"});
    EXPECT_TRUE(status.Exited(0)) << status;
    EXPECT_NE(status.out.find("scope:         global"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("node:          A"), std::string::npos) << status.out;
    if (std::string(PYTHON_COMMAND).empty()) {
        std::cout << "no Python module in this build: the Python call is left out\n";
    } else {
        const Outcome python = Run(PYTHON_COMMAND,
                                   {"-c",
                                    "import msgkit\n"
                                    "with msgkit.Connection('sample', timeout=30) as c:\n"
                                    "    print(c.call('InOut', value=7).value)\n"},
                                   SpawnOptions{{"PYTHONPATH=" PYTHON_PATH}, {}});
        EXPECT_TRUE(python.Exited(0)) << python;
        EXPECT_EQ(python.out, "107\n");
    }
    EXPECT_TRUE(Run("msgkit", {"stop", "sample"}, on_a).Exited(0));
    EXPECT_TRUE(sample.Wait().Exited(0));
}

// ---------------------------------------------------------------------------
// The operator's tool

TEST_F(SampleAcross, MsgkitListsAndPingsRemoteNames) {
    ASSERT_TRUE(Start());
    Outcome list;
    const bool listed = WaitUntil([&] {
        list = Run("msgkit", {"list"});
        return list.out.find("A/sample") != std::string::npos;
    });
    ASSERT_TRUE(listed) << list;
    const size_t row = list.out.find("A/sample");
    const std::string line = list.out.substr(row, list.out.find('\n', row) - row);
    EXPECT_NE(line.find("remote"), std::string::npos) << line;

    const Outcome json = Run("msgkit", {"--json", "list"});
    EXPECT_TRUE(json.Exited(0)) << json;
    EXPECT_NE(json.out.find("\"name\":\"A/sample\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"scope\":\"remote\""), std::string::npos) << json.out;

    const Outcome ping = Run("msgkit", {"ping", "-n", "50", "A/sample"});
    EXPECT_TRUE(ping.Exited(0)) << ping;
    EXPECT_NE(ping.out.find("median"), std::string::npos) << ping.out;
    Stop();
}

// Descriptions cross as node A's gateway reads them, for its exported
// names only: A serves sample (described, exported), echo (exported, no
// description) and server (described, not exported).  NATS takes messages
// of at most 4097 bytes, so that a piece carries a little under 4 KiB and
// sample's description goes in pieces.
TEST_F(Across, MsgkitDescribesAndCallsRemoteNames) {
    const std::string config = scratch_dir() + "/nats.conf";
    std::ofstream(config) << "max_payload: 4097\n";
    ASSERT_TRUE(StartNodes({"--export", "sample", "--export", "echo"}, {"-c", config}));
    Child sample, echo, hidden;
    ASSERT_TRUE(StartOnA(&sample, "sample", SAMPLE_NAME));
    ASSERT_TRUE(StartOnA(&echo, "gateway-echo-server", "echo", {"echo"}));
    ASSERT_TRUE(StartOnA(&hidden, "server", "server"));
    ISample client;
    client.name = "A/sample";
    ASSERT_TRUE(Open(client));  // node B knows node A from here on

    SpawnOptions on_a;
    on_a.env = {a->env()};
    const Outcome local = Run("msgkit", {"describe", "sample"}, on_a);
    ASSERT_TRUE(local.Exited(0)) << local;
    const Outcome remote = Run("msgkit", {"describe", "A/sample"});
    ASSERT_TRUE(remote.Exited(0)) << remote << GatewayLogs();
    EXPECT_EQ(remote.out, local.out);
    const Outcome json_local = Run("msgkit", {"--json", "describe", "sample"}, on_a);
    const Outcome json_remote = Run("msgkit", {"--json", "describe", "A/sample"});
    EXPECT_TRUE(json_remote.Exited(0)) << json_remote;
    EXPECT_EQ(json_remote.out, json_local.out);

    // The text A's server published, and its whole length whatever room
    // the caller gives.
    std::ifstream file(a->dir + "/.sample.interface");
    const std::string published((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
    ASSERT_GT(published.size(), 4000u) << "more than one piece";
    char head[8];
    EXPECT_EQ(ipc::name_describe("A/sample", head, sizeof head),
              static_cast<ssize_t>(published.size()))
        << strerror(errno);
    std::string text(published.size(), '\0');
    EXPECT_EQ(ipc::name_describe("A/sample", &text[0], text.size()),
              static_cast<ssize_t>(published.size()));
    EXPECT_EQ(text, published);

    errno = 0;
    EXPECT_EQ(ipc::name_describe("A/server", head, sizeof head), -1);
    EXPECT_EQ(errno, ENOENT) << "a name A does not export is not described";
    errno = 0;
    EXPECT_EQ(ipc::name_describe("A/echo", head, sizeof head), -1);
    EXPECT_EQ(errno, ENODATA);
    const Outcome hidden_out = Run("msgkit", {"describe", "A/server"});
    EXPECT_FALSE(hidden_out.Exited(0)) << hidden_out;
    EXPECT_NE(hidden_out.err.find("no such name"), std::string::npos) << hidden_out;

    const Outcome call = Run("msgkit", {"call", "A/sample", "InOut", "value=5"});
    EXPECT_TRUE(call.Exited(0)) << call;
    EXPECT_EQ(call.out, "value: 105\n");
    const Outcome vectors =
        Run("msgkit", {"call", "A/sample", "Vectors", "data=hello", "capacity=16"});
    EXPECT_TRUE(vectors.Exited(0)) << vectors;
    EXPECT_EQ(vectors.out, "size: 5\ndata: olleh\n");
    EXPECT_EQ(client.Complete(), 0) << strerror(errno);
    EXPECT_TRUE(sample.Wait().Exited(0));
}

}  // namespace
}  // namespace gateway
