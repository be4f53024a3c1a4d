// The gateway's two sides over one NATS connection.
//
// Client side (clients on this node): the main thread receives on the
// gateway entry's channel; each client connection (scoid) is a session
// bound to the node that answered its open.  Messages are read whole and
// published; replies, errors and events come back on libnats's threads,
// which answer the client directly.
//
// Server side (servers on this node): each remote client connection is a
// session holding a coid from relay_open.  Sends block until the server
// replies, so they run on a pool of workers that the origin nodes share in
// turn, each node within a cap.
//
// Liveness: heartbeats tell each node's exported names; a node not heard
// for the node timeout is gone, and so are its sessions on both sides.
#include <msgkit/gateway/gateway.h>

#include <err.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <mutex>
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

namespace msgkit::gateway {
namespace {

constexpr int kUnblockSignal = SIGUSR2;
constexpr size_t kMaxWorkers = 256;
constexpr size_t kNodeJobCap = 128;               // queued + running, per origin node
constexpr size_t kNodeAssemblyBytes = 256u << 20;  // unfinished pieces, per node
constexpr size_t kReceiveBufferBytes = 64 * 1024;
constexpr int kTickMs = 50;
constexpr int kLinkWaitMs = 2000;
// How long a worker that finished looks for the next job before it sleeps:
// a job found so needs no wake-up, which costs more than the whole hop on
// some machines.
constexpr int kWorkerSpinUs = 300;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_report{false};

void OnStopSignal(int) { g_stop = true; }
void OnReportSignal(int) { g_report = true; }
// Only there to make a worker's blocked send see a signal.
void OnUnblockSignal(int) {}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An errno from a peer: used only when it is one.
int PeerErrno(int32_t err) { return err > 0 && err < 4096 ? err : EIO; }

struct Counters {
    std::atomic<uint64_t> received{0}, sent{0}, malformed{0}, refused{0}, node_loss{0},
        link_loss{0}, opens{0}, open_failures{0}, publish_failures{0}, stale{0}, nodes_gone{0};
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

// ---------------------------------------------------------------------------

struct Call {
    int rcvid = -1;
    uint32_t cap = 0;
    Assembly reply;
};

struct ClientSession {
    enum State { kOpening, kOpen, kLost, kEnded };
    uint32_t id = 0;
    int scoid = -1;
    std::string name;  // the name at the serving node
    bool global = false;
    std::string node;  // where it is opened (global: the node that answered)
    State state = kOpening;
    int end_err = 0;
    uint32_t remote = 0;
    int open_rcvid = -1;   // the connect message, answered once opened
    int event_rcvid = -1;  // a receive id of the connection, for events
    uint32_t next_seq = 1;
    int64_t open_deadline = 0;
    std::map<uint32_t, Call> calls;
    // A send that waits for a global name to be opened again elsewhere.
    int deferred_rcvid = -1;
    uint32_t deferred_cap = 0;
    std::vector<uint8_t> deferred;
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
    std::string name;
    int coid = -1;
    int jobs = 0;
    bool closing = false;
    bool detached = false;  // hung up under a running send; the coid is no longer ours
    std::map<uint32_t, Assembly> assembling;
    std::map<uint32_t, ServerCall> calls;
};

struct NodeInfo {
    int64_t last_heard = 0;
    uint64_t instance = 0;  // which run of the node's gateway; 0 not yet told
    int32_t link_epoch = 0;  // how often its NATS connection was lost
    std::vector<ExportedName> names;
};

class Gateway {
public:
    explicit Gateway(const Options& o) : o_(o), queue_(kNodeJobCap) {}
    int Start();
    void Loop();
    void Shutdown();
    void Report();

private:
    // NATS
    bool Connect();
    natsSubscription* Subscribe(const std::string& subject, const char* queue, natsMsgHandler handler);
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
    std::string Subject(const char* kind, std::string_view token) const {
        return o_.prefix + "." + kind + "." + SubjectToken(token);
    }
    bool DecodeFrom(natsMsg* msg, Envelope* e);

    static void OnCliMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnOpenReply(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnSrvMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnOpenRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnHeartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
    static void OnDisconnected(natsConnection*, void* self);
    static void OnReconnected(natsConnection*, void* self);
    static void OnAsyncError(natsConnection*, natsSubscription*, natsStatus s, void* self);

    // Client side
    void HandlePulse(const ipc::_pulse& pulse);
    void HandleConnect(int rcvid, const ipc::_msg_info& info);
    void HandleMessage(int rcvid, const ipc::_msg_info& info, const uint8_t* head);
    void EndClientSession(int scoid, bool detach);
    bool StartOpen(ClientSession& s);
    bool SendCall(ClientSession& s, int rcvid, uint32_t cap, const uint8_t* data, size_t size,
                  std::string* subject, Envelope* e);
    void HandleClientTraffic(const Envelope& e);
    void HandleOpenReply(natsMsg* msg);

    // Server side
    void HandleOpenRequest(natsMsg* msg, bool global_subject);
    void HandleServerTraffic(const Envelope& e);
    void RunOpen(std::string origin, uint32_t origin_id, std::string name, bool global, std::string reply);
    void RunSend(uint32_t id, uint32_t seq, std::vector<uint8_t> data, uint32_t cap);
    void RunClose(uint32_t id);
    void BeginClose(ServerSession& s);  // srv_mu_ held
    bool Exported(const std::string& name, bool global) const;
    void ReplyError(const std::string& node, uint32_t dst, uint32_t src, uint32_t seq, int err);
    static void OnEvent(int coid, const ipc::sigevent* event, void* self);
    void EventLoop();

    // Workers
    bool Queue(const std::string& node, FairQueue::Job job, bool force = false);
    void Work();

    // Liveness
    void Housekeeping();
    void Heartbeat(Type type);
    void Touch(std::string_view node);
    void NodeGone(const std::string& node, const char* why);
    void FailLinkCalls();
    void FailNodeCalls(const std::string& node, int err);
    void PublishNames();
    void ServeGlobals();

    Options o_;
    std::string me_;
    // This run of the gateway, in every heartbeat: a node whose gateway
    // came back within the node timeout is a new node, and whatever its
    // last run had open is gone.
    uint64_t instance_ = 0;
    // Counts this gateway's losses of NATS, in every heartbeat: what was
    // published to it meanwhile, or by it, may be lost, so the other nodes
    // fail the sends they wait for from it.
    std::atomic<int32_t> link_epoch_{0};
    std::string cli_subject_, open_reply_prefix_;
    natsConnection* nc_ = nullptr;
    natsOptions* nopts_ = nullptr;
    size_t piece_size_ = 512 * 1024;
    std::vector<natsSubscription*> subs_;
    // The global names this node answers for: only while their local
    // server is there, so that another node's live server gets the client.
    std::map<std::string, natsSubscription*> global_subs_;
    std::mutex globals_mu_;
    ipc::name_attach_t* attach_ = nullptr;
    int event_chid_ = -1;
    Counters n_;
    RateLimitedLog bad_log_, cap_log_, link_log_;

    std::mutex cli_mu_;
    std::unordered_map<uint32_t, ClientSession> cli_;
    std::unordered_map<int, uint32_t> cli_by_scoid_;
    std::map<std::string, Budget> cli_budget_;
    uint32_t next_cli_id_ = 1;

    std::mutex srv_mu_;
    std::unordered_map<uint32_t, ServerSession> srv_;
    std::unordered_map<int, uint32_t> srv_by_coid_;
    std::map<std::string, Budget> srv_budget_;
    uint32_t next_srv_id_ = 1;

    std::mutex pool_mu_;
    std::condition_variable pool_cv_;
    FairQueue queue_;
    size_t workers_ = 0, idle_ = 0;
    std::atomic<int> spinning_{0};
    std::atomic<size_t> queued_{0};

    std::mutex nodes_mu_;
    std::map<std::string, NodeInfo> nodes_;
    bool names_changed_ = true;
};

Gateway* g_gateway = nullptr;

// ---------------------------------------------------------------------------
// NATS link

// libnats's last error, without the source position it starts with.
const char* NatsError(natsStatus s) {
    const char* text = nats_GetLastError(&s);
    if (text == nullptr || !*text) return natsStatus_GetText(s);
    if (text[0] == '(') {
        const char* close = strstr(text, "): ");
        if (close) return close + 3;
    }
    return text;
}

std::string ReadSecretLine(const std::string& path, bool* ok) {
    std::ifstream in(path);
    std::string line;
    *ok = static_cast<bool>(in) && static_cast<bool>(std::getline(in, line));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool Gateway::Connect() {
    natsStatus s = natsOptions_Create(&nopts_);
    std::vector<const char*> urls;
    for (const auto& u : o_.servers) urls.push_back(u.c_str());
    if (s == NATS_OK) s = natsOptions_SetServers(nopts_, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetName(nopts_, ("msgkit-gateway " + me_).c_str());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(nopts_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(nopts_, 250);
    if (s == NATS_OK) s = natsOptions_SetReconnectJitter(nopts_, 100, 1000);
    // Publishing while disconnected fails instead of being kept for later:
    // a send that was failed must never arrive after all.
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(nopts_, 1);
    if (s == NATS_OK) s = natsOptions_SetSendAsap(nopts_, true);
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(nopts_, false);
    if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(nopts_, 65536);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(nopts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(nopts_, 2);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(nopts_, OnDisconnected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(nopts_, OnReconnected, this);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(nopts_, OnAsyncError, this);
    if (s != NATS_OK) {
        warnx("cannot set up the NATS options: %s", natsStatus_GetText(s));
        return false;
    }
    if (!o_.creds.empty() && (s = natsOptions_SetUserCredentialsFromFiles(nopts_, o_.creds.c_str(), nullptr)) != NATS_OK) {
        warnx("cannot use the credentials %s: %s", o_.creds.c_str(), NatsError(s));
        return false;
    }
    if (!o_.nkey_seed.empty()) {
        // The file holds the user's public key (U...) beside its seed (SU...).
        std::ifstream in(o_.nkey_seed);
        std::string line, pub;
        while (in && std::getline(in, line)) {
            while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
            if (line.size() == 56 && line[0] == 'U') pub = line;
        }
        if (pub.empty()) {
            warnx("%s holds no user public key (a line U...) beside its seed", o_.nkey_seed.c_str());
            return false;
        }
        if ((s = natsOptions_SetNKeyFromSeed(nopts_, pub.c_str(), o_.nkey_seed.c_str())) != NATS_OK) {
            warnx("cannot use the nkey seed %s: %s", o_.nkey_seed.c_str(), natsStatus_GetText(s));
            return false;
        }
    }
    if (!o_.user.empty()) {
        const char* password = getenv("MSGKIT_NATS_PASSWORD");
        if ((s = natsOptions_SetUserInfo(nopts_, o_.user.c_str(), password ? password : "")) != NATS_OK) {
            warnx("cannot set the NATS user: %s", natsStatus_GetText(s));
            return false;
        }
    }
    if (!o_.token_file.empty()) {
        bool ok = false;
        std::string token = ReadSecretLine(o_.token_file, &ok);
        if (!ok || token.empty()) {
            warnx("cannot read a token from %s", o_.token_file.c_str());
            return false;
        }
        s = natsOptions_SetToken(nopts_, token.c_str());
        std::fill(token.begin(), token.end(), '\0');
        if (s != NATS_OK) {
            warnx("cannot set the NATS token: %s", natsStatus_GetText(s));
            return false;
        }
    }
    if (o_.tls || !o_.tls_ca.empty() || !o_.tls_cert.empty()) {
        if ((s = natsOptions_SetSecure(nopts_, true)) != NATS_OK ||
            (!o_.tls_ca.empty() && (s = natsOptions_LoadCATrustedCertificates(nopts_, o_.tls_ca.c_str())) != NATS_OK) ||
            (!o_.tls_cert.empty() &&
             (s = natsOptions_LoadCertificatesChain(nopts_, o_.tls_cert.c_str(), o_.tls_key.c_str())) != NATS_OK)) {
            warnx("cannot set up TLS: %s", NatsError(s));
            return false;
        }
    }
    s = natsConnection_Connect(&nc_, nopts_);
    if (s != NATS_OK) {
        std::string all;
        for (const auto& u : o_.servers) all += (all.empty() ? "" : ",") + u;
        warnx("cannot connect to NATS at %s: %s", all.c_str(), NatsError(s));
        return false;
    }
    int64_t max_payload = natsConnection_GetMaxPayload(nc_);
    if (max_payload > 4096) piece_size_ = static_cast<size_t>(max_payload) - kHeaderSize - kMaxNodeLength - 64;
    if (piece_size_ > kMaxMessageBytes) piece_size_ = kMaxMessageBytes;
    return true;
}

natsSubscription* Gateway::Subscribe(const std::string& subject, const char* queue, natsMsgHandler handler) {
    natsSubscription* sub = nullptr;
    natsStatus s = queue ? natsConnection_QueueSubscribe(&sub, nc_, subject.c_str(), queue, handler, this)
                         : natsConnection_Subscribe(&sub, nc_, subject.c_str(), handler, this);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, 65536, 512 * 1024 * 1024);
    if (s != NATS_OK) {
        warnx("cannot subscribe to %s: %s", subject.c_str(), natsStatus_GetText(s));
        return nullptr;
    }
    subs_.push_back(sub);
    return sub;
}

bool Gateway::Publish(const std::string& subject, const Envelope& e, const char* reply) {
    if (!Linked()) {
        n_.publish_failures++;
        return false;
    }
    thread_local std::vector<uint8_t> buffer;
    Envelope out = e;
    out.from = me_;
    Encode(out, &buffer);
    natsStatus s = reply ? natsConnection_PublishRequest(nc_, subject.c_str(), reply, buffer.data(),
                                                         static_cast<int>(buffer.size()))
                         : natsConnection_Publish(nc_, subject.c_str(), buffer.data(), static_cast<int>(buffer.size()));
    if (s != NATS_OK) {
        n_.publish_failures++;
        link_log_.Warn("cannot publish to %s: %s", subject.c_str(), natsStatus_GetText(s));
        return false;
    }
    n_.sent++;
    return true;
}

bool Gateway::PublishPieces(const std::string& subject, Envelope e, const uint8_t* data, size_t size) {
    size_t pieces = size == 0 ? 1 : (size + piece_size_ - 1) / piece_size_;
    e.pieces = static_cast<uint32_t>(pieces);
    e.total = static_cast<uint32_t>(size);
    for (size_t i = 0; i < pieces; i++) {
        size_t at = i * piece_size_;
        size_t len = std::min(piece_size_, size - at);
        e.piece = static_cast<uint32_t>(i);
        e.payload = data + at;
        e.payload_len = static_cast<uint32_t>(len);
        if (!Publish(subject, e)) return false;
    }
    return true;
}

bool Gateway::DecodeFrom(natsMsg* msg, Envelope* e) {
    n_.received++;
    DecodeError why = Decode(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), e);
    if (why != DecodeError::kNone) {
        n_.malformed++;
        bad_log_.Warn("dropped a malformed envelope on %s: %s", natsMsg_GetSubject(msg), DecodeErrorText(why));
        return false;
    }
    return true;
}

void Gateway::OnDisconnected(natsConnection*, void* self) {
    auto* g = static_cast<Gateway*>(self);
    if (g_stop) return;
    warnx("lost connection to NATS");
    g->link_epoch_++;
    g->FailLinkCalls();
}

void Gateway::OnReconnected(natsConnection* nc, void* self) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    warnx("reconnected to NATS %s", url);
    static_cast<Gateway*>(self)->Heartbeat(Type::kHeartbeat);
}

void Gateway::OnAsyncError(natsConnection*, natsSubscription* sub, natsStatus s, void* self) {
    auto* g = static_cast<Gateway*>(self);
    g->link_log_.Warn("NATS: %s%s%s", natsStatus_GetText(s), sub ? " on " : "",
                      sub ? natsSubscription_GetSubject(sub) : "");
}

// Sends that may have reached the other side, or not, fail now: never sent
// again, so nothing is delivered twice.
void Gateway::FailLinkCalls() {
    std::vector<std::pair<int, int>> fail;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            for (auto& [seq, call] : s.calls) {
                call.reply.Release();
                fail.push_back({call.rcvid, ENOTCONN});
            }
            s.calls.clear();
            if (s.deferred_rcvid > 0) fail.push_back({s.deferred_rcvid, ENOTCONN});
            s.deferred_rcvid = -1;
            s.deferred.clear();
            if (s.state == ClientSession::kOpening && s.open_rcvid > 0) {
                fail.push_back({s.open_rcvid, ENOTCONN});
                s.open_rcvid = -1;
                s.state = ClientSession::kEnded;
                s.end_err = ENOTCONN;
            } else if (s.state == ClientSession::kOpening) {
                s.state = s.global ? ClientSession::kLost : ClientSession::kEnded;
                s.end_err = ENOTCONN;
            }
        }
    }
    n_.link_loss += fail.size();
    for (auto [rcvid, err] : fail) ipc::MsgError(rcvid, err);
}

// ---------------------------------------------------------------------------
// Client side

int Gateway::Start() {
    char host[256] = "";
    me_ = o_.node;
    if (me_.empty()) {
        gethostname(host, sizeof host - 1);
        me_ = host;
        auto dot = me_.find('.');
        if (dot != std::string::npos && dot > 0) me_.resize(dot);
        if (!ValidName(me_, kMaxNodeLength)) {
            warnx("the host name \"%s\" is no node name: give one with --node", host);
            return 1;
        }
    }
    std::random_device random;
    instance_ = (static_cast<uint64_t>(random()) << 32 | random()) ^ static_cast<uint64_t>(getpid()) ^
                static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    if (instance_ == 0) instance_ = 1;
    cli_subject_ = Subject("cli", me_);
    open_reply_prefix_ = cli_subject_ + ".o.";

    event_chid_ = ipc::ChannelCreate(0);
    if (event_chid_ == -1) {
        warn("cannot create the event channel");
        return 1;
    }
    std::thread([this] { EventLoop(); }).detach();

    if (!Connect()) return 1;
    bool ok = Subscribe(Subject("open", me_), nullptr, OnOpenRequest) &&
              Subscribe(Subject("srv", me_), nullptr, OnSrvMsg) &&
              Subscribe(cli_subject_, nullptr, OnCliMsg) && Subscribe(open_reply_prefix_ + "*", nullptr, OnOpenReply) &&
              Subscribe(o_.prefix + ".hb", nullptr, OnHeartbeat);
    if (!ok) return 1;
    ServeGlobals();
    natsStatus s = natsConnection_FlushTimeout(nc_, 5000);
    if (s != NATS_OK) {
        warnx("cannot reach NATS: %s", natsStatus_GetText(s));
        return 1;
    }
    attach_ = ipc::relay_attach(o_.system ? ipc::NAME_FLAG_SYSTEM : 0);
    if (attach_ == nullptr) {
        if (errno == EEXIST)
            warnx("a gateway runs already for this name directory");
        else
            warn("cannot attach the gateway entry");
        return 1;
    }
    Heartbeat(Type::kHeartbeat);
    std::thread([this] { Housekeeping(); }).detach();
    ipc::ServiceNotify("READY=1");
    if (o_.verbose) {
        char url[256] = "";
        natsConnection_GetConnectedUrl(nc_, url, sizeof url);
        fprintf(stderr, "msgkit-gateway: node %s ready, NATS %s\n", me_.c_str(), url);
    }
    return 0;
}

void Gateway::Loop() {
    std::vector<uint8_t> buffer(kReceiveBufferBytes);
    while (!g_stop) {
        if (g_report.exchange(false)) Report();
        ipc::_msg_info info{};
        int rcvid = ipc::MsgReceive(attach_->chid, buffer.data(), buffer.size(), &info);
        if (rcvid == -1) {
            if (errno == EINTR) continue;
            warn("receive on the gateway channel");
            if (errno == EINVAL) break;
            continue;
        }
        if (rcvid == 0) {
            ipc::_pulse pulse;
            memcpy(&pulse, buffer.data(), sizeof pulse);
            HandlePulse(pulse);
            continue;
        }
        HandleMessage(rcvid, info, buffer.data());
    }
}

void Gateway::HandlePulse(const ipc::_pulse& pulse) {
    if (pulse.code == ipc::_PULSE_CODE_DISCONNECT) {
        EndClientSession(pulse.scoid, true);
        return;
    }
    std::string subject;
    Envelope e;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto by = cli_by_scoid_.find(pulse.scoid);
        if (by == cli_by_scoid_.end()) return;
        ClientSession& s = cli_[by->second];
        if (s.state != ClientSession::kOpen) return;
        e.src_session = s.id;
        e.dst_session = s.remote;
        if (pulse.code == ipc::_PULSE_CODE_UNBLOCK) {
            auto call = std::find_if(s.calls.begin(), s.calls.end(),
                                     [&](const auto& c) { return c.second.rcvid == pulse.value.sival_int; });
            if (call == s.calls.end()) return;
            e.type = Type::kUnblock;
            e.seq = call->first;
        } else if (pulse.code >= -38 && pulse.code <= -32) {
            return;  // the platform's own codes stay on this node
        } else {
            e.type = Type::kPulse;
            e.code = pulse.code;
            e.value = pulse.value.sival_int;
            e.status = -1;
        }
        subject = Subject("srv", s.node);
    }
    Publish(subject, e);
}

void Gateway::EndClientSession(int scoid, bool detach) {
    std::string subject;
    Envelope e;
    e.type = Type::kClose;
    std::vector<int> fail;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto by = cli_by_scoid_.find(scoid);
        if (by != cli_by_scoid_.end()) {
            auto it = cli_.find(by->second);
            ClientSession& s = it->second;
            if (s.state == ClientSession::kOpen) {
                subject = Subject("srv", s.node);
                e.src_session = s.id;
                e.dst_session = s.remote;
            }
            for (auto& [seq, call] : s.calls) {
                call.reply.Release();
                fail.push_back(call.rcvid);
            }
            if (s.deferred_rcvid > 0) fail.push_back(s.deferred_rcvid);
            if (s.open_rcvid > 0) fail.push_back(s.open_rcvid);
            cli_.erase(it);
            cli_by_scoid_.erase(by);
        }
    }
    for (int rcvid : fail) ipc::MsgError(rcvid, EBADF);
    if (!subject.empty()) Publish(subject, e);
    if (detach) ipc::ConnectDetach(scoid);
}

void Gateway::HandleConnect(int rcvid, const ipc::_msg_info& info) {
    char target[256];
    if (ipc::relay_target(rcvid, target, sizeof target) == -1) {
        ipc::MsgError(rcvid, errno == ERANGE ? ENAMETOOLONG : ENOENT);
        return;
    }
    std::string t = target;
    std::string node, name;
    bool global = false;
    auto slash = t.find('/');
    if (slash == std::string::npos) {
        name = t;
        global = true;
    } else {
        node = t.substr(0, slash);
        name = t.substr(slash + 1);
    }
    if (!ValidName(name) || (!global && !ValidName(node, kMaxNodeLength))) {
        ipc::MsgError(rcvid, EINVAL);
        return;
    }
    WaitForLink();
    bool sent;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto old = cli_by_scoid_.find(info.scoid);
        if (old != cli_by_scoid_.end()) cli_.erase(old->second);
        uint32_t id = next_cli_id_++;
        if (next_cli_id_ == 0) next_cli_id_ = 1;
        ClientSession& s = cli_[id];
        s.id = id;
        s.scoid = info.scoid;
        s.name = name;
        s.node = node;
        s.global = global;
        s.open_rcvid = rcvid;
        s.event_rcvid = rcvid;
        cli_by_scoid_[info.scoid] = id;
        sent = StartOpen(s);
        if (!sent) {
            s.open_rcvid = -1;
            cli_.erase(id);
            cli_by_scoid_.erase(info.scoid);
        }
    }
    n_.opens++;
    if (!sent) {
        n_.open_failures++;
        ipc::MsgError(rcvid, ENOTCONN);
    }
}

// cli_mu_ held.
bool Gateway::StartOpen(ClientSession& s) {
    Envelope e;
    e.type = Type::kOpen;
    e.flags = s.global ? kFlagGlobal : 0;
    e.src_session = s.id;
    e.payload = reinterpret_cast<const uint8_t*>(s.name.data());
    e.payload_len = static_cast<uint32_t>(s.name.size());
    s.state = ClientSession::kOpening;
    s.open_deadline = NowMs() + o_.node_timeout_ms;
    std::string reply = open_reply_prefix_ + std::to_string(s.id);
    return Publish(s.global ? Subject("global", s.name) : Subject("open", s.node), e, reply.c_str());
}

// cli_mu_ held: registers the call before publishing, so that its reply
// always finds it.  Fills `subject` and `e` for the caller, which
// publishes after letting go of the lock.
bool Gateway::SendCall(ClientSession& s, int rcvid, uint32_t cap, const uint8_t*, size_t, std::string* subject,
                       Envelope* e) {
    uint32_t seq = s.next_seq++;
    if (s.next_seq == 0) s.next_seq = 1;
    Call& call = s.calls[seq];
    call.rcvid = rcvid;
    call.cap = cap;
    s.event_rcvid = rcvid;
    e->type = Type::kMessage;
    e->src_session = s.id;
    e->dst_session = s.remote;
    e->seq = seq;
    e->cap = cap;
    *subject = Subject("srv", s.node);
    return true;
}

void Gateway::HandleMessage(int rcvid, const ipc::_msg_info& info, const uint8_t* head) {
    bool known;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        known = cli_by_scoid_.count(info.scoid) != 0;
    }
    uint16_t type = 0;
    if (info.msglen >= 2) memcpy(&type, head, 2);
    if (!known) {
        if (type == ipc::_IO_CONNECT)
            HandleConnect(rcvid, info);
        else
            ipc::MsgError(rcvid, EBADF);
        return;
    }
    // A close message goes across like any other: the server answers it as
    // it would locally, and the disconnect that follows ends the session.
    if (info.srcmsglen < 0 || static_cast<uint32_t>(info.srcmsglen) > kMaxMessageBytes) {
        ipc::MsgError(rcvid, EMSGSIZE);
        return;
    }
    size_t total = static_cast<size_t>(info.srcmsglen);
    const uint8_t* data = head;
    std::vector<uint8_t> whole;
    if (total > static_cast<size_t>(info.msglen)) {
        whole.resize(total);
        memcpy(whole.data(), head, static_cast<size_t>(info.msglen));
        size_t at = static_cast<size_t>(info.msglen);
        while (at < total) {
            ssize_t got = ipc::MsgRead(rcvid, whole.data() + at, total - at, at);
            if (got <= 0) {
                ipc::MsgError(rcvid, got == 0 ? EIO : errno);
                return;
            }
            at += static_cast<size_t>(got);
        }
        data = whole.data();
    }
    WaitForLink();
    uint32_t cap = info.dstmsglen < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(info.dstmsglen), kMaxMessageBytes);

    std::string subject;
    Envelope e;
    int fail = 0;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto by = cli_by_scoid_.find(info.scoid);
        if (by == cli_by_scoid_.end()) {
            fail = EBADF;
        } else {
            ClientSession& s = cli_[by->second];
            switch (s.state) {
            case ClientSession::kOpen:
                SendCall(s, rcvid, cap, data, total, &subject, &e);
                break;
            case ClientSession::kLost:
                // A global name whose node went away: open it again, and
                // send once another node has answered.
                if (s.deferred_rcvid > 0) {
                    fail = EBUSY;
                    break;
                }
                s.deferred_rcvid = rcvid;
                s.deferred_cap = cap;
                s.deferred.assign(data, data + total);
                if (!StartOpen(s)) {
                    s.deferred_rcvid = -1;
                    s.deferred.clear();
                    s.state = ClientSession::kLost;
                    fail = ENOTCONN;
                }
                break;
            case ClientSession::kOpening:
                fail = EBUSY;
                break;
            case ClientSession::kEnded:
                fail = s.end_err ? s.end_err : EBADF;
                break;
            }
        }
    }
    if (fail) {
        ipc::MsgError(rcvid, fail);
        return;
    }
    if (subject.empty()) return;  // deferred
    if (!PublishPieces(subject, e, data, total)) {
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(cli_mu_);
            auto it = cli_.find(e.src_session);
            if (it != cli_.end()) mine = it->second.calls.erase(e.seq) != 0;
        }
        if (mine) ipc::MsgError(rcvid, ENOTCONN);
    }
}

void Gateway::OnOpenReply(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    static_cast<Gateway*>(self)->HandleOpenReply(msg);
    natsMsg_Destroy(msg);
}

void Gateway::HandleOpenReply(natsMsg* msg) {
    const char* subject = natsMsg_GetSubject(msg);
    if (strncmp(subject, open_reply_prefix_.c_str(), open_reply_prefix_.size()) != 0) return;
    char* end = nullptr;
    unsigned long id = strtoul(subject + open_reply_prefix_.size(), &end, 10);
    if (!end || *end || id == 0 || id > UINT32_MAX) return;
    bool no_responders = natsMsg_IsNoResponders(msg);
    Envelope e;
    if (!no_responders) {
        if (!DecodeFrom(msg, &e)) return;
        if ((e.type != Type::kOpened && e.type != Type::kOpenFailed) || e.dst_session != id) {
            n_.malformed++;
            bad_log_.Warn("dropped an open answer of the wrong kind from %.*s", static_cast<int>(e.from.size()),
                          e.from.data());
            return;
        }
        Touch(e.from);
    } else {
        n_.received++;
    }
    int answer_rcvid = -1, answer_err = 0;
    int deferred_rcvid = -1;
    std::vector<uint8_t> deferred;
    std::string send_subject;
    Envelope send;
    bool stray = false;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto it = cli_.find(static_cast<uint32_t>(id));
        if (it == cli_.end() || it->second.state != ClientSession::kOpening) {
            stray = !no_responders && e.type == Type::kOpened;
        } else {
            ClientSession& s = it->second;
            if (!no_responders && e.type == Type::kOpened) {
                s.state = ClientSession::kOpen;
                s.node = std::string(e.from);
                s.remote = e.src_session;
                s.end_err = 0;
                answer_rcvid = s.open_rcvid;
                s.open_rcvid = -1;
                if (s.deferred_rcvid > 0) {
                    deferred_rcvid = s.deferred_rcvid;
                    deferred.swap(s.deferred);
                    SendCall(s, deferred_rcvid, s.deferred_cap, deferred.data(), deferred.size(), &send_subject,
                             &send);
                    s.deferred_rcvid = -1;
                }
            } else {
                answer_err = no_responders ? ENOENT : PeerErrno(e.err);
                if (s.open_rcvid > 0) {
                    answer_rcvid = s.open_rcvid;
                    s.open_rcvid = -1;
                    s.state = ClientSession::kEnded;
                    s.end_err = answer_err;
                } else {
                    // A re-open of a global name failed: its send fails,
                    // the next one tries again.
                    answer_rcvid = s.deferred_rcvid;
                    s.deferred_rcvid = -1;
                    s.deferred.clear();
                    s.state = ClientSession::kLost;
                }
            }
        }
    }
    if (stray) {
        // The client left while its open was under way: close what opened.
        Envelope close;
        close.type = Type::kClose;
        close.dst_session = e.src_session;
        close.src_session = static_cast<uint32_t>(id);
        Publish(Subject("srv", e.from), close);
        return;
    }
    if (answer_rcvid > 0) {
        if (answer_err) {
            n_.open_failures++;
            ipc::MsgError(answer_rcvid, answer_err);
        } else {
            ipc::MsgReply(answer_rcvid, 0, nullptr, 0);
        }
    }
    if (deferred_rcvid > 0 && !PublishPieces(send_subject, send, deferred.data(), deferred.size())) {
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(cli_mu_);
            auto it = cli_.find(send.src_session);
            if (it != cli_.end()) mine = it->second.calls.erase(send.seq) != 0;
        }
        if (mine) ipc::MsgError(deferred_rcvid, ENOTCONN);
    }
}

void Gateway::OnCliMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* g = static_cast<Gateway*>(self);
    Envelope e;
    if (g->DecodeFrom(msg, &e)) g->HandleClientTraffic(e);
    natsMsg_Destroy(msg);
}

void Gateway::HandleClientTraffic(const Envelope& e) {
    if (e.type != Type::kReply && e.type != Type::kError && e.type != Type::kEvent && e.type != Type::kEnd) {
        n_.malformed++;
        bad_log_.Warn("dropped an envelope of type %d on the client subject", static_cast<int>(e.type));
        return;
    }
    Touch(e.from);
    int rcvid = -1, status = 0, err = 0;
    std::vector<uint8_t> assembled;
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<int> failed;
    ipc::sigevent event{};
    bool deliver = false;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto it = cli_.find(e.dst_session);
        if (it == cli_.end() || it->second.state == ClientSession::kOpening || it->second.node != e.from ||
            it->second.remote != e.src_session) {
            n_.stale++;
            return;
        }
        ClientSession& s = it->second;
        if (e.type == Type::kEvent) {
            memcpy(&event, e.payload, sizeof event);
            rcvid = s.event_rcvid;
            deliver = true;
        } else if (e.type == Type::kEnd) {
            int why = PeerErrno(e.err);
            for (auto& [seq, call] : s.calls) {
                call.reply.Release();
                failed.push_back(call.rcvid);
            }
            s.calls.clear();
            s.state = s.global ? ClientSession::kLost : ClientSession::kEnded;
            s.end_err = why;
            err = why;
        } else {
            auto c = s.calls.find(e.seq);
            if (c == s.calls.end()) {
                n_.stale++;
                return;
            }
            Call& call = c->second;
            if (e.type == Type::kError) {
                rcvid = call.rcvid;
                err = PeerErrno(e.err);
                call.reply.Release();
                s.calls.erase(c);
            } else if (e.total > call.cap) {
                n_.malformed++;
                bad_log_.Warn("dropped a reply larger than its capacity from %.*s", static_cast<int>(e.from.size()),
                              e.from.data());
                rcvid = call.rcvid;
                err = EBADMSG;
                call.reply.Release();
                s.calls.erase(c);
            } else if (e.pieces == 1) {
                rcvid = call.rcvid;
                status = e.status;
                data = e.payload;
                size = e.payload_len;
                s.calls.erase(c);
            } else {
                if (e.piece == 0) {
                    auto& budget = cli_budget_.try_emplace(s.node, kNodeAssemblyBytes).first->second;
                    if (!call.reply.Start(e.total, e.pieces, &budget)) {
                        n_.refused++;
                        rcvid = call.rcvid;
                        err = ENOMEM;
                        s.calls.erase(c);
                    }
                }
                if (rcvid == -1) {
                    auto r = call.reply.Add(e.piece, e.pieces, e.total, e.payload, e.payload_len);
                    if (r == Assembly::Result::kMore) return;
                    rcvid = call.rcvid;
                    if (r == Assembly::Result::kBad) {
                        n_.malformed++;
                        err = EBADMSG;
                    } else {
                        status = e.status;
                        assembled.swap(call.reply.data());
                        data = assembled.data();
                        size = assembled.size();
                    }
                    call.reply.Release();
                    s.calls.erase(c);
                }
            }
        }
    }
    if (deliver) {
        if (rcvid > 0 && ipc::MsgDeliverEvent(rcvid, &event) == -1)
            bad_log_.Warn("cannot deliver an event from %.*s: %s", static_cast<int>(e.from.size()), e.from.data(),
                          strerror(errno));
        return;
    }
    for (int r : failed) ipc::MsgError(r, err);
    if (e.type == Type::kEnd) return;
    if (err)
        ipc::MsgError(rcvid, err);
    else
        ipc::MsgReply(rcvid, status, data, size);
}

// ---------------------------------------------------------------------------
// Server side

bool Gateway::Exported(const std::string& name, bool global) const {
    if (std::find(o_.globals.begin(), o_.globals.end(), name) != o_.globals.end()) return true;
    if (global) return false;
    for (const auto& x : o_.exports)
        if (x == "*" || x == name) return true;
    return false;
}

void Gateway::OnOpenRequest(natsConnection*, natsSubscription* sub, natsMsg* msg, void* self) {
    auto* g = static_cast<Gateway*>(self);
    const char* subject = natsSubscription_GetSubject(sub);
    bool global = strncmp(subject, (g->o_.prefix + ".global.").c_str(), g->o_.prefix.size() + 8) == 0;
    g->HandleOpenRequest(msg, global);
    natsMsg_Destroy(msg);
}

void Gateway::HandleOpenRequest(natsMsg* msg, bool global_subject) {
    Envelope e;
    if (!DecodeFrom(msg, &e)) return;
    const char* reply = natsMsg_GetReply(msg);
    if (e.type != Type::kOpen || reply == nullptr || !*reply) {
        n_.malformed++;
        bad_log_.Warn("dropped an open request without a reply subject or of the wrong type");
        return;
    }
    Touch(e.from);
    std::string name(reinterpret_cast<const char*>(e.payload), e.payload_len);
    bool global = global_subject || (e.flags & kFlagGlobal);
    Envelope answer;
    answer.type = Type::kOpenFailed;
    answer.dst_session = e.src_session;
    if (!Exported(name, global)) {
        answer.err = ENOENT;
        Publish(reply, answer);
        return;
    }
    std::string origin(e.from), reply_to(reply);
    uint32_t origin_id = e.src_session;
    if (!Queue(origin, [this, origin, origin_id, name, global, reply_to] {
            RunOpen(origin, origin_id, name, global, reply_to);
        })) {
        n_.refused++;
        cap_log_.Warn("refused an open from %s: over its cap", origin.c_str());
        answer.err = EAGAIN;
        Publish(reply, answer);
    }
}

void Gateway::RunOpen(std::string origin, uint32_t origin_id, std::string name, bool global, std::string reply) {
    int coid = ipc::relay_open(name.c_str(), origin.c_str(), event_chid_, OnEvent, this);
    int err = errno;
    Envelope answer;
    answer.dst_session = origin_id;
    if (coid == -1) {
        answer.type = Type::kOpenFailed;
        answer.err = err;
        Publish(reply, answer);
        return;
    }
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        do {
            id = next_srv_id_++;
        } while (id == 0 || srv_.count(id));
        ServerSession& s = srv_[id];
        s.id = id;
        s.origin = origin;
        s.origin_id = origin_id;
        s.name = name;
        s.coid = coid;
        srv_by_coid_[coid] = id;
    }
    answer.type = Type::kOpened;
    answer.flags = global ? kFlagGlobal : 0;
    answer.src_session = id;
    if (!Publish(reply, answer)) {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(id);
        if (it != srv_.end()) BeginClose(it->second);
    }
}

void Gateway::ReplyError(const std::string& node, uint32_t dst, uint32_t src, uint32_t seq, int err) {
    Envelope e;
    e.type = Type::kError;
    e.dst_session = dst;
    e.src_session = src;
    e.seq = seq;
    e.err = err;
    Publish(Subject("cli", node), e);
}

void Gateway::OnSrvMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* g = static_cast<Gateway*>(self);
    Envelope e;
    if (g->DecodeFrom(msg, &e)) g->HandleServerTraffic(e);
    natsMsg_Destroy(msg);
}

void Gateway::HandleServerTraffic(const Envelope& e) {
    if (e.type != Type::kMessage && e.type != Type::kPulse && e.type != Type::kUnblock && e.type != Type::kClose) {
        n_.malformed++;
        bad_log_.Warn("dropped an envelope of type %d on the server subject", static_cast<int>(e.type));
        return;
    }
    Touch(e.from);
    std::string origin(e.from);
    int refuse = 0;
    pthread_t kill_thread{};
    bool kill = false;
    int pulse_coid = -1;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(e.dst_session);
        // Sessions are bound to the node and the client session that opened
        // them: nothing else reaches their server.
        if (it == srv_.end() || it->second.origin != e.from || it->second.origin_id != e.src_session ||
            it->second.closing) {
            n_.stale++;
            if (e.type == Type::kMessage && e.piece == 0) refuse = EBADF;
        } else {
            ServerSession& s = it->second;
            switch (e.type) {
            case Type::kMessage: {
                std::vector<uint8_t> data;
                if (e.pieces == 1) {
                    data.assign(e.payload, e.payload + e.payload_len);
                } else {
                    Assembly& a = s.assembling[e.seq];
                    if (e.piece == 0) {
                        auto& budget = srv_budget_.try_emplace(origin, kNodeAssemblyBytes).first->second;
                        if (!a.Start(e.total, e.pieces, &budget)) {
                            s.assembling.erase(e.seq);
                            n_.refused++;
                            cap_log_.Warn("refused a message from %s: too much of its data waiting", origin.c_str());
                            refuse = EAGAIN;
                            break;
                        }
                    }
                    auto r = a.Add(e.piece, e.pieces, e.total, e.payload, e.payload_len);
                    if (r == Assembly::Result::kMore) break;
                    if (r == Assembly::Result::kBad) {
                        a.Release();
                        s.assembling.erase(e.seq);
                        n_.malformed++;
                        bad_log_.Warn("dropped a message from %s whose pieces do not fit", origin.c_str());
                        refuse = EBADMSG;
                        break;
                    }
                    data.swap(a.data());
                    a.Release();
                    s.assembling.erase(e.seq);
                }
                if (s.calls.count(e.seq)) {
                    n_.malformed++;
                    refuse = EBADMSG;
                    break;
                }
                uint32_t id = s.id, seq = e.seq, cap = e.cap;
                s.calls[seq];
                s.jobs++;
                if (!Queue(origin, [this, id, seq, d = std::move(data), cap]() mutable { RunSend(id, seq, std::move(d), cap); })) {
                    s.calls.erase(seq);
                    s.jobs--;
                    n_.refused++;
                    cap_log_.Warn("refused a message from %s: over its cap", origin.c_str());
                    refuse = EAGAIN;
                }
                break;
            }
            case Type::kPulse:
                pulse_coid = s.coid;
                break;
            case Type::kUnblock: {
                auto c = s.calls.find(e.seq);
                if (c == s.calls.end()) break;
                if (c->second.running) {
                    kill = true;
                    kill_thread = c->second.thread;
                } else {
                    c->second.unblock = true;
                }
                break;
            }
            case Type::kClose:
                BeginClose(s);
                break;
            default:
                break;
            }
            if (kill) pthread_kill(kill_thread, kUnblockSignal);
        }
    }
    if (pulse_coid != -1) {
        int priority = e.status >= -1 && e.status <= 255 ? e.status : -1;
        if (ipc::MsgSendPulse(pulse_coid, priority, e.code, e.value) == -1)
            cap_log_.Warn("dropped a pulse from %s: %s", origin.c_str(), strerror(errno));
    }
    if (refuse) ReplyError(origin, e.src_session, e.dst_session, e.seq, refuse);
}

// srv_mu_ held.  The server gets its disconnect once no send of the
// session is under way; those under way are asked to unblock first.
void Gateway::BeginClose(ServerSession& s) {
    if (s.closing) return;
    s.closing = true;
    for (auto& [seq, a] : s.assembling) a.Release();
    s.assembling.clear();
    bool running = false;
    for (auto& [seq, call] : s.calls) {
        running |= call.running;
        call.unblock = true;
    }
    if (running) {
        // As when a local client dies blocked: the server gets its
        // disconnect now, and the send under way ends with it.
        srv_by_coid_.erase(s.coid);
        ipc::ConnectDetach(s.coid);
        s.detached = true;
    }
    if (s.jobs == 0) {
        uint32_t id = s.id;
        Queue(s.origin, [this, id] { RunClose(id); }, true);
    }
}

void Gateway::RunClose(uint32_t id) {
    int coid = -1;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(id);
        if (it == srv_.end()) return;
        if (!it->second.detached) {
            coid = it->second.coid;
            srv_by_coid_.erase(coid);
        }
        srv_.erase(it);
    }
    // Only the disconnect: a close message of the client went across as
    // it was sent, and a client that died sent none.
    if (coid != -1) ipc::ConnectDetach(coid);
}

void Gateway::RunSend(uint32_t id, uint32_t seq, std::vector<uint8_t> data, uint32_t cap) {
    std::string origin;
    uint32_t origin_id = 0;
    int coid = -1;
    bool unblocked = false;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(id);
        if (it == srv_.end()) return;
        ServerSession& s = it->second;
        origin = s.origin;
        origin_id = s.origin_id;
        coid = s.coid;
        ServerCall& call = s.calls[seq];
        if (call.unblock) {
            unblocked = true;
        } else {
            call.running = true;
            call.thread = pthread_self();
        }
    }
    int rc = -1, err = EINTR;
    size_t reply_len = 0;
    thread_local std::vector<uint8_t> reply;
    if (!unblocked) {
        if (reply.size() < cap) reply.resize(cap);
        static uint8_t none;
        ipc::iov_t siov, riov;
        ipc::SETIOV(&siov, data.empty() ? &none : data.data(), data.size());
        ipc::SETIOV(&riov, cap ? reply.data() : &none, cap);
        rc = ipc::MsgSendv(coid, &siov, 1, &riov, 1);
        err = errno;
        reply_len = std::min<size_t>(ipc::relay_reply_length(), cap);
    }
    bool server_gone = rc == -1 && (err == ESRCH || err == EBADF);
    bool close_now = false;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(id);
        if (it != srv_.end()) {
            ServerSession& s = it->second;
            s.calls.erase(seq);
            s.jobs--;
            if (server_gone) s.closing = true;
            close_now = s.closing && s.jobs == 0;
        }
    }
    if (rc == -1) {
        ReplyError(origin, origin_id, id, seq, err);
    } else {
        Envelope e;
        e.type = Type::kReply;
        e.dst_session = origin_id;
        e.src_session = id;
        e.seq = seq;
        e.status = rc;
        PublishPieces(Subject("cli", origin), e, reply.data(), reply_len);
    }
    if (server_gone) {
        Envelope end;
        end.type = Type::kEnd;
        end.dst_session = origin_id;
        end.src_session = id;
        end.err = ESRCH;
        Publish(Subject("cli", origin), end);
    }
    if (close_now) RunClose(id);
    // A large reply buffer is not kept by an idle worker.
    if (reply.size() > (1u << 20)) std::vector<uint8_t>().swap(reply);
}

void Gateway::OnEvent(int coid, const ipc::sigevent* event, void* self) {
    auto* g = static_cast<Gateway*>(self);
    std::string subject;
    Envelope e;
    {
        std::lock_guard<std::mutex> lock(g->srv_mu_);
        auto by = g->srv_by_coid_.find(coid);
        if (by == g->srv_by_coid_.end()) return;
        ServerSession& s = g->srv_[by->second];
        subject = g->Subject("cli", s.origin);
        e.dst_session = s.origin_id;
        e.src_session = s.id;
    }
    e.type = Type::kEvent;
    e.payload = reinterpret_cast<const uint8_t*>(event);
    e.payload_len = sizeof *event;
    g->Publish(subject, e);
}

void Gateway::EventLoop() {
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        int rcvid = ipc::MsgReceive(event_chid_, buffer.data(), buffer.size(), nullptr);
        if (rcvid > 0) ipc::MsgError(rcvid, ENOSYS);
        if (rcvid == -1 && errno == EINVAL) return;
    }
}

// ---------------------------------------------------------------------------
// Workers

bool Gateway::Queue(const std::string& node, FairQueue::Job job, bool force) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!queue_.Push(node, std::move(job), force)) return false;
    queued_ = queue_.queued();
    // A spinning worker takes one job each.
    if (static_cast<size_t>(spinning_.load()) >= queue_.queued()) return true;
    if (idle_ == 0 && workers_ < kMaxWorkers) {
        workers_++;
        std::thread([this] { Work(); }).detach();
    } else {
        pool_cv_.notify_one();
    }
    return true;
}

void Gateway::Work() {
    // Only the workers take the unblock signal, and only to end a send.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kUnblockSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::unique_lock<std::mutex> lock(pool_mu_);
    for (;;) {
        FairQueue::Job job;
        std::string node;
        bool spun = false;
        while (!queue_.Pop(&job, &node)) {
            if (!spun) {
                spun = true;
                lock.unlock();
                spinning_++;
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kWorkerSpinUs);
                while (queued_ == 0 && std::chrono::steady_clock::now() < until) CpuRelax();
                spinning_--;
                lock.lock();
                continue;
            }
            idle_++;
            pool_cv_.wait(lock);
            idle_--;
        }
        queued_ = queue_.queued();
        if (queued_ > 0 && idle_ > 0) pool_cv_.notify_one();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        queue_.Done(node);
    }
}

// ---------------------------------------------------------------------------
// Liveness

void Gateway::Touch(std::string_view node) {
    if (node == me_) return;
    std::lock_guard<std::mutex> lock(nodes_mu_);
    auto [it, fresh] = nodes_.try_emplace(std::string(node));
    it->second.last_heard = NowMs();
    if (fresh) names_changed_ = true;
}

void Gateway::ServeGlobals() {
    std::lock_guard<std::mutex> lock(globals_mu_);
    for (const auto& name : o_.globals) {
        ipc::name_entry entry{};
        bool live = ipc::name_query(name.c_str(), &entry) == 0 && entry.live && entry.scope != ipc::NAME_SCOPE_REMOTE;
        auto it = global_subs_.find(name);
        if (live && it == global_subs_.end()) {
            natsSubscription* sub = nullptr;
            std::string subject = Subject("global", name);
            natsStatus st = natsConnection_QueueSubscribe(&sub, nc_, subject.c_str(), (o_.prefix + ".global").c_str(),
                                                          OnOpenRequest, this);
            if (st == NATS_OK)
                global_subs_[name] = sub;
            else
                link_log_.Warn("cannot subscribe to %s: %s", subject.c_str(), natsStatus_GetText(st));
        } else if (!live && it != global_subs_.end()) {
            natsSubscription_Unsubscribe(it->second);
            natsSubscription_Destroy(it->second);
            global_subs_.erase(it);
        }
    }
}

void Gateway::Heartbeat(Type type) {
    if (type == Type::kHeartbeat && g_stop) return;  // the goodbye is the last word
    std::vector<ExportedName> names;
    {
        std::lock_guard<std::mutex> lock(globals_mu_);
        for (const auto& [g, sub] : global_subs_) names.push_back({g, true});
    }
    for (const auto& x : o_.exports) {
        if (x == "*") {
            std::vector<ipc::name_entry> entries(256);
            int n = ipc::name_list(entries.data(), static_cast<int>(entries.size()));
            for (int i = 0; i < n && i < static_cast<int>(entries.size()); i++) {
                const auto& entry = entries[static_cast<size_t>(i)];
                if (entry.live && entry.scope != ipc::NAME_SCOPE_REMOTE && ValidName(entry.name))
                    names.push_back({entry.name, false});
            }
        } else {
            names.push_back({x, false});
        }
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    names.erase(std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
                names.end());
    std::vector<uint8_t> payload;
    EncodeNames(names, &payload);
    Envelope e;
    e.type = type;
    e.seq = static_cast<uint32_t>(instance_);
    e.value = static_cast<int32_t>(static_cast<uint32_t>(instance_ >> 32));
    e.code = link_epoch_;
    if (type == Type::kHeartbeat) {
        e.payload = payload.data();
        e.payload_len = static_cast<uint32_t>(payload.size());
    }
    Publish(o_.prefix + ".hb", e);
}

void Gateway::OnHeartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* g = static_cast<Gateway*>(self);
    Envelope e;
    if (g->DecodeFrom(msg, &e) && e.from != g->me_) {
        std::vector<ExportedName> names;
        if (e.type == Type::kBye) {
            g->NodeGone(std::string(e.from), "said goodbye");
        } else if (e.type != Type::kHeartbeat || !DecodeNames(e.payload, e.payload_len, &names)) {
            g->n_.malformed++;
            g->bad_log_.Warn("dropped a malformed heartbeat from %.*s", static_cast<int>(e.from.size()), e.from.data());
        } else {
            uint64_t instance = static_cast<uint64_t>(static_cast<uint32_t>(e.value)) << 32 | e.seq;
            std::string from(e.from);
            bool restarted, relinked = false;
            {
                std::lock_guard<std::mutex> lock(g->nodes_mu_);
                auto it = g->nodes_.find(from);
                restarted = it != g->nodes_.end() && it->second.instance != 0 && it->second.instance != instance;
                if (it != g->nodes_.end() && !restarted && it->second.instance != 0) {
                    relinked = it->second.link_epoch != e.code;
                    it->second.link_epoch = e.code;
                }
            }
            if (restarted) g->NodeGone(from, "its gateway started again");
            if (relinked) g->FailNodeCalls(from, ENOTCONN);
            std::lock_guard<std::mutex> lock(g->nodes_mu_);
            NodeInfo& node = g->nodes_[from];
            if (node.instance != instance) node.link_epoch = e.code;
            node.instance = instance;
            node.last_heard = NowMs();
            bool same = node.names.size() == names.size() &&
                        std::equal(names.begin(), names.end(), node.names.begin(), [](const auto& a, const auto& b) {
                            return a.name == b.name && a.global == b.global;
                        });
            if (!same) {
                node.names.swap(names);
                g->names_changed_ = true;
            }
        }
    }
    natsMsg_Destroy(msg);
}

void Gateway::NodeGone(const std::string& node, const char* why) {
    {
        std::lock_guard<std::mutex> lock(nodes_mu_);
        if (!nodes_.erase(node)) return;
        names_changed_ = true;
    }
    n_.nodes_gone++;
    if (o_.verbose) warnx("node %s is gone: %s", node.c_str(), why);
    std::vector<int> fail;
    // The node may only be cut off: it is told to close what it served us
    // (and to tell its clients their sessions ended) once it hears again.
    std::vector<std::pair<std::string, Envelope>> tell;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            if (s.node != node || s.state != ClientSession::kOpen) continue;
            Envelope close;
            close.type = Type::kClose;
            close.src_session = s.id;
            close.dst_session = s.remote;
            tell.push_back({Subject("srv", node), close});
            for (auto& [seq, call] : s.calls) {
                call.reply.Release();
                fail.push_back(call.rcvid);
            }
            s.calls.clear();
            s.state = s.global ? ClientSession::kLost : ClientSession::kEnded;
            s.end_err = EHOSTUNREACH;
        }
        cli_budget_.erase(node);
    }
    n_.node_loss += fail.size();
    for (int rcvid : fail) ipc::MsgError(rcvid, EHOSTUNREACH);
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        for (auto& [id, s] : srv_) {
            if (s.origin != node) continue;
            Envelope end;
            end.type = Type::kEnd;
            end.src_session = s.id;
            end.dst_session = s.origin_id;
            end.err = EHOSTUNREACH;
            tell.push_back({Subject("cli", node), end});
            BeginClose(s);
        }
    }
    for (auto& [subject, e] : tell) Publish(subject, e);
}

// The sends waiting for `node` fail; their sessions stay.
void Gateway::FailNodeCalls(const std::string& node, int err) {
    std::vector<int> fail;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            if (s.node != node || s.state != ClientSession::kOpen) continue;
            for (auto& [seq, call] : s.calls) {
                call.reply.Release();
                fail.push_back(call.rcvid);
            }
            s.calls.clear();
        }
    }
    n_.link_loss += fail.size();
    for (int rcvid : fail) ipc::MsgError(rcvid, err);
}

void Gateway::PublishNames() {
    std::vector<ipc::relay_name> names;
    {
        std::lock_guard<std::mutex> lock(nodes_mu_);
        if (!names_changed_) return;
        names_changed_ = false;
        for (const auto& [node, info] : nodes_) {
            for (const auto& n : info.names) {
                ipc::relay_name r{};
                snprintf(r.node, sizeof r.node, "%s", node.c_str());
                snprintf(r.name, sizeof r.name, "%s", n.name.c_str());
                r.global = n.global;
                names.push_back(r);
            }
        }
    }
    if (ipc::relay_publish_names(names.data(), names.size()) == -1 && o_.verbose)
        link_log_.Warn("cannot publish the names of other nodes: %s", strerror(errno));
}

void Gateway::Housekeeping() {
    int64_t next_heartbeat = NowMs() + o_.heartbeat_ms;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kTickMs, o_.heartbeat_ms)));
        int64_t now = NowMs();
        if (now >= next_heartbeat) {
            ServeGlobals();
            Heartbeat(Type::kHeartbeat);
            next_heartbeat = now + o_.heartbeat_ms;
        }
        std::vector<std::string> gone;
        {
            std::lock_guard<std::mutex> lock(nodes_mu_);
            for (const auto& [node, info] : nodes_)
                if (now - info.last_heard > o_.node_timeout_ms) gone.push_back(node);
        }
        for (const auto& node : gone) NodeGone(node, "not heard from in time");
        // Opens that nobody answered in time.
        std::vector<std::pair<int, int>> fail;
        {
            std::lock_guard<std::mutex> lock(cli_mu_);
            for (auto& [id, s] : cli_) {
                if (s.state != ClientSession::kOpening || now < s.open_deadline) continue;
                if (s.open_rcvid > 0) {
                    fail.push_back({s.open_rcvid, EHOSTUNREACH});
                    s.open_rcvid = -1;
                    s.state = ClientSession::kEnded;
                    s.end_err = EHOSTUNREACH;
                } else {
                    if (s.deferred_rcvid > 0) fail.push_back({s.deferred_rcvid, EHOSTUNREACH});
                    s.deferred_rcvid = -1;
                    s.deferred.clear();
                    s.state = ClientSession::kLost;
                }
            }
        }
        n_.open_failures += fail.size();
        for (auto [rcvid, err] : fail) ipc::MsgError(rcvid, err);
        PublishNames();
    }
}

void Gateway::Report() {
    fprintf(stderr,
            "msgkit-gateway: node %s: received %llu, sent %llu, dropped malformed %llu, refused over cap %llu, "
            "failed on node loss %llu, failed on NATS loss %llu, opens %llu, failed opens %llu, "
            "publish failures %llu, stale %llu, nodes gone %llu\n",
            me_.c_str(), static_cast<unsigned long long>(n_.received.load()),
            static_cast<unsigned long long>(n_.sent.load()), static_cast<unsigned long long>(n_.malformed.load()),
            static_cast<unsigned long long>(n_.refused.load()), static_cast<unsigned long long>(n_.node_loss.load()),
            static_cast<unsigned long long>(n_.link_loss.load()), static_cast<unsigned long long>(n_.opens.load()),
            static_cast<unsigned long long>(n_.open_failures.load()),
            static_cast<unsigned long long>(n_.publish_failures.load()),
            static_cast<unsigned long long>(n_.stale.load()), static_cast<unsigned long long>(n_.nodes_gone.load()));
    fflush(stderr);
}

void Gateway::Shutdown() {
    if (attach_) ipc::name_detach(attach_, 0);
    attach_ = nullptr;
    std::vector<std::pair<std::string, Envelope>> closes;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            if (s.state != ClientSession::kOpen) continue;
            Envelope e;
            e.type = Type::kClose;
            e.src_session = s.id;
            e.dst_session = s.remote;
            closes.push_back({Subject("srv", s.node), e});
        }
    }
    for (auto& [subject, e] : closes) Publish(subject, e);
    Heartbeat(Type::kBye);
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        for (auto& [id, s] : srv_) BeginClose(s);
    }
    // The closes run on the workers; give them a moment.
    for (int i = 0; i < 100; i++) {
        {
            std::lock_guard<std::mutex> lock(srv_mu_);
            if (srv_.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (nc_) natsConnection_FlushTimeout(nc_, 1000);
    Report();
}

}  // namespace

int Run(const Options& options) {
    // Signals reach the main thread only while it waits in MsgReceive, and
    // threads started from here (libnats's too) block them.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, kUnblockSignal}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnReportSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = OnUnblockSignal;  // no SA_RESTART: the send must see it
    sigaction(kUnblockSignal, &sa, nullptr);
    sigset_t waiting;
    sigemptyset(&waiting);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&waiting, sig);
    ipc::SetReceiveSignalMask(&waiting);

    static Gateway gateway(options);
    g_gateway = &gateway;
    if (gateway.Start() != 0) return 1;
    gateway.Loop();
    gateway.Shutdown();
    return 0;
}

}  // namespace msgkit::gateway
