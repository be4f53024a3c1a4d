// The gateway's insides, shared by the files that make it up: its limits,
// its sessions and the Gateway itself.  Private to gateway/.
//
// Client side (clients on this node): the main thread receives on the
// gateway entry's channel; each client connection (scoid) is a session
// bound to the node that answered its open.  Messages are read whole and
// published; replies, errors and events come back on libnats's threads,
// which answer the client directly (client_side.cpp).
//
// Server side (servers on this node): each remote client connection is a
// session holding a coid from relay_open.  Sends block until the server
// replies, so they run on a pool of workers that the origin nodes share in
// turn, each node within a cap.  One worker at a time (the leader) takes
// the server subject's messages from NATS and handles them in order; the
// send it finds it runs itself, and another worker leads once messages wait
// or the send runs long (server_side.cpp).
//
// Liveness: heartbeats tell each node's exported names; a node not heard
// for the node timeout is gone, and so are its sessions on both sides
// (liveness.cpp).  The NATS connection itself is in link.cpp.
#pragma once

#include <msgkit/gateway/gateway.h>

#include <err.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nats/nats.h>

#include <msgkit/gateway/envelope.h>
#include <msgkit/gateway/tables.h>
#include <msgkit/ipc.h>
#include <msgkit/relay.h>

namespace msgkit::gateway::detail {

constexpr int kUnblockSignal = SIGUSR2;
constexpr size_t kReceiveBufferBytes = 64 * 1024;
constexpr int kTickMs = 50;
constexpr int kGlobalOpenRetries = 3;
// A global name's open tries at most this many nodes one by one.
constexpr size_t kGlobalOpenTries = 8;
// How long a node whose opens flood this one is not listened to.
constexpr int kShedMs = 5000;
constexpr int kLinkWaitMs = 2000;
// Workers beyond this many retire after this long without work: a burst
// of blocked sends leaves no threads behind.
constexpr size_t kMinWorkers = 2;  // --max-workers is never below it
constexpr int kWorkerIdleMs = 10000;
// How long the worker that takes messages from NATS waits at a time.
constexpr int kLeaderWaitMs = 1000;
// A job the leader runs longer than this (up to twice) gets another worker
// to take the messages that come meanwhile.
constexpr int kWatchUs = 1000;
// Replies up to this size go to a buffer each worker keeps; larger ones to
// room that becomes memory only as the server writes it.
constexpr size_t kSmallReplyBytes = 64 * 1024;
// Allocations from this size on are mappings of their own (mallopt).
constexpr int kOwnMappingBytes = 256 * 1024;
// Once no large message came for this long, what the allocator holds free
// goes back to the system.
constexpr int kTrimAfterMs = 1000;

inline std::atomic<bool> g_stop{false};
inline std::atomic<bool> g_report{false};

inline void OnStopSignal(int) { g_stop = true; }
inline void OnReportSignal(int) { g_report = true; }
// Only there to make a worker's blocked send see a signal.
inline void OnUnblockSignal(int) {}

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An errno from a peer: used only when it is one.
inline int PeerErrno(int32_t err) { return err > 0 && err < 4096 ? err : EIO; }

struct Counters {
    std::atomic<uint64_t> received{0}, sent{0}, malformed{0}, refused{0}, node_loss{0},
        link_loss{0}, opens{0}, open_failures{0}, publish_failures{0}, stale{0}, nodes_gone{0},
        forged{0};
};

// A warning at most once a second per kind, with how many were left out.
class RateLimitedLog {
public:
    void Warn(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::lock_guard<std::mutex> lock(mu_);
        int64_t now = NowMs();
        if (now - last_ < 1000) {
            suppressed_++;
            return;
        }
        last_ = now;
        char text[512];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (suppressed_)
            warnx("%s (and %llu more like it)", text, static_cast<unsigned long long>(suppressed_));
        else
            warnx("%s", text);
        suppressed_ = 0;
    }

private:
    std::mutex mu_;
    int64_t last_ = -1000000;
    uint64_t suppressed_ = 0;
};

// A number for this run of the gateway, never 0.
inline uint32_t RunNumber() {
    std::random_device random;
    uint32_t n;
    do n = random();
    while (n == 0);
    return n;
}

// A number nobody can guess, never 0.
inline uint64_t Nonce() {
    uint64_t n = 0;
    while (n == 0)
        if (getrandom(&n, sizeof n, 0) != sizeof n) n = 0;
    return n;
}

// ---------------------------------------------------------------------------

struct Call {
    int rcvid = -1;
    uint32_t cap = 0;
    Assembly reply;
    int64_t asked_ms = 0;  // when it was sent, or last asked after
};

struct ClientSession {
    enum State { kOpening, kOpen, kLost, kEnded };
    uint32_t id = 0;
    int scoid = -1;
    std::string name;  // the name at the serving node
    bool global = false;
    std::string node;  // where it is opened (global: the node that answered)
    // The open under way: only who received it knows this number, so only
    // a node that was asked can answer.
    uint64_t nonce = 0;
    State state = kOpening;
    int end_err = 0;
    uint32_t remote = 0;
    uint32_t remote_run = 0;  // which run of the serving node's gateway holds it
    int open_rcvid = -1;      // the connect message, answered once opened
    int event_rcvid = -1;     // a receive id of the connection, for events
    uint32_t next_seq = 1;
    int64_t open_deadline = 0;
    int open_retries = 0;  // a global name's opens sent on after a node lost its server
    // A global name's open that no node answered within a heartbeat goes
    // to another node that serves it: those asked so, the numbers of the
    // earlier tries (a late answer to one is closed, not taken), and when
    // the next try is due.
    std::vector<std::string> tried;
    std::vector<uint64_t> earlier_nonces;
    int64_t try_deadline = 0;
    std::map<uint32_t, Call> calls;
    // A connection that asks only for the name's description: it stays
    // kOpening until the answer, then ends.
    bool describe = false;
    Budget text_budget{kMaxDescriptionBytes};
    Assembly text;
    // A send that waits for a global name to be opened again elsewhere.
    int deferred_rcvid = -1;
    uint32_t deferred_cap = 0;
    int deferred_priority = 0;
    std::vector<uint8_t> deferred;

    // Gives up every send under way; their receive ids go to `failed`.
    void DropCalls(std::vector<int>* failed) {
        for (auto& [seq, call] : calls) {
            call.reply.Release();
            failed->push_back(call.rcvid);
        }
        calls.clear();
    }
    // Over, for `err`: a global name's session opens the name again at
    // its next send, any other answers `err` from then on.
    void End(int err, std::vector<int>* failed) {
        DropCalls(failed);
        state = global ? kLost : kEnded;
        end_err = err;
    }
};

struct ServerCall {
    pthread_t thread{};
    bool running = false;
    bool unblock = false;
};

struct ServerSession {
    uint32_t id = 0;
    std::string origin;
    uint32_t origin_id = 0;
    uint32_t origin_run = 0;  // which run of the origin's gateway opened it
    std::string name;
    int coid = -1;
    int jobs = 0;
    bool closing = false;
    std::map<uint32_t, Assembly> assembling;
    std::map<uint32_t, ServerCall> calls;
};

struct NodeInfo {
    int64_t last_heard = 0;
    uint32_t run = 0;               // the run of its gateway last heard from (0: none yet)
    int64_t restart_ms = -1000000;  // when a new run of it was last believed
    std::vector<ExportedName> names;
    // Which of its lists `names` is (run and version), the one coming in
    // pieces, and when it was last asked for.
    uint32_t names_run = 0, names_version = 0;
    Budget names_budget{kMaxNamesBytes};
    Assembly names_in;
    int64_t asked_ms = -1000000;
};

class Gateway {
public:
    explicit Gateway(const Options& o) : o_(o), queue_(static_cast<size_t>(o.max_jobs)) {}
    int Start();
    void Loop();
    void Shutdown();
    void Report();

private:
    // NATS
    bool Connect();
    bool SetLinkOptions();
    bool SetCredentials();
    bool UseNkeySeed();
    bool ConnectToServers(bool secure);
    bool CheckServerWantsLogins();
    bool HasCredentials() const;
    natsStatus SetTls(natsOptions* options, bool certificate) const;
    bool LetsAnyoneIn(std::string* url);
    natsSubscription* Subscribe(const std::string& subject, const char* queue,
                                natsMsgHandler handler);
    bool Publish(const std::string& subject, const Envelope& e, const char* reply = nullptr);
    bool PublishPieces(const std::string& subject, Envelope e, const uint8_t* data, size_t size);
    bool Linked() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }
    // A new send or open waits a moment for a NATS connection being
    // re-established instead of failing: it was never sent, so sending it
    // then is no second delivery.
    bool WaitForLink() const {
        for (int waited = 0; !Linked() && waited < kLinkWaitMs && !g_stop; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Linked();
    }
    // Where this node publishes to `dst` (a node, or a global name): the
    // subject ends with this node's own token (envelope.h).
    std::string Subject(const char* kind, std::string_view dst) const {
        return o_.prefix + "." + kind + "." + SubjectToken(dst) + "." + me_token_;
    }
    // What this node listens on for `kind` from any node.
    std::string Listen(const char* kind) const {
        return o_.prefix + "." + kind + "." + me_token_ + ".*";
    }
    bool DecodeFrom(natsMsg* msg, Envelope* e);

    static void OnCliMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnOpenReply(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnOpenRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnHeartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnDisconnected(natsConnection*, void* self);
    static void OnReconnected(natsConnection*, void* self);
    static void OnAsyncError(natsConnection*, natsSubscription*, natsStatus s, void* self);

    // Client side
    void HandlePulse(const ipc::_pulse& pulse);
    void HandleConnect(int rcvid, const ipc::_msg_info& info, const uint8_t* head);
    void HandleMessage(int rcvid, const ipc::_msg_info& info, const uint8_t* head);
    void EndClientSession(int scoid, bool detach);
    // Sends the open: of a global name to its queue group, or with `at` to
    // that node.  A try at another node keeps the open's deadline.
    bool StartOpen(ClientSession& s, const std::string& at = "");
    void TryOpenElsewhere(ClientSession& s, int64_t now);  // cli_mu_ held
    std::string FreshestServingNode(const std::string& name, const std::vector<std::string>& skip);
    bool SendCall(ClientSession& s, int rcvid, uint32_t cap, const uint8_t* data, size_t size,
                  std::string* subject, Envelope* e);
    void HandleClientTraffic(const Envelope& e);
    // What a client's send is answered with: a reply, or an errno (err).
    struct CallAnswer {
        int rcvid = -1, status = 0, err = 0;
        size_t length = 0;  // the reply's real length, as the serving side's sender learnt it
        std::vector<uint8_t> assembled;  // a reply that came in pieces
        const uint8_t* data = nullptr;
        size_t size = 0;
    };
    bool AnswerCall(ClientSession& s, const Envelope& e, CallAnswer* a);
    bool AssembleReply(ClientSession& s, Call& call, const Envelope& e, CallAnswer* a);
    void HandleOpenReply(natsMsg* msg);
    void DescribeAnswered(const Envelope& e);

    // Server side
    void HandleOpenRequest(natsMsg* msg, bool global_subject);
    void HandleServerTraffic(const Envelope& e);
    void UnblockCall(ServerSession& s, uint32_t seq);
    int TakeMessage(ServerSession& s, const Envelope& e, const std::string& origin);
    bool Assemble(ServerSession& s, const Envelope& e, const std::string& origin, Budget& memory,
                  std::vector<uint8_t>* data, int* refuse);
    void AnswerDescribe(const Envelope& e);
    void RunOpen(std::string origin, uint32_t origin_id, uint32_t origin_run, std::string name,
                 bool global, uint64_t nonce);
    void RunSend(const std::string& origin, uint32_t id, uint32_t seq, std::vector<uint8_t> data,
                 uint32_t cap, int priority);
    Budget& MemoryBudget(const std::string& origin);  // srv_mu_ held
    void GiveMemory(const std::string& origin, size_t bytes);
    void RunClose(uint32_t id);
    void BeginClose(ServerSession& s);  // srv_mu_ held
    void AnswerProbe(const Envelope& e);
    void ProbeLongCalls(int64_t now);
    void ProbeCallsTo(const std::string& node);
    void AskOriginsAfterCalls();
    void DropGlobal(const std::string& name);
    bool Exported(const std::string& name, bool global) const;
    bool GlobalKnown(const std::string& name);
    // A node that exports `name` as a global name, "" when none does.
    std::string GlobalNode(const std::string& name);
    size_t AssemblyBytes() const { return static_cast<size_t>(o_.max_unassembled_mib) << 20; }
    void ReplyError(const std::string& node, uint32_t dst, uint32_t src, uint32_t seq, int err);
    static void OnEvent(int coid, const ipc::sigevent* event, void* self);
    void EventLoop();

    // Workers
    bool Queue(const std::string& node, FairQueue::Job job, bool force = false);
    void WakeWorker();  // pool_mu_ held
    void Work();
    void Lead(std::unique_lock<std::mutex>& lock);  // pool_mu_ held
    void WatchLeader();
    void TakeServerMessage();

    // Liveness
    void Housekeeping();
    void Heartbeat(Type type);
    void Touch(std::string_view node);
    void NodeGone(const std::string& node, const char* why);
    // Ends the sessions with `node`, but those of its gateway's run `keep`
    // (0: all of them).
    void EndSessionsWith(const std::string& node, uint32_t keep);
    void FailLinkCalls();
    void PublishNames();
    void ServeGlobals();
    void HandleNames(const Envelope& e);
    void OpenAnswered(uint32_t id, const Envelope* e);  // e null: nobody answered

    // When a message or reply in pieces was last seen (0: none since the
    // memory was last handed back).
    std::atomic<int64_t> large_ms_{0};
    void NoteLarge() { large_ms_ = NowMs(); }
    void HandBackMemory(int64_t now);

    Options o_;
    std::string me_, me_token_;
    // This run of the gateway: sessions belong to one run of each side, so
    // that a gateway restarted within the node timeout is still seen to
    // have lost what it held.
    const uint32_t run_ = RunNumber();
    std::string open_reply_prefix_;
    natsConnection* nc_ = nullptr;
    natsOptions* nopts_ = nullptr;
    size_t piece_size_ = 512 * 1024;
    std::vector<natsSubscription*> subs_;
    natsSubscription* srv_sub_ = nullptr;  // synchronous: the workers take its messages
    // The global names this node answers for: only while their local
    // server is there, so that another node's live server gets the client.
    std::map<std::string, natsSubscription*> global_subs_;
    std::mutex globals_mu_;
    ipc::name_attach_t* attach_ = nullptr;
    int event_chid_ = -1;
    Counters n_;
    RateLimitedLog bad_log_, cap_log_, link_log_, forged_log_, limit_log_;

    std::mutex cli_mu_;
    std::unordered_map<uint32_t, ClientSession> cli_;
    std::unordered_map<int, uint32_t> cli_by_scoid_;
    std::map<std::string, Budget> cli_budget_;
    uint32_t next_cli_id_ = 1;

    // Per origin node, what its opens may bring: opens taken, and answers
    // to those refused (beyond, they are dropped unanswered).
    std::mutex admit_mu_;
    std::map<std::string, std::pair<RateBucket, RateBucket>> admit_;
    bool AdmitOpen(const std::string& origin, bool* answer);
    // A node whose opens come much faster than they are taken is shed for
    // a while: the open subject is then listened to node by node, all but
    // the shed ones, so that NATS no longer delivers their opens here.
    std::map<std::string, int64_t> shed_until_;           // admit_mu_
    natsSubscription* open_sub_ = nullptr;                // P.open.ME.* (null while shedding)
    std::map<std::string, natsSubscription*> open_subs_;  // P.open.ME.NODE while shedding
    void ShedFloods();                                    // the housekeeping thread only

    std::mutex srv_mu_;
    std::unordered_map<uint32_t, ServerSession> srv_;
    std::map<std::string, size_t> sessions_of_;  // sessions per origin node
    std::unordered_map<int, uint32_t> srv_by_coid_;
    // Per origin node: all it holds here (mem_budget_), and within that its
    // unfinished messages (srv_budget_, whose entries point into it).
    std::map<std::string, Budget> mem_budget_;
    std::map<std::string, Budget> srv_budget_;
    uint32_t next_srv_id_ = 1;

    std::mutex pool_mu_;
    std::condition_variable pool_cv_;
    FairQueue queue_;
    size_t workers_ = 0, idle_ = 0;
    size_t wakes_ = 0;     // idle workers woken that have not looked for work yet
    bool leader_ = false;  // a worker takes messages from srv_sub_
    // The leader runs a job of its own, and nobody takes messages meanwhile.
    bool leader_busy_ = false;
    uint64_t busy_jobs_ = 0;  // jobs the leader started so
    uint64_t lead_term_ = 0;  // leaderships taken or ended by the watcher
    bool watching_ = false;   // the watcher looks at the leader's jobs
    std::condition_variable watch_cv_;

    std::mutex nodes_mu_;
    std::map<std::string, NodeInfo> nodes_;
    bool names_changed_ = true;

    // This node's own list: what was advertised last, its version, and
    // whether another node asked for it.
    std::mutex hb_mu_;
    std::vector<ExportedName> advertised_;
    uint32_t names_version_ = 0;
    size_t names_over_ = 0;  // names left out at the last count (warned once)
    std::atomic<bool> names_asked_{false};
};

}  // namespace msgkit::gateway::detail
