// How a gateway logs in to NATS: a login without credentials, or to a NATS
// that lets anyone in, refused but with --insecure (then warned about once),
// passwords kept out of its messages, a seed-only nkey file, and a server
// that wants a client certificate said to want one.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "gateway_test.h"

namespace gateway {
namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Login : public GatewayTest {
protected:
    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = scratch_dir() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // The gateway's run against a NATS server that is not there: it fails
    // to start, and says why.
    Outcome FailedStart(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--node", "A"};
        all.insert(all.end(), args.begin(), args.end());
        SpawnOptions options;
        options.env.push_back("MSGKIT_NAME_DIR=" + name_dir());
        return Run(msgkit::test::BinPath("msgkit-gateway"), all, options);
    }
};

// The key pair of RFC 8032's first Ed25519 test vector, as nkeys.
constexpr char kSeed[] = "SUAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YALCA";
constexpr char kPublic[] = "UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL";

struct LoginCase {
    const char* label;
    const char* server;  // the nats-server's authorization block
    bool nkey;           // the gateway logs in with a seed-only nkey file
    bool password;       // ... with --user u and a password
    bool insecure;       // ... with --insecure
    const char* said;    // what its stderr says once ("": nothing of its login)
    bool starts;
};

class Logins : public Login, public ::testing::WithParamInterface<LoginCase> {};

constexpr char kOpenWarning[] = "anyone who reaches this NATS can read and forge";
constexpr char kNoCredentials[] = "refusing to log in to NATS without credentials";
constexpr char kLetsAnyoneIn[] = "it lets in clients without credentials";

// A gateway logs in with credentials to a NATS that checks them, or is
// told with --insecure that a NATS anyone may use will do.
TEST_P(Logins, OnlyALoginThatNatsChecksOrAnInsecureOneIsTaken) {
    const LoginCase& c = GetParam();
    std::vector<std::string> nats_args;
    if (*c.server) nats_args = {"-c", WriteFile("nats.conf", c.server)};
    ASSERT_TRUE(StartNats(nats_args));
    std::vector<std::string> args;
    if (c.nkey) args = {"--nkey-seed", WriteFile("user.nk", std::string(kSeed) + "\n")};
    if (c.password) args = {"--user", "u"};
    Node& a = AddNode("A", args);
    a.insecure = c.insecure;
    if (c.password) a.env_extra.push_back("MSGKIT_NATS_PASSWORD=p");
    const bool started = StartGateway(a);
    EXPECT_EQ(started, c.starts) << GatewayLogs();
    std::string err = a.gateway.Err();
    if (!started) {
        const Outcome end = a.gateway.Wait();
        EXPECT_TRUE(end.Exited(1)) << end;
        err = end.err;
    }
    for (const char* text : {kOpenWarning, kNoCredentials, kLetsAnyoneIn})
        EXPECT_EQ(Occurrences(err, text), strcmp(text, c.said) == 0 ? 1u : 0u) << text << "\n"
                                                                               << err;
}

constexpr char kPasswordServer[] = "authorization { user: u, password: p }";
constexpr char kNkeyServer[] =
    "authorization { users = [ { nkey: UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL } "
    "] }";

INSTANTIATE_TEST_SUITE_P(
    Credentials, Logins,
    ::testing::Values(
        LoginCase{"none", "", false, false, false, kNoCredentials, false},
        LoginCase{"none_insecure", "", false, false, true, kOpenWarning, true},
        LoginCase{"password", kPasswordServer, false, true, false, "", true},
        LoginCase{"seed_only_nkey", kNkeyServer, true, false, false, "", true},
        // A server without an authorization block takes any password.
        LoginCase{"password_to_an_open_server", "", false, true, false, kLetsAnyoneIn, false},
        LoginCase{"password_to_an_open_server_insecure", "", false, true, true, "", true}),
    [](const auto& info) { return std::string(info.param.label); });

// Each gateway connects to the first server of its --nats list (libnats
// would pick one at random): four nodes, each with the cluster's list
// rotated, are each on their first server.
TEST_F(Login, TheFirstNatsServerListedIsTheOneConnectedTo) {
    ASSERT_TRUE(StartCluster(3));
    const std::vector<std::string> names{"A", "C", "D", "E"};
    std::vector<Node*> nodes;
    for (const auto& name : names) nodes.push_back(&AddNode(name));
    for (Node* node : nodes) ASSERT_TRUE(StartGateway(*node)) << GatewayLogs();
    for (Node* node : nodes) {
        const std::string first = node->nats.front();
        const auto server = std::find_if(nats().begin(), nats().end(),
                                         [&](const auto& n) { return n->url() == first; });
        ASSERT_NE(server, nats().end());
        const std::string name = "\"msgkit-gateway " + node->name + "\"";
        EXPECT_TRUE(WaitUntil([&] {
            return HttpGet((*server)->monitor_port, "/connz").find(name) != std::string::npos;
        })) << node->name
            << " is not on " << first;
    }
}

TEST_F(Login, PasswordsAndTokensInUrlsStayOutOfMessages) {
    const std::string port = std::to_string(FreePort());
    const std::pair<std::string, std::string> cases[] = {
        {"nats://u:hunter2@127.0.0.1:" + port, "nats://u:***@127.0.0.1:" + port},
        {"nats://hunter2@127.0.0.1:" + port, "nats://***@127.0.0.1:" + port},
    };
    for (const auto& [url, shown] : cases) {
        const Outcome run = FailedStart({"--nats", url});
        EXPECT_TRUE(run.Exited(1)) << run;
        EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(shown), std::string::npos) << run.err;
    }
}

TEST_F(Login, ASeedFileThatIsNoUserSeedIsRefused) {
    const Outcome run =
        FailedStart({"--nkey-seed", WriteFile("bad.nk", std::string(kPublic) + "x\n")});
    EXPECT_TRUE(run.Exited(1)) << run;
    EXPECT_NE(run.err.find("no user seed"), std::string::npos) << run.err;
}

// The openssl executable on PATH ("" when there is none).
std::string OpensslPath() {
    const char* path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/openssl";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

TEST_F(Login, AServerThatWantsAClientCertificateIsSaidToWantOne) {
    const std::string openssl = OpensslPath();
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    // A CA, and a certificate for 127.0.0.1 that it signed.
    const std::string dir = scratch_dir();
    const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
    std::vector<std::string> ca{"req", "-x509"};
    ca.insert(ca.end(), key.begin(), key.end());
    ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
                         "/CN=ca"});
    std::vector<std::string> request{"req"};
    request.insert(request.end(), key.begin(), key.end());
    request.insert(request.end(), {"-keyout", dir + "/srv.key", "-out", dir + "/srv.csr", "-subj",
                                   "/CN=127.0.0.1"});
    const std::string ext = WriteFile("ext", "subjectAltName=IP:127.0.0.1\n");
    const std::vector<std::string> sign{"x509",
                                        "-req",
                                        "-in",
                                        dir + "/srv.csr",
                                        "-CA",
                                        dir + "/ca.pem",
                                        "-CAkey",
                                        dir + "/ca.key",
                                        "-CAcreateserial",
                                        "-out",
                                        dir + "/srv.pem",
                                        "-days",
                                        "2",
                                        "-extfile",
                                        ext};
    for (const auto& args : {ca, request, sign}) {
        const Outcome made = Run(openssl, args);
        ASSERT_TRUE(made.Exited(0)) << made;
    }
    const std::string config =
        WriteFile("tls.conf", "tls { cert_file: \"" + dir + "/srv.pem\", key_file: \"" + dir +
                                  "/srv.key\", ca_file: \"" + dir + "/ca.pem\", verify: true }\n");
    ASSERT_TRUE(StartNats({"-c", config}));
    const Outcome run =
        FailedStart({"--nats", nats()[0]->url(), "--tls-ca", dir + "/ca.pem", "--insecure"});
    EXPECT_TRUE(run.Exited(1)) << run;
    EXPECT_NE(run.err.find("wants a client certificate"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("PONG"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace gateway
