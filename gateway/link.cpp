// The gateway's NATS connection: connecting with the credentials and TLS
// asked for, publishing, and what a lost connection fails.
#include "gateway_impl.h"

#include <msgkit/gateway/nkey.h>

namespace msgkit::gateway::detail {
namespace {

// libnats's last error, without the source position it starts with.
const char* NatsError(natsStatus s) {
    // nats_GetLastError is given the address of the local s and may change it, so the fallback
    // text follows the status it left there.
    const char* text = nats_GetLastError(&s);
    if (text == nullptr || !*text) return natsStatus_GetText(s);
    if (text[0] == '(') {
        const char* close = strstr(text, "): ");
        // The three characters of "): " are skipped, so "(conn.c:10): Timeout" becomes "Timeout".
        // A text that opens with a bracket but lacks this mark is returned whole.
        if (close) return close + 3;
    }
    return text;
}

// Reads the first line of the file and trims carriage returns and spaces from its end. *ok turns
// false when the file does not open or has no line at all; a blank first line gives true and an
// empty string, so the caller has to test both.
std::string ReadSecretLine(const std::string& path, bool* ok) {
    std::ifstream in(path);
    std::string line;
    *ok = static_cast<bool>(in) && static_cast<bool>(std::getline(in, line));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

bool Gateway::HasCredentials() const {
    bool url_credentials = false;
    for (const auto& u : o_.servers) url_credentials = url_credentials || RedactUrl(u) != u;
    return !o_.creds.empty() || !o_.nkey_seed.empty() || !o_.user.empty() ||
           !o_.token_file.empty() || !o_.tls_cert.empty() || url_credentials;
}

natsStatus Gateway::SetTls(natsOptions* options, bool certificate) const {
    natsStatus s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK && !o_.tls_ca.empty())
        s = natsOptions_LoadCATrustedCertificates(options, o_.tls_ca.c_str());
    if (s == NATS_OK && certificate && !o_.tls_cert.empty())
        s = natsOptions_LoadCertificatesChain(options, o_.tls_cert.c_str(), o_.tls_key.c_str());
    return s;
}

// Whether the NATS server this gateway reached takes a client that shows
// no credentials at all: then the gateway's own login protects nothing (a
// server without an authorization block takes any user and password).
bool Gateway::LetsAnyoneIn(std::string* url) {
    char connected[512] = "";
    if (natsConnection_GetConnectedUrl(nc_, connected, sizeof connected) != NATS_OK || !*connected)
        return false;
    *url = WithoutCredentials(connected);
    natsOptions* probe = nullptr;
    natsStatus s = natsOptions_Create(&probe);
    if (s == NATS_OK) s = natsOptions_SetURL(probe, url->c_str());
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(probe, false);
    if (s == NATS_OK) s = natsOptions_SetTimeout(probe, kLinkWaitMs);
    if (s == NATS_OK)
        s = natsOptions_SetName(probe, ("msgkit-gateway " + me_ + " (login check)").c_str());
    if (s == NATS_OK && (o_.tls || !o_.tls_ca.empty() || !o_.tls_cert.empty()))
        s = SetTls(probe, false);
    natsConnection* anonymous = nullptr;
    const bool let_in = s == NATS_OK && natsConnection_Connect(&anonymous, probe) == NATS_OK;
    natsConnection_Destroy(anonymous);
    natsOptions_Destroy(probe);
    return let_in;
}

bool Gateway::Connect() {
    if (!HasCredentials() && !o_.insecure) {
        warnx(
            "refusing to log in to NATS without credentials: anyone who reaches it could read and "
            "forge this "
            "node's traffic; give --creds, --nkey-seed, --user or --token-file (see "
            "docs/across-machines.md), "
            "or --insecure for a trial on one machine");
        return false;
    }
    if (!SetLinkOptions() || !SetCredentials()) return false;
    const bool secure = o_.tls || !o_.tls_ca.empty() || !o_.tls_cert.empty();
    natsStatus s;
    if (secure && (s = SetTls(nopts_, true)) != NATS_OK) {
        warnx("cannot set up TLS: %s", NatsError(s));
        return false;
    }
    if (!ConnectToServers(secure) || !CheckServerWantsLogins()) return false;
    int64_t max_payload = natsConnection_GetMaxPayload(nc_);
    if (max_payload > 4096)
        piece_size_ = static_cast<size_t>(max_payload) - kHeaderSize - kMaxNodeLength - 64;
    if (piece_size_ > kMaxMessageBytes) piece_size_ = kMaxMessageBytes;
    return true;
}

// How the link behaves: the servers in their order, reconnecting for ever,
// nothing kept back while disconnected, and the callbacks.
bool Gateway::SetLinkOptions() {
    natsStatus s = natsOptions_Create(&nopts_);
    std::vector<const char*> urls;
    for (const auto& u : o_.servers) urls.push_back(u.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetServers(nopts_, urls.data(), static_cast<int>(urls.size()));
    // The servers are tried in the order given (libnats would shuffle them):
    // each gateway's list puts its nearest server first.
    if (s == NATS_OK) s = natsOptions_SetNoRandomize(nopts_, true);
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
    return true;
}

// The login the options give: a credentials file, an nkey seed, a user and
// its password, or a token.
bool Gateway::SetCredentials() {
    natsStatus s;
    if (!o_.creds.empty() && (s = natsOptions_SetUserCredentialsFromFiles(nopts_, o_.creds.c_str(),
                                                                          nullptr)) != NATS_OK) {
        warnx("cannot use the credentials %s: %s", o_.creds.c_str(), NatsError(s));
        return false;
    }
    if (!o_.nkey_seed.empty() && !UseNkeySeed()) return false;
    if (!o_.user.empty()) {
        const char* password = getenv("MSGKIT_NATS_PASSWORD");
        if ((s = natsOptions_SetUserInfo(nopts_, o_.user.c_str(), password ? password : "")) !=
            NATS_OK) {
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
    return true;
}

// The file holds the user's seed (SU...), as NATS's tools write it, and
// perhaps its public key (U...) beside it.
bool Gateway::UseNkeySeed() {
    std::ifstream in(o_.nkey_seed);
    if (!in) {
        warn("cannot read the nkey seed %s", o_.nkey_seed.c_str());
        return false;
    }
    std::string line, pub, seed;
    while (in && std::getline(in, line)) {
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos) continue;
        line.erase(0, at);
        if (line.size() == 56 && line[0] == 'U') pub = line;
        if (line.size() == 58 && line.compare(0, 2, "SU") == 0) seed = line;
    }
    std::string why;
    if (pub.empty() && (seed.empty() || !UserPublicKeyFromSeed(seed, &pub, &why))) {
        warnx("cannot use the nkey seed %s: %s", o_.nkey_seed.c_str(),
              seed.empty() ? "it holds no user seed (SU...)" : why.c_str());
        std::fill(seed.begin(), seed.end(), '\0');
        return false;
    }
    std::fill(seed.begin(), seed.end(), '\0');
    const natsStatus s = natsOptions_SetNKeyFromSeed(nopts_, pub.c_str(), o_.nkey_seed.c_str());
    if (s != NATS_OK) {
        warnx("cannot use the nkey seed %s: %s", o_.nkey_seed.c_str(), natsStatus_GetText(s));
        return false;
    }
    return true;
}

// The first of the servers that answers; false, said why, when none does.
bool Gateway::ConnectToServers(bool secure) {
    const natsStatus s = natsConnection_Connect(&nc_, nopts_);
    if (s != NATS_OK) {
        std::string all;
        for (const auto& u : o_.servers) all += (all.empty() ? "" : ",") + RedactUrl(u);
        std::string why = NatsError(s);
        // A server that wants a client certificate ends the connection
        // right after the handshake: libnats sees no answer to its PING.
        if (secure && o_.tls_cert.empty() && why.find("PONG") != std::string::npos)
            why =
                "the server closed the connection after the TLS handshake: it wants a client "
                "certificate "
                "(--tls-cert FILE --tls-key FILE)";
        warnx("cannot connect to NATS at %s: %s", all.c_str(), why.c_str());
        return false;
    }
    return true;
}

// A NATS that lets anyone in is refused unless --insecure says this node
// runs so; without credentials it is only warned about.
bool Gateway::CheckServerWantsLogins() {
    if (!HasCredentials()) {
        warnx(
            "warning: connected to NATS without credentials (--insecure): anyone who reaches this "
            "NATS can read "
            "and forge this node's traffic (see --creds, --nkey-seed, --user, --token-file)");
    } else if (!o_.insecure) {
        std::string open_url;
        if (LetsAnyoneIn(&open_url)) {
            warnx(
                "refusing NATS at %s: it lets in clients without credentials, so anyone who "
                "reaches it can read "
                "and forge this node's traffic; give it an authorization block "
                "(msgkit-gateway --print-nats-permissions), or --insecure for a trial on one "
                "machine",
                RedactUrl(open_url).c_str());
            natsConnection_Destroy(nc_);
            nc_ = nullptr;
            return false;
        }
    }
    return true;
}

natsSubscription* Gateway::Subscribe(const std::string& subject, const char* queue,
                                     natsMsgHandler handler) {
    natsSubscription* sub = nullptr;
    natsStatus s =
        queue     ? natsConnection_QueueSubscribe(&sub, nc_, subject.c_str(), queue, handler, this)
        : handler ? natsConnection_Subscribe(&sub, nc_, subject.c_str(), handler, this)
                  : natsConnection_SubscribeSync(&sub, nc_, subject.c_str());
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
                         : natsConnection_Publish(nc_, subject.c_str(), buffer.data(),
                                                  static_cast<int>(buffer.size()));
    if (s != NATS_OK) {
        n_.publish_failures++;
        link_log_.Warn("cannot publish to %s: %s", subject.c_str(), natsStatus_GetText(s));
        return false;
    }
    n_.sent++;
    return true;
}

bool Gateway::PublishPieces(const std::string& subject, Envelope e, const uint8_t* data,
                            size_t size) {
    size_t pieces = size == 0 ? 1 : (size + piece_size_ - 1) / piece_size_;
    if (pieces > 1) NoteLarge();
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
    DecodeError why =
        Decode(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), e);
    if (why != DecodeError::kNone) {
        n_.malformed++;
        bad_log_.Warn("dropped a malformed envelope on %s: %s", natsMsg_GetSubject(msg),
                      DecodeErrorText(why));
        return false;
    }
    // A node speaks only on subjects that name it, which NATS permissions
    // can tie to its login: anything else is another node's impostor.
    if (!SubjectNamesSender(natsMsg_GetSubject(msg), e->from)) {
        n_.forged++;
        forged_log_.Warn("dropped an envelope on %s claiming to be from node %.*s",
                         natsMsg_GetSubject(msg), static_cast<int>(e->from.size()), e->from.data());
        return false;
    }
    return true;
}

void Gateway::OnDisconnected(natsConnection*, void* self) {
    auto* g = static_cast<Gateway*>(self);
    // While stopping, a disconnect is expected: nothing is logged and no calls are failed here.
    if (g_stop) return;
    warnx("lost connection to NATS");
    g->FailLinkCalls();
}

// The heartbeat goes out before the asks, so other nodes hear that this one is back before they
// are told to probe it.
void Gateway::OnReconnected(natsConnection* nc, void* self) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    warnx("reconnected to NATS %s", RedactUrl(url).c_str());
    auto* g = static_cast<Gateway*>(self);
    g->Heartbeat(Type::kHeartbeat);
    g->AskOriginsAfterCalls();
}

// While this gateway was away from NATS, messages to it and its replies may
// have been lost.  Each node with sessions here is asked to probe its
// sends under way now, rather than after the node timeout: those this
// gateway no longer holds fail at once (ECONNRESET).  The ask travels
// behind this gateway's new subscriptions, so the probes find them.
void Gateway::AskOriginsAfterCalls() {
    // A set, so a node with ten sessions here is asked once. The names are copied out so that
    // publishing happens without srv_mu_.
    std::set<std::string> origins;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        for (const auto& [id, s] : srv_) origins.insert(s.origin);
    }
    Envelope ask;
    ask.type = Type::kAskAfter;
    ask.value = static_cast<int32_t>(run_);
    for (const auto& origin : origins) Publish(Subject("cli", origin), ask);
}

void Gateway::OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus s, void* self) {
    auto* g = static_cast<Gateway*>(self);
    const char* text = nullptr;
    // A refusal names the subject that this node's permissions lack.
    if (s == NATS_NOT_PERMITTED && natsConnection_GetLastError(nc, &text) == NATS_NOT_PERMITTED &&
        text) {
        g->link_log_.Warn("NATS refused: %s", text);
        return;
    }
    g->link_log_.Warn("NATS: %s%s%s", natsStatus_GetText(s), sub ? " on " : "",
                      sub ? natsSubscription_GetSubject(sub) : "");
}

// Sends that may have reached the other side, or not, fail now: never sent
// again, so nothing is delivered twice.
void Gateway::FailLinkCalls() {
    // Ids to fail are gathered under cli_mu_ and answered after it is released. Open sessions stay
    // open; they lose just their calls under way.
    std::vector<int> fail;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            s.DropCalls(&fail);
            // An id above 0 is a client still waiting for an answer. Setting it to -1 once
            // collected keeps it from being answered twice.
            if (s.deferred_rcvid > 0) fail.push_back(s.deferred_rcvid);
            s.deferred_rcvid = -1;
            s.deferred.clear();
            // An open cannot outlast the link. If the client still waits for it, it gets ENOTCONN
            // as its answer; otherwise End closes the session and adds what is pending to fail.
            if (s.state == ClientSession::kOpening && s.open_rcvid > 0) {
                fail.push_back(s.open_rcvid);
                s.open_rcvid = -1;
                s.state = ClientSession::kEnded;
                s.end_err = ENOTCONN;
            } else if (s.state == ClientSession::kOpening) {
                s.End(ENOTCONN, &fail);
            }
        }
    }
    n_.link_loss += fail.size();
    for (int rcvid : fail) ipc::MsgError(rcvid, ENOTCONN);
}

}  // namespace msgkit::gateway::detail
