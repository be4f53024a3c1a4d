// Node identity bound to the NATS login: a nats-server with one user per
// node, each with the permissions `msgkit-gateway --print-nats-permissions`
// prints for it, and a hostile node H among them that logs in as itself
// (libnats, no gateway).  Whatever H forges in the name of node A changes
// nothing for A's clients, NATS refuses what H may not do, and the gateways
// count what they dropped.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

#if MSGKIT_TEST_HOSTILE_PEER
#include <nats/nats.h>

#include <msgkit/gateway/envelope.h>
#endif

#include "echo_protocol.h"
#include "gateway_test.h"

namespace gateway {
namespace {

#if MSGKIT_TEST_HOSTILE_PEER

namespace gw = msgkit::gateway;

// The counter after `label` in the last counters line of a gateway's stderr.
long Counter(const std::string& log, const std::string& label) {
    const size_t at = log.rfind(label + " ");
    return at == std::string::npos ? -1 : atol(log.c_str() + at + label.size() + 1);
}

// H: a NATS client logged in as node H, counting what NATS refused it and
// what its subscriptions got.
struct Hostile {
    natsConnection* nc = nullptr;
    std::atomic<int> refused{0};
    std::atomic<int> received{0};
    std::vector<natsSubscription*> subs;

    static void OnError(natsConnection*, natsSubscription*, natsStatus s, void* self) {
        if (s == NATS_NOT_PERMITTED) static_cast<Hostile*>(self)->refused++;
    }
    static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
        static_cast<Hostile*>(self)->received++;
        natsMsg_Destroy(msg);
    }
    bool Connect(const std::string& url) {
        natsOptions* options = nullptr;
        bool ok = natsOptions_Create(&options) == NATS_OK &&
                  natsOptions_SetURL(options, url.c_str()) == NATS_OK &&
                  natsOptions_SetUserInfo(options, "H", "pw-H") == NATS_OK &&
                  natsOptions_SetErrorHandler(options, OnError, this) == NATS_OK &&
                  natsConnection_Connect(&nc, options) == NATS_OK;
        natsOptions_Destroy(options);
        return ok;
    }
    void Subscribe(const std::string& subject, const char* queue = nullptr) {
        natsSubscription* sub = nullptr;
        if ((queue
                 ? natsConnection_QueueSubscribe(&sub, nc, subject.c_str(), queue, OnMessage, this)
                 : natsConnection_Subscribe(&sub, nc, subject.c_str(), OnMessage, this)) == NATS_OK)
            subs.push_back(sub);
    }
    void Publish(const std::string& subject, const gw::Envelope& e) {
        std::vector<uint8_t> bytes;
        gw::Encode(e, &bytes);
        natsConnection_Publish(nc, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
    }
    ~Hostile() {
        for (natsSubscription* sub : subs) natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
    }
};

class Identity : public GatewayTest {
protected:
    // The permissions block `msgkit-gateway --print-nats-permissions` prints.
    std::string Permissions(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--print-nats-permissions"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome printed = Run(msgkit::test::BinPath("msgkit-gateway"), all);
        EXPECT_TRUE(printed.Exited(0)) << printed;
        return printed.out;
    }

    // One NATS user per node, each with its node's permissions, as
    // docs/across-machines.md shows.
    ::testing::AssertionResult StartNatsWithUsers() {
        const std::string config = scratch_dir() + "/nats.conf";
        std::ofstream out(config);
        out << "authorization {\n  users = [\n";
        const std::vector<std::pair<std::string, std::vector<std::string>>> users = {
            {"A", {"--node", "A", "--export", "echo", "--export-global", "echo"}},
            {"B", {"--node", "B"}},
            {"H", {"--node", "H"}},
        };
        for (const auto& [user, args] : users)
            out << "    { user: " << user << ", password: pw-" << user << "\n"
                << Permissions(args) << "    }\n";
        out << "  ]\n}\n";
        out.close();
        return StartNats({"-c", config});
    }

    Node& AddLoggedInNode(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> all{"--user", name};
        all.insert(all.end(), args.begin(), args.end());
        Node& node = AddNode(name, all);
        node.insecure = false;
        node.env_extra.push_back("MSGKIT_NATS_PASSWORD=pw-" + name);
        return node;
    }
};

// Answers one tagged echo on `coid` from the server labelled `label`.
::testing::AssertionResult Echoes(int coid, int seq, const char* label = "A") {
    const echo_request_t request{MSG_ECHO, 0, 7, seq};
    echo_reply_t reply{};
    if (ipc::MsgSend(coid, &request, sizeof request, &reply, sizeof reply) != 0)
        return ::testing::AssertionFailure() << "send " << seq << ": " << strerror(errno);
    if (reply.seq != seq || strcmp(reply.label, label) != 0)
        return ::testing::AssertionFailure()
               << "send " << seq << " answered by " << reply.label << " as " << reply.seq;
    return ::testing::AssertionSuccess();
}

TEST_F(Identity, AHostileNodeLoggedInAsItselfCannotSpeakForAnother) {
    ASSERT_TRUE(StartNatsWithUsers());
    Node& a = AddLoggedInNode("A", {"--export", "echo", "--export-global", "echo"});
    Node& b = AddLoggedInNode("B", {});
    ASSERT_TRUE(StartGateway(a) && StartGateway(b)) << GatewayLogs();
    Child server = SpawnOn(a, "gateway-echo-server", {"echo", "A"});
    ASSERT_TRUE(WaitForNameOn(a, "echo", &server));
    const int direct = OpenRemote("A/echo");
    ASSERT_NE(direct, -1) << strerror(errno) << GatewayLogs();
    const int global = OpenRemote("echo");
    ASSERT_NE(global, -1) << strerror(errno) << GatewayLogs();
    ASSERT_TRUE(Echoes(direct, 1) && Echoes(global, 1));

    Hostile h;
    ASSERT_TRUE(h.Connect(nats()[0]->url()));
    // Other nodes' traffic, everything, and the queue group of a global
    // name H may not serve: NATS refuses each subscription.
    const std::vector<std::pair<std::string, const char*>> subscriptions = {
        {"msgkit.srv.A.*", nullptr},
        {"msgkit.cli.B.*", nullptr},
        {"msgkit.open.A.*", nullptr},
        {"msgkit.reply.B.*", nullptr},
        {"msgkit.>", nullptr},
        {"msgkit.global.echo.*", "msgkit.global"},
        {"msgkit.global.echo.*", nullptr},
    };
    for (const auto& [subject, queue] : subscriptions) h.Subscribe(subject, queue);
    natsConnection_Flush(h.nc);
    EXPECT_TRUE(WaitUntil([&] { return h.refused >= static_cast<int>(subscriptions.size()); }))
        << h.refused << " of " << subscriptions.size() << " subscriptions refused";

    // Goodbyes, heartbeats and name lists in A's name: on H's own subject
    // (which the gateways drop as forged) and on A's (which NATS refuses).
    gw::Envelope bye;
    bye.type = gw::Type::kBye;
    bye.from = "A";
    gw::Envelope beat;
    beat.type = gw::Type::kHeartbeat;
    beat.from = "A";
    beat.seq = 99;
    beat.value = 12345;  // another run of A: ends A's sessions, were it believed
    std::vector<uint8_t> list;
    gw::EncodeNames({{"forged", false}, {"echo", true}}, &list);
    gw::Envelope names;
    names.type = gw::Type::kNames;
    names.from = "A";
    names.seq = 99;
    names.value = 12345;
    names.total = names.payload_len = static_cast<uint32_t>(list.size());
    names.payload = list.data();
    const int refused_before = h.refused;
    for (int i = 0; i < 20; ++i) {
        for (const char* subject : {"msgkit.hb.H", "msgkit.hb.A"}) {
            h.Publish(subject, names);
            h.Publish(subject, beat);
            h.Publish(subject, bye);
        }
    }
    natsConnection_Flush(h.nc);
    EXPECT_TRUE(WaitUntil([&] { return h.refused > refused_before; })) << "NATS let H publish as A";

    // A's clients go on, past a node timeout, and the plain name still goes
    // only to A: H could not join its queue group.
    for (int seq = 2; seq < 12; ++seq)
        ASSERT_TRUE(Echoes(direct, seq) && Echoes(global, seq)) << GatewayLogs();
    std::this_thread::sleep_for(Millis(kNodeTimeoutMs + kHeartbeatMs));
    for (int seq = 12; seq < 20; ++seq)
        ASSERT_TRUE(Echoes(direct, seq) && Echoes(global, seq)) << GatewayLogs();
    for (int i = 0; i < 10; ++i) {
        const int coid = ipc::name_open("echo", 0);
        ASSERT_NE(coid, -1) << strerror(errno);
        EXPECT_TRUE(Echoes(coid, 100 + i));
        ipc::ConnectDetach(coid);
    }
    EXPECT_EQ(h.received, 0);

    const Outcome listed = Run("msgkit", {"list"});
    EXPECT_TRUE(listed.Exited(0)) << listed;
    EXPECT_NE(listed.out.find("A/echo"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("forged"), std::string::npos) << listed.out;

    // B counted what it dropped, on its counters line (SIGUSR1).
    b.gateway.Signal(SIGUSR1);
    std::string log;
    EXPECT_TRUE(WaitUntil(
        [&] { return (log = b.gateway.Err()).find("dropped as forged") != std::string::npos; }));
    EXPECT_GE(Counter(log, "dropped as forged"), 60) << log;
    EXPECT_NE(log.find("claiming to be from node A"), std::string::npos) << log;
    ipc::ConnectDetach(direct);
    ipc::ConnectDetach(global);
}

// A gateway sure of its node's permissions answers opens of its names; one
// that is refused the queue group of a global name it exports says so, and
// the name's clients stay with the node that may serve it.
TEST_F(Identity, OnlyANodePermittedToServeAGlobalNameJoinsItsQueueGroup) {
    ASSERT_TRUE(StartNatsWithUsers());
    Node& a = AddLoggedInNode("A", {"--export-global", "echo"});
    Node& h = AddLoggedInNode("H", {"--export-global", "echo"});
    Node& b = AddLoggedInNode("B", {});
    ASSERT_TRUE(StartGateway(a) && StartGateway(h) && StartGateway(b)) << GatewayLogs();
    Child on_a = SpawnOn(a, "gateway-echo-server", {"echo", "A"});
    Child on_h = SpawnOn(h, "gateway-echo-server", {"echo", "H"});
    ASSERT_TRUE(WaitForNameOn(a, "echo", &on_a) && WaitForNameOn(h, "echo", &on_h));
    EXPECT_TRUE(WaitUntil([&] {
        return h.gateway.Err().find("msgkit.global.echo") != std::string::npos;
    })) << GatewayLogs();
    for (int i = 0; i < 20; ++i) {
        const int coid = OpenRemote("echo");
        ASSERT_NE(coid, -1) << strerror(errno) << GatewayLogs();
        EXPECT_TRUE(Echoes(coid, i, "A"));
        ipc::ConnectDetach(coid);
    }
}

#endif  // MSGKIT_TEST_HOSTILE_PEER

}  // namespace
}  // namespace gateway
