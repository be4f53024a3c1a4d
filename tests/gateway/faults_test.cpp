// Faults across nodes: the remote server, a client, a gateway, a node or a
// NATS server goes away while clients are blocked or under load.  Every
// request carries its client's number and sequence number, which the echo
// server sends back, so each one is counted as answered, failed (its send
// returned an error), lost (no answer at all within a guard time),
// duplicated (an older answer, or the server saw it twice) or misdelivered
// (another client's answer).  Nothing may be lost, duplicated or
// misdelivered; each test and the whole run print a summary.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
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

using Clock = std::chrono::steady_clock;

// A send that has not returned after this long counts as lost (the guard
// ends it with ETIMEDOUT); every fault here is noticed within about a
// second (kNodeTimeoutMs).
constexpr int kGuardMs = 15000;

// Each client thread keeps its own; the test thread sums them once the
// threads are joined.
struct Tally {
    long answered = 0, failed = 0, lost = 0, duplicated = 0, misdelivered = 0;
    long requests() const { return answered + failed + lost + duplicated + misdelivered; }
    void Add(const Tally& other) {
        answered += other.answered;
        failed += other.failed;
        lost += other.lost;
        duplicated += other.duplicated;
        misdelivered += other.misdelivered;
    }
    void Print(const std::string& what) const {
        printf(
            "%s: %ld requests: %ld answered, %ld failed, %ld lost, %ld duplicated, %ld "
            "misdelivered\n",
            what.c_str(), requests(), answered, failed, lost, duplicated, misdelivered);
        fflush(stdout);
    }
    void ExpectNothingLost() const {
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(duplicated, 0);
        EXPECT_EQ(misdelivered, 0);
    }
};

Tally& Totals() {
    static Tally totals;
    return totals;
}

class PrintSummary : public ::testing::Environment {
public:
    void TearDown() override {
        if (Totals().requests() == 0) return;
        printf("\n==== gateway fault summary ====\n");
        Totals().Print("all fault tests");
        printf("==== end of gateway fault summary ====\n");
    }
};
::testing::Environment* const kSummary = ::testing::AddGlobalTestEnvironment(new PrintSummary);

enum class Verdict { kAnswered, kFailed, kLost, kDuplicated, kMisdelivered };

// One tagged echo on `coid`; `label` gets the answering server's label.
Verdict Echo(int coid, int client, int seq, std::string* label, int* error) {
    const echo_request_t request{MSG_ECHO, 0, client, seq};
    echo_reply_t reply{};
    const auto start = Clock::now();
    if (ipc::MsgSend(coid, &request, sizeof request, &reply, sizeof reply) != 0) {
        *error = errno;
        const bool guarded = Clock::now() - start >= Millis(kGuardMs - 100);
        return guarded && errno == ETIMEDOUT ? Verdict::kLost : Verdict::kFailed;
    }
    *label = reply.label;
    if (reply.client == client && reply.seq == seq) return Verdict::kAnswered;
    if (reply.client == client && reply.seq < seq) return Verdict::kDuplicated;
    return Verdict::kMisdelivered;
}

// A client thread that echoes as fast as it can on its own connection
// until told to stop, and reopens its name after a failed send.
struct LoadClient {
    int id = 0;
    std::string name;
    std::atomic<bool>* stop = nullptr;
    std::atomic<bool>* faulted = nullptr;               // set when the fault happens
    const std::atomic<int>* mark = nullptr;             // the test's latest mark
    const std::atomic<Clock::rep>* fault_at = nullptr;  // when the fault happened (0: not yet)
    Tally tally;
    // How long after the fault the send under way at the fault took to end.
    Millis under_way_after_fault{0};
    long answered_after_fault = 0;
    std::atomic<long> failed_opens{0};  // read by the test while the client runs
    // After a failed send: opens the name again, or (a global name, which
    // its connection opens again elsewhere by itself) goes on sending.
    bool reopen = true;
    std::vector<int> errors;
    std::thread thread;

    // What the test reads while the client runs.
    std::map<std::string, long> Labels() const {
        std::lock_guard<std::mutex> lock(mu_);
        return labels_;
    }
    // Answers to the requests sent since mark `since` was made.
    long AnsweredSince(int since) const {
        std::lock_guard<std::mutex> lock(mu_);
        long n = 0;
        for (auto at = answered_at_.lower_bound(since); at != answered_at_.end(); ++at)
            n += at->second;
        return n;
    }

    void Run() {
        ipc::SetSendTimeout(kGuardMs);
        int coid = Open();
        for (int seq = 0; coid != -1 && !*stop; ++seq) {
            std::string label;
            int error = 0;
            const bool after = *faulted;
            const int at = *mark;
            const auto started = Clock::now();
            const Verdict verdict = Echo(coid, id, seq, &label, &error);
            const Clock::time_point fault{Clock::duration(fault_at->load())};
            if (fault_at->load() != 0 && started < fault) {
                const auto ended = Clock::now();
                if (ended > fault)
                    under_way_after_fault = std::max(
                        under_way_after_fault, std::chrono::duration_cast<Millis>(ended - fault));
            }
            switch (verdict) {
            case Verdict::kAnswered:
                ++tally.answered;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    ++labels_[label];
                    ++answered_at_[at];
                }
                if (after) ++answered_after_fault;
                continue;
            case Verdict::kDuplicated: ++tally.duplicated; continue;
            case Verdict::kMisdelivered: ++tally.misdelivered; continue;
            case Verdict::kLost: ++tally.lost; break;
            case Verdict::kFailed: ++tally.failed; break;
            }
            errors.push_back(error);
            if (!reopen) continue;
            ipc::name_close(coid);
            coid = Open();
        }
        if (coid != -1) ipc::name_close(coid);
    }

    int Open() {
        for (;;) {
            const int coid = ipc::name_open(name.c_str(), 0);
            if (coid != -1 || *stop) return coid;
            ++failed_opens;
            std::this_thread::sleep_for(Millis(20));
        }
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, long> labels_;  // answers per server label
    std::map<int, long> answered_at_;     // answers per mark their request was sent at
};

class Faults : public GatewayTest {
protected:
    void TearDown() override {
        StopLoad();
        if (query_ != -1) ipc::name_close(query_);
        GatewayTest::TearDown();
    }

    // Node A serving `name` with the echo server labelled "A" (exported as
    // given), node B this process.
    ::testing::AssertionResult StartEcho(const std::string& name = "echo") {
        ::testing::AssertionResult ok = ::testing::AssertionSuccess();
        if (nats().empty() && !(ok = StartNats())) return ok;
        a = &AddNode("A", {"--export", name});
        b = &AddNode("B");
        if (!(ok = StartGateway(*a)) || !(ok = StartGateway(*b))) return ok;
        return StartServerOnA(name);
    }

    // "gecho" exported as a global name by nodes A and C, each with its
    // echo server (A's is `server`, C's `*other`), and node B this process.
    bool StartGlobalEchoOnAAndC(Node** c, Child* other) {
        if (!StartNats()) return false;
        a = &AddNode("A", {"--export-global", "gecho"});
        *c = &AddNode("C", {"--export-global", "gecho"});
        b = &AddNode("B");
        if (!StartGateway(*a) || !StartGateway(**c) || !StartGateway(*b)) return false;
        server = SpawnOn(*a, "gateway-echo-server", {"gecho", "A"});
        *other = SpawnOn(**c, "gateway-echo-server", {"gecho", "C"});
        return WaitForNameOn(*a, "gecho", &server) && WaitForNameOn(**c, "gecho", other);
    }

    ::testing::AssertionResult StartServerOnA(const std::string& name = "echo") {
        server = SpawnOn(*a, "gateway-echo-server", {name, "A"});
        if (!WaitForNameOn(*a, name, &server))
            return ::testing::AssertionFailure() << "no echo server on A: " << server.Wait();
        return ::testing::AssertionSuccess();
    }

    // The server's counts, over a connection kept for them (so that the
    // queries add no disconnects); -1 held when the server does not answer.
    echo_counts_t Counts(const std::string& name = "A/echo") {
        echo_counts_t counts{};
        counts.held = -1;
        // A query that the gateway leaves unanswered fails soon, so that a
        // test polling the counts ends within its bounds.
        const int guard = ipc::SetSendTimeout(3000);
        if (query_ == -1) query_ = ipc::name_open(name.c_str(), 0);
        const msg_header_t query{MSG_QUERY};
        if (query_ != -1 &&
            ipc::MsgSend(query_, &query, sizeof query, &counts, sizeof counts) != 0) {
            counts.held = -1;
            ipc::name_close(query_);
            query_ = -1;
        }
        ipc::SetSendTimeout(guard);
        return counts;
    }

    void StartLoad(const std::string& name, int clients, bool reopen = true) {
        for (int i = 0; i < clients; ++i) {
            auto client = std::make_unique<LoadClient>();
            client->id = i;
            client->name = name;
            client->reopen = reopen;
            client->stop = &stop_;
            client->faulted = &faulted_;
            client->mark = &mark_;
            client->fault_at = &fault_at_;
            load_.push_back(std::move(client));
        }
        for (auto& client : load_) client->thread = std::thread([c = client.get()] { c->Run(); });
    }

    // Stops the load and sums it up; each client is expected to have had
    // at most `failures_per_client` failed sends and to have been answered
    // after the fault.
    Tally StopLoad(const std::string& what = "", long failures_per_client = 0) {
        stop_ = true;
        Tally sum;
        for (auto& client : load_) {
            if (client->thread.joinable()) client->thread.join();
            sum.Add(client->tally);
            if (what.empty()) continue;
            EXPECT_LE(client->tally.failed, failures_per_client)
                << "client " << client->id << ", first errno "
                << (client->errors.empty() ? 0 : client->errors[0]);
            EXPECT_GT(client->answered_after_fault, 0)
                << "client " << client->id << " was not answered after the fault";
        }
        if (!what.empty()) {
            sum.Print(what);
            Totals().Add(sum);
        }
        load_.clear();
        return sum;
    }

    // Clients blocked in MSG_HOLD on `name`, each on a connection of its own.
    struct Blocked {
        // A test that stops early still waits for its clients, whose
        // guard ends their sends.
        ~Blocked() {
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
        std::vector<std::thread> threads;
        std::vector<int> results, errors;
        std::atomic<int> returned{0};
    };
    void Block(Blocked* blocked, int count, const std::string& name = "A/echo") {
        blocked->results.assign(static_cast<size_t>(count), 0);
        blocked->errors.assign(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; ++i)
            blocked->threads.emplace_back([blocked, i, name] {
                ipc::SetSendTimeout(kGuardMs);
                const int coid = ipc::name_open(name.c_str(), 0);
                const msg_header_t hold{MSG_HOLD};
                blocked->results[static_cast<size_t>(i)] =
                    coid == -1 ? -2 : ipc::MsgSend(coid, &hold, sizeof hold, nullptr, 0);
                blocked->errors[static_cast<size_t>(i)] = errno;
                ++blocked->returned;
                if (coid != -1) ipc::name_close(coid);
            });
    }
    // Joins them and counts each end: every send must have failed, with
    // `expected` as errno when it is not 0.
    Tally Unblocked(Blocked* blocked, const std::string& what, int expected = 0) {
        for (std::thread& t : blocked->threads) t.join();
        blocked->threads.clear();
        Tally tally;
        std::map<int, int> errnos;
        for (size_t i = 0; i < blocked->results.size(); ++i) {
            EXPECT_EQ(blocked->results[i], -1) << "blocked client " << i;
            if (blocked->results[i] != -1) {
                ++tally.misdelivered;  // a hold is never answered
                continue;
            }
            ++errnos[blocked->errors[i]];
            if (blocked->errors[i] == ETIMEDOUT)
                ++tally.lost;
            else
                ++tally.failed;
            if (expected != 0) {
                EXPECT_EQ(blocked->errors[i], expected)
                    << "blocked client " << i << ": " << strerror(blocked->errors[i]);
            }
        }
        std::string text;
        for (const auto& [error, count] : errnos)
            text += " " + std::to_string(count) + " x " + strerror(error) + ";";
        printf("%s: blocked sends ended with:%s\n", what.c_str(), text.c_str());
        tally.Print(what);
        Totals().Add(tally);
        return tally;
    }

    // One echo on a new connection to `name` works, retried until it does.
    ::testing::AssertionResult Serves(const std::string& name = "A/echo") {
        std::string label;
        int error = 0;
        const bool ok = WaitUntil([&] {
            const int coid = ipc::name_open(name.c_str(), 0);
            if (coid == -1) return false;
            const Verdict v = Echo(coid, 999, 1, &label, &error);
            ipc::name_close(coid);
            return v == Verdict::kAnswered;
        });
        if (!ok)
            return ::testing::AssertionFailure()
                   << name << " does not answer: " << strerror(error) << "\n"
                   << GatewayLogs();
        return ::testing::AssertionSuccess();
    }

    void Fault() {
        faulted_ = true;
        fault_at_ = Clock::now().time_since_epoch().count();
    }
    // The longest time a send under way at the fault went on after it.
    Millis UnderWayAfterFault() const {
        Millis longest{0};
        for (const auto& client : load_) longest = std::max(longest, client->under_way_after_fault);
        return longest;
    }

    // A point in the load: requests sent from now on count for it.
    int Mark() { return ++mark_; }
    // Waits until every client of the load has been answered `count` times
    // on requests sent since `mark`.
    ::testing::AssertionResult EachAnswered(int mark, long count, const std::string& what) {
        const bool all = WaitUntil([&] {
            for (auto& client : load_)
                if (client->AnsweredSince(mark) < count) return false;
            return true;
        });
        if (all) return ::testing::AssertionSuccess();
        std::string answered;
        for (auto& client : load_) answered += " " + std::to_string(client->AnsweredSince(mark));
        return ::testing::AssertionFailure()
               << "not every client was answered " << count << " times " << what
               << "; answers:" << answered << "\n"
               << GatewayLogs();
    }

    Node* a = nullptr;
    Node* b = nullptr;
    Child server;
    int query_ = -1;
    std::vector<std::unique_ptr<LoadClient>> load_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> faulted_{false};
    std::atomic<int> mark_{0};
    std::atomic<Clock::rep> fault_at_{0};
};

constexpr int kBlocked = 20;

// Every blocked send ends with ESRCH, as with a local server that dies; a
// new server on A is reached by new opens.
TEST_F(Faults, RemoteServerKilledUnderBlockedClients) {
    ASSERT_TRUE(StartEcho());
    ASSERT_TRUE(Serves());
    Blocked blocked;
    Block(&blocked, kBlocked);
    ASSERT_TRUE(WaitUntil([&] { return Counts().held == kBlocked; }))
        << Counts().held << GatewayLogs();
    server.Signal(SIGKILL);
    server.Wait();
    Unblocked(&blocked,
              "remote server killed under " + std::to_string(kBlocked) + " blocked clients", ESRCH);
    ASSERT_TRUE(StartServerOnA());
    EXPECT_TRUE(Serves());
}

// Clients on two nodes killed while blocked: the server gets one
// disconnect pulse for each and holds none of them any more.
TEST_F(Faults, ClientsKilledWhileBlocked) {
    ASSERT_TRUE(StartEcho());
    Node& c = AddNode("C");
    ASSERT_TRUE(StartGateway(c));
    ASSERT_TRUE(Serves());
    const echo_counts_t before = Counts();
    constexpr int kPerNode = 5;
    std::vector<Child> clients;
    for (int i = 0; i < kPerNode; ++i) {
        clients.push_back(Spawn("gateway-echo-client", {"hold", "A/echo"}));
        clients.push_back(SpawnOn(c, "gateway-echo-client", {"hold", "A/echo"}));
    }
    const int count = static_cast<int>(clients.size());
    ASSERT_TRUE(WaitUntil([&] { return Counts().held == count; }))
        << Counts().held << GatewayLogs();
    for (Child& client : clients) client.Signal(SIGKILL);
    for (Child& client : clients) client.Wait();
    echo_counts_t after{};
    const bool released = WaitUntil([&] {
        after = Counts();
        // The probes' connections leave the server in their own time, and
        // may be counted here too: every killed client's is, once.
        return after.held == 0 && after.disconnects - before.disconnects >= count;
    });
    EXPECT_TRUE(released) << after.held << " still held, " << after.disconnects - before.disconnects
                          << " disconnects\n"
                          << GatewayLogs();
    EXPECT_EQ(after.duplicate_disconnects, 0);
    printf("%d clients killed while blocked on another node: %d disconnect pulses at the server\n",
           count, after.disconnects - before.disconnects);
}

// A gateway lost under blocked clients: killed on the serving node or the
// client's node, or the serving node silent (its gateway stopped).  Every
// blocked send ends with an error; once the gateway is back, new opens
// reach the server, which holds none of the old senders.
enum class Loss { kServingGatewayKilled, kClientGatewayKilled, kServingNodeSilent };

struct LossCase {
    const char* what;
    Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.what; }

class GatewayLoss : public Faults, public ::testing::WithParamInterface<LossCase> {};

TEST_P(GatewayLoss, BlockedSendsEndAndNewOpensWorkAfterwards) {
    const LossCase& c = GetParam();
    ASSERT_TRUE(StartEcho());
    ASSERT_TRUE(Serves());
    Blocked blocked;
    Block(&blocked, kBlocked);
    ASSERT_TRUE(WaitUntil([&] { return Counts().held == kBlocked; }))
        << Counts().held << GatewayLogs();
    Node& lost = c.loss == Loss::kClientGatewayKilled ? *b : *a;
    lost.gateway.Signal(c.loss == Loss::kServingNodeSilent ? SIGSTOP : SIGKILL);
    const bool ended =
        WaitUntil([&] { return blocked.returned == kBlocked; }, Millis(kGuardMs + 2000));
    EXPECT_TRUE(ended) << blocked.returned << " of " << kBlocked << " blocked sends ended";
    Unblocked(&blocked, c.what);
    if (c.loss == Loss::kServingNodeSilent)
        lost.gateway.Signal(SIGCONT);
    else
        ASSERT_TRUE(StartGateway(lost));
    EXPECT_TRUE(Serves());
    echo_counts_t counts{};
    EXPECT_TRUE(WaitUntil([&] { return (counts = Counts()).held == 0; }))
        << counts.held << " senders still held at the server" << GatewayLogs();
}

INSTANTIATE_TEST_SUITE_P(
    Losses, GatewayLoss,
    ::testing::Values(LossCase{"serving gateway killed", Loss::kServingGatewayKilled},
                      LossCase{"client's gateway killed", Loss::kClientGatewayKilled},
                      LossCase{"serving node silent", Loss::kServingNodeSilent}),
    [](const ::testing::TestParamInfo<LossCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (ch == ' ' || ch == '\'') ch = '_';
        return name;
    });

constexpr int kLoadClients = 8;
// Answers each client of a load gets before a fault, and after it, to show
// that the load goes on.
constexpr long kAnsweredAround = 20;
// How long the load runs on after a fault at least: past the node timeout,
// within which the fault may still end sends, by a margin.
constexpr Millis kAftermath{3 * kNodeTimeoutMs};

// Gateways connected to all three servers of a cluster: the one holding
// the most of their connections is killed under load, and traffic goes on
// through the others (a send in flight may fail, once per client).
TEST_F(Faults, NatsServerOfThreeKilledUnderLoad) {
    ASSERT_TRUE(StartCluster(3));
    ASSERT_TRUE(StartEcho());
    ASSERT_TRUE(Serves());
    StartLoad("A/echo", kLoadClients);
    ASSERT_TRUE(EachAnswered(0, kAnsweredAround, "before the fault"));
    NatsServer* victim = nats()[0].get();
    for (auto& n : nats())
        if (n->Connections() > victim->Connections()) victim = n.get();
    const long connections = victim->Connections();
    Fault();
    const auto fault_at = Clock::now();
    victim->process.Signal(SIGKILL);
    victim->process.Wait();
    const int gone = Mark();
    std::this_thread::sleep_until(fault_at + kAftermath);
    EXPECT_TRUE(EachAnswered(gone, kAnsweredAround, "once the NATS server was gone"));
    const Tally tally = StopLoad("one NATS server of three (" + std::to_string(connections) +
                                     " gateway connections) killed under " +
                                     std::to_string(kLoadClients) + " clients",
                                 1);
    tally.ExpectNothingLost();
    EXPECT_GT(connections, 0) << "no gateway was connected to the server killed";
    const echo_counts_t counts = Counts();
    EXPECT_EQ(counts.repeated, 0) << "the server saw requests twice";
}

// A global name served on nodes A and C: clients on B share the load over
// both; when node A dies, each client goes on with C after at most one
// failed send.
TEST_F(Faults, GlobalNameGoesOnWithTheOtherNode) {
    Node* on_c = nullptr;
    Child other;
    ASSERT_TRUE(StartGlobalEchoOnAAndC(&on_c, &other));
    ASSERT_TRUE(Serves("A/gecho") && Serves("C/gecho"));
    // Both nodes take opens of the plain name once each gateway has seen its
    // server there: until then every client would go to one of them.
    std::map<std::string, int> opened;
    const bool both = WaitUntil([&] {
        const int coid = ipc::name_open("gecho", 0);
        std::string label;
        int error = 0;
        if (coid != -1 && Echo(coid, 998, 1, &label, &error) == Verdict::kAnswered) ++opened[label];
        if (coid != -1) ipc::name_close(coid);
        return opened["A"] > 0 && opened["C"] > 0;
    });
    ASSERT_TRUE(both) << "opens of gecho reached A " << opened["A"] << " and C " << opened["C"]
                      << " times";

    constexpr int kClients = 16;
    StartLoad("gecho", kClients);
    ASSERT_TRUE(EachAnswered(0, kAnsweredAround, "before the fault"));
    // The clients' opens went to both nodes: answers come from both.
    std::map<std::string, long> before;
    WaitUntil([&] {
        before.clear();
        for (auto& client : load_)
            for (const auto& [label, count] : client->Labels()) before[label] += count;
        return before["A"] > 0 && before["C"] > 0;
    });
    EXPECT_GT(before["A"], 0) << "node A served none of " << kClients << " clients";
    EXPECT_GT(before["C"], 0) << "node C served none of " << kClients << " clients";
    Fault();
    const auto fault_at = Clock::now();
    a->gateway.Signal(SIGKILL);
    server.Signal(SIGKILL);
    a->gateway.Wait();
    server.Wait();
    const int gone = Mark();
    std::this_thread::sleep_until(fault_at + kAftermath);
    EXPECT_TRUE(EachAnswered(gone, kAnsweredAround, "once node A was gone"));
    long reopens = 0;
    for (auto& client : load_) reopens += client->failed_opens;
    const Tally tally =
        StopLoad("global name on two nodes, one killed under " + std::to_string(kClients) +
                     " clients (" + std::to_string(before["A"]) + " answers from A, " +
                     std::to_string(before["C"]) + " from C before)",
                 1);
    tally.ExpectNothingLost();
    printf("opens of the global name that failed while node A was going: %ld\n", reopens);
}

// Whether every thread of `pid` is stopped (state T in its stat).
bool AllStopped(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) return false;
    bool all = true, any = false;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + task->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size()) continue;
        any = true;
        all = all && line[paren + 2] == 'T';
    }
    closedir(tasks);
    return any && all;
}

// A global name served on A and C, and C's gateway stalled (SIGSTOP: its
// NATS connection stays, and with it its place in the name's queue group).
// NATS hands some opens to C; each goes on to A after a heartbeat, and
// every open succeeds, answered by A, instead of ending with EHOSTUNREACH.
TEST_F(Faults, AGlobalNameOpenTriesAnotherNodeAfterASilentOne) {
    Node* on_c = nullptr;
    Child other;
    ASSERT_TRUE(StartGlobalEchoOnAAndC(&on_c, &other));
    Node& c = *on_c;
    ASSERT_TRUE(Serves("gecho"));
    // Both serve the plain name before C stalls.
    std::map<std::string, int> opened;
    ASSERT_TRUE(WaitUntil([&] {
        const int coid = ipc::name_open("gecho", 0);
        std::string label;
        int error = 0;
        if (coid != -1 && Echo(coid, 997, 1, &label, &error) == Verdict::kAnswered) ++opened[label];
        if (coid != -1) ipc::name_close(coid);
        return opened["A"] > 0 && opened["C"] > 0;
    }));
    c.gateway.Signal(SIGSTOP);
    // Every thread of it stopped, so that none answers one more open.
    ASSERT_TRUE(WaitUntil([&] { return AllStopped(c.gateway.pid()); }));
    // With one of two members silent, 12 opens all miss it with odds of 1 in 4096.
    constexpr int kOpens = 12;
    std::map<std::string, int> answered;
    std::vector<int> failed;
    for (int i = 0; i < kOpens; ++i) {
        const int coid = ipc::name_open("gecho", 0);
        if (coid == -1) {
            failed.push_back(errno);
            continue;
        }
        std::string label;
        int error = 0;
        if (Echo(coid, 996, i, &label, &error) == Verdict::kAnswered)
            ++answered[label];
        else
            failed.push_back(error);
        ipc::name_close(coid);
    }
    c.gateway.Signal(SIGCONT);
    EXPECT_EQ(answered["A"], kOpens)
        << failed.size() << " failed, the first with "
        << (failed.empty() ? "-" : strerror(failed[0])) << GatewayLogs();
}

// The NATS server under the serving node dies while clients of another
// node send to it: the serving gateway reconnects to another server and
// has the client's node ask after its sends at once, so every send under
// way ends within 200 ms (answered, or ECONNRESET when its message or
// reply was lost), not after the node timeout.
TEST_F(Faults, NatsUnderTheServingNodeKilledEndsSendsUnderWayAtOnce) {
    constexpr Millis kBound{200};
    ASSERT_TRUE(StartCluster(3));
    a = &AddNode("A", {"--export", "echo"});
    b = &AddNode("B");
    // A on one of the first two servers (it moves to the other), B on the third.
    a->nats = {nats()[0]->url(), nats()[1]->url()};
    b->nats = {nats()[2]->url()};
    ASSERT_TRUE(StartGateway(*a) && StartGateway(*b));
    ASSERT_TRUE(StartServerOnA());
    ASSERT_TRUE(Serves());
    StartLoad("A/echo", kLoadClients);
    ASSERT_TRUE(EachAnswered(0, kAnsweredAround, "before the fault"));
    NatsServer* victim = nullptr;
    for (int i = 0; i < 2; ++i)
        if (HttpGet(nats()[static_cast<size_t>(i)]->monitor_port, "/connz")
                .find("msgkit-gateway A") != std::string::npos)
            victim = nats()[static_cast<size_t>(i)].get();
    ASSERT_NE(victim, nullptr) << "node A's gateway is on neither of its servers";
    Fault();
    const auto fault_at = Clock::now();
    victim->process.Signal(SIGKILL);
    victim->process.Wait();
    const int gone = Mark();
    std::this_thread::sleep_until(fault_at + kAftermath);
    EXPECT_TRUE(EachAnswered(gone, kAnsweredAround, "once the NATS server under A was gone"));
    const Millis longest = UnderWayAfterFault();
    std::map<int, int> errnos;
    for (auto& client : load_)
        for (int error : client->errors) ++errnos[error];
    const Tally tally = StopLoad("the NATS server under the serving node killed under " +
                                     std::to_string(kLoadClients) + " clients",
                                 1);
    tally.ExpectNothingLost();
    std::string text;
    for (const auto& [error, count] : errnos)
        text += " " + std::to_string(count) + " x " + strerror(error) + ";";
    printf("sends under way ended %lld ms after the fault at the latest; failed sends:%s\n",
           static_cast<long long>(longest.count()), text.c_str());
    EXPECT_LE(longest.count(), kBound.count()) << GatewayLogs();
    for (const auto& [error, count] : errnos)
        EXPECT_EQ(error, ECONNRESET) << count << " x " << strerror(error);
    EXPECT_EQ(Counts().repeated, 0) << "the server saw requests twice";
}

// A global name served on nodes A and C, whose server on A dies (its
// gateway lives on): A stops answering for the name at once, so each
// client fails at most the one send under way or next sent to A, and goes
// on with C.
TEST_F(Faults, GlobalNameServerKilledGoesOnWithTheOtherNodeAfterOneFailedSend) {
    Node* on_c = nullptr;
    Child other;
    ASSERT_TRUE(StartGlobalEchoOnAAndC(&on_c, &other));
    std::map<std::string, int> opened;
    const bool both = WaitUntil([&] {
        const int coid = ipc::name_open("gecho", 0);
        std::string label;
        int error = 0;
        if (coid != -1 && Echo(coid, 998, 1, &label, &error) == Verdict::kAnswered) ++opened[label];
        if (coid != -1) ipc::name_close(coid);
        return opened["A"] > 0 && opened["C"] > 0;
    });
    ASSERT_TRUE(both) << "opens of gecho reached A " << opened["A"] << " and C " << opened["C"]
                      << " times";

    // The clients keep their connections: a send after the failed one
    // opens the name again by itself, and fails too if A answers it.
    constexpr int kClients = 16;
    StartLoad("gecho", kClients, false);
    ASSERT_TRUE(EachAnswered(0, kAnsweredAround, "before the fault"));
    std::map<std::string, long> before;
    WaitUntil([&] {
        before.clear();
        for (auto& client : load_)
            for (const auto& [label, count] : client->Labels()) before[label] += count;
        return before["A"] > 0 && before["C"] > 0;
    });
    EXPECT_GT(before["A"], 0) << "node A served none of " << kClients << " clients";
    Fault();
    server.Signal(SIGKILL);
    server.Wait();
    const int gone = Mark();
    EXPECT_TRUE(EachAnswered(gone, kAnsweredAround, "once A's server was gone"));
    const Tally tally = StopLoad("global name on two nodes, its server on one killed under " +
                                     std::to_string(kClients) + " clients (" +
                                     std::to_string(before["A"]) + " answers from A before)",
                                 1);
    tally.ExpectNothingLost();
    EXPECT_GT(tally.failed, 0) << "no client was on A when its server died";
    ASSERT_TRUE(a->gateway.Running()) << GatewayLogs();
}

#if MSGKIT_TEST_HOSTILE_PEER
// Heartbeats of node Z with a new run number each, as fast as NATS takes
// them: node A believes a restart of Z (and ends Z's sessions) at most
// once a heartbeat interval, not at every heartbeat.
TEST_F(Faults, RunNumbersChangingFasterThanHeartbeatsAreBelievedOnceAHeartbeat) {
    ASSERT_TRUE(StartNats());
    a = &AddNode("A", {"--verbose"});
    ASSERT_TRUE(StartGateway(*a));
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, nats()[0]->url().c_str()), NATS_OK);
    msgkit::gateway::Envelope beat;
    beat.type = msgkit::gateway::Type::kHeartbeat;
    beat.from = "Z";
    beat.pieces = 1;
    std::vector<uint8_t> bytes;
    constexpr int kBeats = 5000;
    const auto start = Clock::now();
    for (int run = 1; run <= kBeats; ++run) {
        beat.value = run;
        msgkit::gateway::Encode(beat, &bytes);
        natsConnection_Publish(nc, "msgkit.hb.Z", bytes.data(), static_cast<int>(bytes.size()));
    }
    natsConnection_Flush(nc);
    // The last one reached A once A answers a question sent after it.
    natsConnection_Flush(nc);
    const auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    natsConnection_Destroy(nc);
    const std::string restarted = "node Z restarted";
    long believed = 0;
    WaitUntil([&] {
        const std::string err = a->gateway.Err();
        long n = 0;
        for (size_t at = err.find(restarted); at != std::string::npos;
             at = err.find(restarted, at + 1))
            ++n;
        const bool changed = n != believed;
        believed = n;
        return !changed && n > 0;
    });
    EXPECT_GE(believed, 1);
    EXPECT_LE(believed, elapsed / kHeartbeatMs + 2)
        << kBeats << " run numbers in " << elapsed << " ms";
}

// A NATS client that speaks as node Z floods node A with opens of A's
// exported name: A stops listening to Z's opens (and says so), node B's
// client opens and sends as before meanwhile, and once the flood ends A
// listens to every node again.
TEST_F(Faults, AFloodOfOpensFromOneNodeIsShedWhileOthersGoOn) {
    ASSERT_TRUE(StartEcho());
    ASSERT_TRUE(Serves());
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, nats()[0]->url().c_str()), NATS_OK);
    static const char name[] = "echo";
    msgkit::gateway::Envelope open;
    open.type = msgkit::gateway::Type::kOpen;
    open.from = "Z";
    open.value = 1;
    open.pieces = 1;
    open.payload = reinterpret_cast<const uint8_t*>(name);
    open.total = open.payload_len = sizeof name - 1;
    std::vector<uint8_t> bytes;
    const std::string shed = "not listening to the opens of Z";
    uint32_t sent = 0;
    const bool stopped_listening = WaitUntil([&] {
        for (int i = 0; i < 2000; ++i) {
            open.src_session = ++sent;
            msgkit::gateway::Encode(open, &bytes);
            natsConnection_Publish(nc, "msgkit.open.A.Z", bytes.data(),
                                   static_cast<int>(bytes.size()));
        }
        return a->gateway.Err().find(shed) != std::string::npos;
    });
    // Node B is still listened to, while Z goes on flooding.
    for (int i = 0; i < 2000; ++i) {
        open.src_session = ++sent;
        msgkit::gateway::Encode(open, &bytes);
        natsConnection_Publish(nc, "msgkit.open.A.Z", bytes.data(), static_cast<int>(bytes.size()));
    }
    natsConnection_Flush(nc);
    natsConnection_Destroy(nc);
    EXPECT_TRUE(stopped_listening) << sent << " opens sent\n" << GatewayLogs();
    // (A node that A gave up while the flood held its heartbeats back is
    // listened to again from its next heartbeat: hence the retried open.)
    for (int i = 0; i < 5; ++i) {
        const int coid = OpenRemote("A/echo");
        ASSERT_NE(coid, -1) << strerror(errno) << GatewayLogs();
        std::string label;
        int error = 0;
        EXPECT_EQ(Echo(coid, 995, i, &label, &error), Verdict::kAnswered) << strerror(error);
        ipc::name_close(coid);
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            return a->gateway.Err().find("listening to every node's opens again") !=
                   std::string::npos;
        },
        Millis(15000)))
        << GatewayLogs();
}

// A NATS client of the account that is no gateway: it floods node A with
// garbage, envelopes cut short or too long, pieces of messages that never
// end, opens of names nobody exported and traffic for sessions that do not
// exist, under the names of nodes that are not there.  Node B's clients go
// on being served by A all along; A's gateway counts what it dropped and
// lives on.
TEST_F(Faults, AHostilePeerOnNatsIsDroppedAndCountedWhileClientsGoOn) {
    ASSERT_TRUE(StartEcho());
    ASSERT_TRUE(Serves());
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, nats()[0]->url().c_str()), NATS_OK);
    StartLoad("A/echo", kLoadClients);
    ASSERT_TRUE(EachAnswered(0, kAnsweredAround, "before the flood"));
    Fault();
    const std::vector<std::string> subjects = {"msgkit.srv.A.Z", "msgkit.open.A.Z",
                                               "msgkit.cli.A.Z", "msgkit.hb.Z",
                                               "msgkit.global.echo.Z"};
    std::vector<uint8_t> garbage(900 * 1024);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    msgkit::gateway::Envelope e;
    e.from = "Z";
    std::vector<uint8_t> bytes;
    long sent = 0;
    const auto until = Clock::now() + Millis(1500);
    for (uint32_t i = 0; Clock::now() < until; ++i) {
        const std::string& subject = subjects[i % subjects.size()];
        switch (i % 6) {
        case 0:  // bytes that are no envelope
            natsConnection_Publish(nc, subject.c_str(), garbage.data(),
                                   static_cast<int>(1 + i % 4096));
            break;
        case 1: {  // an envelope cut short, or followed by more
            e.type = msgkit::gateway::Type::kMessage;
            e.pieces = 1;
            e.total = e.payload_len = 0;
            msgkit::gateway::Encode(e, &bytes);
            natsConnection_Publish(
                nc, subject.c_str(), bytes.data(),
                static_cast<int>(i % 2 ? bytes.size() - 1 : bytes.size()) + (i % 2 ? 0 : 7));
            break;
        }
        case 2: {  // the first of many pieces of a huge message, never finished
            e.type = msgkit::gateway::Type::kMessage;
            e.dst_session = i;
            e.src_session = i;
            e.seq = 1;
            e.piece = 0;
            e.pieces = 64;
            e.total = msgkit::gateway::kMaxMessageBytes;
            e.payload = garbage.data();
            e.payload_len = 512 * 1024;
            msgkit::gateway::Encode(e, &bytes);
            natsConnection_Publish(nc, "msgkit.srv.A.Z", bytes.data(),
                                   static_cast<int>(bytes.size()));
            e.payload = nullptr;
            e.payload_len = 0;
            break;
        }
        case 3: {  // an open of a name that is not exported
            static const char name[] = "secret";
            e.type = msgkit::gateway::Type::kOpen;
            e.pieces = 1;
            e.total = 0;
            e.payload = reinterpret_cast<const uint8_t*>(name);
            e.payload_len = sizeof name - 1;
            msgkit::gateway::Encode(e, &bytes);
            natsConnection_PublishRequest(nc, "msgkit.open.A.Z", "hostile.inbox", bytes.data(),
                                          static_cast<int>(bytes.size()));
            e.payload = nullptr;
            e.payload_len = 0;
            break;
        }
        default: {  // traffic for sessions nobody opened
            e.type = i % 2 ? msgkit::gateway::Type::kPulse : msgkit::gateway::Type::kClose;
            e.dst_session = i;
            e.src_session = i;
            e.pieces = 1;
            e.total = 0;
            msgkit::gateway::Encode(e, &bytes);
            natsConnection_Publish(nc, "msgkit.srv.A.Z", bytes.data(),
                                   static_cast<int>(bytes.size()));
            break;
        }
        }
        ++sent;
    }
    natsConnection_Flush(nc);
    // The NATS server has taken the whole flood: the requests sent from now
    // on reach node A's gateway behind all of it that went to its server
    // subject, on the one subscription that takes both in order.
    const int flooded = Mark();
    EXPECT_TRUE(EachAnswered(flooded, kAnsweredAround, "after the flood"));
    const Tally tally =
        StopLoad("a hostile NATS peer sent " + std::to_string(sent) +
                     " envelopes to node A under " + std::to_string(kLoadClients) + " clients",
                 0);
    tally.ExpectNothingLost();
    natsConnection_Destroy(nc);
    ASSERT_TRUE(a->gateway.Running()) << "the gateway of node A died" << GatewayLogs();
    EXPECT_TRUE(Serves());
    a->gateway.Signal(SIGUSR1);  // its counters, on its stderr
    std::string report;
    EXPECT_TRUE(WaitUntil([&] {
        return (report = a->gateway.Err()).find("dropped malformed") != std::string::npos;
    }));
    const size_t at = report.rfind("dropped malformed ");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_GT(atol(report.c_str() + at + strlen("dropped malformed ")), 0) << report;
}

// Node Z, a NATS client that speaks for itself: its client session 1 opens
// A's echo, then its session 2 sends on the server session that 1 opened.
// A refuses that send (EBADF, to session 2) and answers 1's own send on the
// same session right after: a session serves only the client session that
// opened it.
TEST_F(Faults, AServerSessionAnswersOnlyTheClientSessionThatOpenedIt) {
    namespace gw = msgkit::gateway;
    ASSERT_TRUE(StartEcho());
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, nats()[0]->url().c_str()), NATS_OK);
    natsSubscription* answers = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&answers, nc, "msgkit.cli.Z.A"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
    std::vector<uint8_t> bytes;
    const auto publish = [&](const char* subject, const gw::Envelope& e) {
        gw::Encode(e, &bytes);
        return natsConnection_Publish(nc, subject, bytes.data(), static_cast<int>(bytes.size())) ==
               NATS_OK;
    };
    // The next envelope A sends Z of `type` for message `seq` (0: an open's
    // answer), with its sessions; false when none comes.
    struct Answer {
        gw::Type type = gw::Type::kHeartbeat;
        uint32_t dst_session = 0, src_session = 0;
        int err = 0;
    };
    const auto next_answer = [&](uint32_t seq, Answer* answer) {
        for (;;) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, answers, kGuardMs) != NATS_OK) return false;
            gw::Envelope e;
            const bool decoded =
                gw::Decode(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)),
                           &e) == gw::DecodeError::kNone;
            const bool wanted =
                decoded && e.seq == seq &&
                (seq == 0 ? e.type == gw::Type::kOpened || e.type == gw::Type::kOpenFailed
                          : e.type == gw::Type::kReply || e.type == gw::Type::kError);
            if (wanted) *answer = {e.type, e.dst_session, e.src_session, e.err};
            natsMsg_Destroy(msg);
            if (wanted) return true;
        }
    };

    static const char name[] = "echo";
    gw::Envelope open;
    open.type = gw::Type::kOpen;
    open.from = "Z";
    open.value = 1;  // Z's run
    open.src_session = 1;
    open.cap = 77;  // the open's nonce
    open.payload = reinterpret_cast<const uint8_t*>(name);
    open.total = open.payload_len = sizeof name - 1;
    ASSERT_TRUE(publish("msgkit.open.A.Z", open));
    Answer opened;
    ASSERT_TRUE(next_answer(0, &opened)) << GatewayLogs();
    ASSERT_EQ(opened.type, gw::Type::kOpened) << strerror(opened.err);
    ASSERT_EQ(opened.dst_session, 1u);

    const auto send = [&](uint32_t from_session, uint32_t seq) {
        const echo_request_t request{MSG_ECHO, 0, static_cast<int32_t>(from_session),
                                     static_cast<int32_t>(seq)};
        gw::Envelope e;
        e.type = gw::Type::kMessage;
        e.from = "Z";
        e.src_session = from_session;
        e.dst_session = opened.src_session;
        e.seq = seq;
        e.cap = sizeof(echo_reply_t);
        e.payload = reinterpret_cast<const uint8_t*>(&request);
        e.total = e.payload_len = sizeof request;
        return publish("msgkit.srv.A.Z", e);
    };
    ASSERT_TRUE(send(2, 1));
    Answer foreign;
    ASSERT_TRUE(next_answer(1, &foreign)) << GatewayLogs();
    EXPECT_EQ(foreign.type, gw::Type::kError)
        << "session 2 was answered on the session that session 1 opened";
    EXPECT_EQ(foreign.err, EBADF);
    EXPECT_EQ(foreign.dst_session, 2u);

    ASSERT_TRUE(send(1, 2));
    Answer own;
    ASSERT_TRUE(next_answer(2, &own)) << GatewayLogs();
    EXPECT_EQ(own.type, gw::Type::kReply) << strerror(own.err);
    EXPECT_EQ(own.dst_session, 1u);
    natsSubscription_Destroy(answers);
    natsConnection_Destroy(nc);
}
#endif

}  // namespace
}  // namespace gateway
