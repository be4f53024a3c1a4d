// The gateway's client side: clients on this node, their opens, messages
// and pulses carried to the nodes that serve them, and what comes back.
#include "gateway_impl.h"

namespace msgkit::gateway::detail {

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
    me_token_ = SubjectToken(me_);
    open_reply_prefix_ = o_.prefix + ".reply." + me_token_ + ".";

    event_chid_ = ipc::ChannelCreate(0);
    if (event_chid_ == -1) {
        warn("cannot create the event channel");
        return 1;
    }
    std::thread([this] { EventLoop(); }).detach();

    if (!Connect()) return 1;
    // The server subject is synchronous: the workers take its messages.
    bool ok = (open_sub_ = Subscribe(Listen("open"), nullptr, OnOpenRequest)) != nullptr &&
              (srv_sub_ = Subscribe(Listen("srv"), nullptr, nullptr)) != nullptr &&
              Subscribe(Listen("cli"), nullptr, OnCliMsg) &&
              Subscribe(open_reply_prefix_ + "*", nullptr, OnOpenReply) &&
              Subscribe(o_.prefix + ".hb.*", nullptr, OnHeartbeat);
    if (!ok) return 1;
    ServeGlobals();
    {
        std::lock_guard<std::mutex> lock(pool_mu_);
        while (workers_ < kMinWorkers) {
            workers_++;
            std::thread([this] { Work(); }).detach();
        }
    }
    std::thread([this] { WatchLeader(); }).detach();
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
        fprintf(stderr, "msgkit-gateway: node %s ready, NATS %s\n", me_.c_str(),
                RedactUrl(url).c_str());
    }
    return 0;
}

// Receives in a single thread and sorts by rcvid: -1 is an error, 0 a pulse, anything else a
// message with a client blocked on it. EINTR goes back to the loop condition, so g_stop and
// g_report are looked at again, and EINVAL ends the loop.
void Gateway::Loop() {
    // One buffer serves every receive. The pointer given to HandleMessage is good only until the
    // next MsgReceive, so whatever has to live longer must be copied.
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
            auto call = std::find_if(s.calls.begin(), s.calls.end(), [&](const auto& c) {
                return c.second.rcvid == pulse.value.sival_int;
            });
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

// Removes a session and fails with EBADF whatever still waits on it: its calls, a deferred message
// and an unfinished open. The rcvids are gathered under cli_mu_ and answered after it is released.
void Gateway::EndClientSession(int scoid, bool detach) {
    std::string subject;
    Envelope e;
    e.type = Type::kClose;
    std::vector<int> fail;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto by = cli_by_scoid_.find(scoid);
        if (by != cli_by_scoid_.end()) {
            // Both maps are changed together under cli_mu_, so an id found by scoid is used
            // without a further check. Code that adds or removes a session must keep them in step.
            auto it = cli_.find(by->second);
            ClientSession& s = it->second;
            // Only an open session knows its remote number, so only then is a close sent. If an
            // open is still under way, OpenAnswered closes it when the late kOpened finds no
            // session.
            if (s.state == ClientSession::kOpen) {
                subject = Subject("srv", s.node);
                e.src_session = s.id;
                e.dst_session = s.remote;
            }
            s.DropCalls(&fail);
            if (s.deferred_rcvid > 0) fail.push_back(s.deferred_rcvid);
            if (s.open_rcvid > 0) fail.push_back(s.open_rcvid);
            cli_.erase(it);
            cli_by_scoid_.erase(by);
        }
    }
    for (int rcvid : fail) ipc::MsgError(rcvid, EBADF);
    if (!subject.empty()) Publish(subject, e);
    // Detached last, when the map entry is gone, so that a new client given the same scoid cannot
    // run into the old session.
    if (detach) ipc::ConnectDetach(scoid);
}

void Gateway::HandleConnect(int rcvid, const ipc::_msg_info& info, const uint8_t* head) {
    ipc::_io_connect connect{};
    if (info.msglen >= static_cast<int>(sizeof connect)) memcpy(&connect, head, sizeof connect);
    if (connect.subtype != 0 && connect.subtype != ipc::RELAY_DESCRIBE) {
        ipc::MsgError(rcvid, ENOSYS);
        return;
    }
    const bool describe = connect.subtype == ipc::RELAY_DESCRIBE;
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
    // A plain name goes only to a global name that some node exports; its
    // description is asked of one of those nodes.
    if (global && describe) node = GlobalNode(name);
    if (global && (describe ? node.empty() : !GlobalKnown(name))) {
        n_.opens++;
        n_.open_failures++;
        ipc::MsgError(rcvid, ENOENT);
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
        s.describe = describe;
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
bool Gateway::StartOpen(ClientSession& s, const std::string& at) {
    Envelope e;
    e.type = s.describe ? Type::kDescribe : Type::kOpen;
    e.flags = s.global ? kFlagGlobal : 0;
    e.src_session = s.id;
    e.value = static_cast<int32_t>(run_);
    if (s.nonce != 0 && s.earlier_nonces.size() < kGlobalOpenTries + kGlobalOpenRetries + 1)
        s.earlier_nonces.push_back(s.nonce);
    s.nonce = Nonce();
    e.cap = static_cast<uint32_t>(s.nonce);
    e.code = static_cast<int32_t>(s.nonce >> 32);
    e.payload = reinterpret_cast<const uint8_t*>(s.name.data());
    e.payload_len = static_cast<uint32_t>(s.name.size());
    s.state = ClientSession::kOpening;
    const int64_t now = NowMs();
    if (at.empty()) {
        s.open_deadline = now + o_.node_timeout_ms;
        s.tried.clear();
    }
    s.try_deadline = now + o_.heartbeat_ms;
    std::string reply = open_reply_prefix_ + std::to_string(s.id);
    // A description goes to the one node asked, a global name's too.
    const bool to_group = s.global && !s.describe;
    const std::string subject = !at.empty() ? Subject("open", at)
                                : to_group  ? Subject("global", s.name)
                                            : Subject("open", s.node);
    return Publish(subject, e, reply.c_str());
}

// cli_mu_ held.  NATS hands a global name's open to one member of its
// queue group, which may be a node that stalled but still holds its NATS
// connection: an open it leaves unanswered for a heartbeat goes straight
// to the serving node heard from last that was not asked yet.
void Gateway::TryOpenElsewhere(ClientSession& s, int64_t now) {
    if (!s.global || s.describe || now < s.try_deadline || now >= s.open_deadline) return;
    std::string next;
    if (s.tried.size() < kGlobalOpenTries) next = FreshestServingNode(s.name, s.tried);
    if (next.empty()) {
        s.try_deadline = s.open_deadline;  // nobody else: the open waits out its time
        return;
    }
    s.tried.push_back(next);
    StartOpen(s, next);
}

// The node that advertises `name` as a global name and was heard from
// last, but those in `skip`; "" when there is none.  nodes_mu_ is taken
// under cli_mu_, never the other way.
std::string Gateway::FreshestServingNode(const std::string& name,
                                         const std::vector<std::string>& skip) {
    std::lock_guard<std::mutex> lock(nodes_mu_);
    std::string best;
    int64_t heard = 0;
    for (const auto& [node, info] : nodes_) {
        if (std::find(skip.begin(), skip.end(), node) != skip.end() || info.last_heard <= heard)
            continue;
        auto it = std::lower_bound(
            info.names.begin(), info.names.end(), name,
            [](const ExportedName& a, const std::string& b) { return a.name < b; });
        if (it == info.names.end() || it->name != name || !it->global) continue;
        best = node;
        heard = info.last_heard;
    }
    return best;
}

// cli_mu_ held: registers the call before publishing, so that its reply
// always finds it.  Fills `subject` and `e` for the caller, which
// publishes after letting go of the lock.
bool Gateway::SendCall(ClientSession& s, int rcvid, uint32_t cap, const uint8_t*, size_t,
                       std::string* subject, Envelope* e) {
    uint32_t seq = s.next_seq++;
    if (s.next_seq == 0) s.next_seq = 1;
    Call& call = s.calls[seq];
    call.rcvid = rcvid;
    call.cap = cap;
    call.asked_ms = NowMs();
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
            HandleConnect(rcvid, info, head);
        else
            ipc::MsgError(rcvid, EBADF);
        return;
    }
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
    uint32_t cap = info.dstmsglen < 0 ? 0
                                      : std::min<uint32_t>(static_cast<uint32_t>(info.dstmsglen),
                                                           kMaxMessageBytes);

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
                e.status = info.priority;  // carried as a priority: the serving gateway grants what
                                           // its node allows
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
                s.deferred_priority = info.priority;
                s.deferred.assign(data, data + total);
                if (!StartOpen(s)) {
                    s.deferred_rcvid = -1;
                    s.deferred.clear();
                    s.state = ClientSession::kLost;
                    fail = ENOTCONN;
                }
                break;
            case ClientSession::kOpening: fail = EBUSY; break;
            case ClientSession::kEnded: fail = s.end_err ? s.end_err : EBADF; break;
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
    // The callback owns the message and frees it after the handler returns, so the handler must
    // not keep pointers into it.
    natsMsg_Destroy(msg);
}

// Only NATS's "no responders" comes on the reply subject; answers come as
// client traffic, from the node that names itself in their subject.
void Gateway::HandleOpenReply(natsMsg* msg) {
    const char* subject = natsMsg_GetSubject(msg);
    if (strncmp(subject, open_reply_prefix_.c_str(), open_reply_prefix_.size()) != 0) return;
    char* end = nullptr;
    // Reads the session id off the end of the subject: "42" gives 42, "42x" is caught by the
    // character left over, and an empty ending gives 0. The test against UINT32_MAX matters where
    // unsigned long has 64 bits.
    unsigned long id = strtoul(subject + open_reply_prefix_.size(), &end, 10);
    n_.received++;
    if (!end || *end || id == 0 || id > UINT32_MAX || !natsMsg_IsNoResponders(msg)) {
        n_.malformed++;
        bad_log_.Warn("dropped a message on %s that is not NATS's own", subject);
        return;
    }
    OpenAnswered(static_cast<uint32_t>(id), nullptr);
}

void Gateway::OpenAnswered(uint32_t id, const Envelope* answer) {
    const bool no_responders = answer == nullptr;
    Envelope e;
    if (answer) e = *answer;
    int answer_rcvid = -1, answer_err = 0;
    int deferred_rcvid = -1;
    std::vector<uint8_t> deferred;
    std::string send_subject;
    Envelope send;
    bool stray = false;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto it = cli_.find(id);
        const uint64_t nonce = static_cast<uint64_t>(static_cast<uint32_t>(e.code)) << 32 | e.cap;
        if (it != cli_.end() && it->second.describe && !no_responders) {
            n_.stale++;  // a description comes as kDescription, never as an open's answer
            return;
        }
        // Once the open went to single nodes, the queue group's "no
        // responders" says nothing of them: the open waits for its answer.
        if (it != cli_.end() && no_responders && !it->second.tried.empty()) return;
        if (it != cli_.end() && it->second.state == ClientSession::kOpening && !no_responders &&
            nonce != it->second.nonce && it->second.global &&
            std::find(it->second.earlier_nonces.begin(), it->second.earlier_nonces.end(), nonce) !=
                it->second.earlier_nonces.end()) {
            // A late answer to an earlier try: what it opened is closed.
            n_.stale++;
            if (e.type != Type::kOpened) return;
            stray = true;
        } else if (it != cli_.end() && it->second.state == ClientSession::kOpening &&
                   !no_responders &&
                   (nonce != it->second.nonce ||
                    (!it->second.global && e.from != it->second.node))) {
            // Not an answer to what was asked, or not from whom.
            n_.forged++;
            forged_log_.Warn("dropped an open answer from %.*s that answers no open of its",
                             static_cast<int>(e.from.size()), e.from.data());
            return;
        }
        if (stray) {
            // closed below
        } else if (it == cli_.end() || it->second.state != ClientSession::kOpening) {
            stray = !no_responders && e.type == Type::kOpened;
        } else {
            ClientSession& s = it->second;
            if (!no_responders && e.type == Type::kOpened) {
                s.state = ClientSession::kOpen;
                s.open_retries = 0;
                s.node = std::string(e.from);
                s.remote = e.src_session;
                s.remote_run = static_cast<uint32_t>(e.value);
                s.end_err = 0;
                answer_rcvid = s.open_rcvid;
                s.open_rcvid = -1;
                if (s.deferred_rcvid > 0) {
                    deferred_rcvid = s.deferred_rcvid;
                    deferred.swap(s.deferred);
                    SendCall(s, deferred_rcvid, s.deferred_cap, deferred.data(), deferred.size(),
                             &send_subject, &send);
                    send.status = s.deferred_priority;
                    s.deferred_rcvid = -1;
                }
            } else {
                // ESRCH: that node's server of the global name is gone, and
                // it has stopped answering for it: another node may serve it,
                // if one still advertises the name (as for any plain open).
                // GlobalKnown takes nodes_mu_ under cli_mu_: never the other way.
                const bool retry = !no_responders && s.global && e.err == ESRCH &&
                                   s.open_retries < kGlobalOpenRetries && GlobalKnown(s.name);
                if (retry) {
                    s.open_retries++;
                    if (StartOpen(s)) return;
                }
                s.open_retries = 0;  // the next open has its own tries
                answer_err = retry ? ENOTCONN : no_responders ? ENOENT : PeerErrno(e.err);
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
        close.src_session = id;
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
    if (deferred_rcvid > 0 &&
        !PublishPieces(send_subject, send, deferred.data(), deferred.size())) {
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(cli_mu_);
            auto it = cli_.find(send.src_session);
            if (it != cli_.end()) mine = it->second.calls.erase(send.seq) != 0;
        }
        if (mine) ipc::MsgError(deferred_rcvid, ENOTCONN);
    }
}

// The description comes from the node asked, with the number it was asked
// with, in pieces when it is larger than one NATS message.
void Gateway::DescribeAnswered(const Envelope& e) {
    int rcvid = -1, err = 0;
    std::vector<uint8_t> text;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto it = cli_.find(e.dst_session);
        if (it == cli_.end() || !it->second.describe ||
            it->second.state != ClientSession::kOpening) {
            n_.stale++;
            return;
        }
        ClientSession& s = it->second;
        const uint64_t nonce = static_cast<uint64_t>(static_cast<uint32_t>(e.code)) << 32 | e.cap;
        if (nonce != s.nonce || e.from != s.node) {
            n_.forged++;
            forged_log_.Warn("dropped a description from %.*s that answers no question of its",
                             static_cast<int>(e.from.size()), e.from.data());
            return;
        }
        if (e.err != 0) {
            err = PeerErrno(e.err);
        } else if (e.pieces == 1) {
            text.assign(e.payload, e.payload + e.payload_len);
        } else {
            if (e.piece == 0 && !s.text.Start(e.total, e.pieces, &s.text_budget)) err = ENOMEM;
            if (err == 0) {
                const auto r = s.text.Add(e.piece, e.pieces, e.total, e.payload, e.payload_len);
                if (r == Assembly::Result::kMore) return;
                if (r == Assembly::Result::kBad) {
                    n_.malformed++;
                    err = EBADMSG;
                } else {
                    text.swap(s.text.data());
                }
            }
            s.text.Release();
        }
        rcvid = s.open_rcvid;
        s.open_rcvid = -1;
        s.state = ClientSession::kEnded;
        s.end_err = EBADF;
    }
    if (rcvid <= 0) return;
    if (err)
        ipc::MsgError(rcvid, err);
    else
        ipc::MsgReply(rcvid, 0, text.data(), text.size());
}

void Gateway::OnCliMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* g = static_cast<Gateway*>(self);
    Envelope e;
    // The envelope's sender and payload point into msg, so all handling has to be finished before
    // the destroy below.
    if (g->DecodeFrom(msg, &e)) g->HandleClientTraffic(e);
    natsMsg_Destroy(msg);
}

void Gateway::HandleClientTraffic(const Envelope& e) {
    if (e.type == Type::kOpened || e.type == Type::kOpenFailed) {
        Touch(e.from);
        OpenAnswered(e.dst_session, &e);
        return;
    }
    if (e.type == Type::kDescription) {
        Touch(e.from);
        DescribeAnswered(e);
        return;
    }
    if (e.type != Type::kReply && e.type != Type::kError && e.type != Type::kEvent &&
        e.type != Type::kEnd && e.type != Type::kProbeAnswer && e.type != Type::kAskAfter) {
        n_.malformed++;
        bad_log_.Warn("dropped an envelope of type %d on the client subject",
                      static_cast<int>(e.type));
        return;
    }
    Touch(e.from);
    if (e.type == Type::kAskAfter) {
        ProbeCallsTo(std::string(e.from));
        return;
    }
    int rcvid = -1, err = 0;  // of an event, or of a session's end
    CallAnswer answer;
    std::vector<int> failed;
    ipc::sigevent event{};
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        auto it = cli_.find(e.dst_session);
        if (it == cli_.end() || it->second.state == ClientSession::kOpening ||
            it->second.node != e.from || it->second.remote != e.src_session) {
            n_.stale++;
            return;
        }
        ClientSession& s = it->second;
        if (e.type == Type::kEvent) {
            memcpy(&event, e.payload, sizeof event);
            rcvid = s.event_rcvid;
        } else if (e.type == Type::kEnd) {
            err = PeerErrno(e.err);
            s.End(err, &failed);
        } else if (!AnswerCall(s, e, &answer)) {
            return;
        }
    }
    if (e.type == Type::kEvent) {
        if (rcvid > 0 && ipc::MsgDeliverEvent(rcvid, &event) == -1)
            bad_log_.Warn("cannot deliver an event from %.*s: %s", static_cast<int>(e.from.size()),
                          e.from.data(), strerror(errno));
        return;
    }
    if (e.type == Type::kEnd) {
        for (int r : failed) ipc::MsgError(r, err);
        return;
    }
    if (answer.err)
        ipc::MsgError(answer.rcvid, answer.err);
    else
        ipc::relay_reply(answer.rcvid, answer.status, answer.data, answer.size, answer.length);
}

// cli_mu_ held.  The answer `e` brings to a call of session `s`: false when
// it brings none (a stale one, a probe's "still held", a piece of a reply
// before its last).
bool Gateway::AnswerCall(ClientSession& s, const Envelope& e, CallAnswer* a) {
    auto c = s.calls.find(e.seq);
    if (c == s.calls.end()) {
        n_.stale++;
        return false;
    }
    Call& call = c->second;
    if (e.type == Type::kProbeAnswer) {
        if (e.status != 0) return false;  // still held by its server
        // Lost on the way, or its reply was: it fails, never sent again.
        a->err = ECONNRESET;
        call.reply.Release();
        n_.link_loss++;
    } else if (e.type == Type::kError) {
        a->err = PeerErrno(e.err);
        call.reply.Release();
    } else if (e.total > call.cap) {
        n_.malformed++;
        bad_log_.Warn("dropped a reply larger than its capacity from %.*s",
                      static_cast<int>(e.from.size()), e.from.data());
        a->err = EBADMSG;
        call.reply.Release();
    } else if (e.pieces == 1) {
        a->status = e.status;
        a->length = e.cap;
        a->data = e.payload;
        a->size = e.payload_len;
    } else if (!AssembleReply(s, call, e, a)) {
        return false;
    }
    a->rcvid = call.rcvid;
    s.calls.erase(c);
    return true;
}

// cli_mu_ held.  Adds piece `e` to the reply of `call`: true once the reply
// is whole, or refused with `a->err`; false while pieces are missing.
bool Gateway::AssembleReply(ClientSession& s, Call& call, const Envelope& e, CallAnswer* a) {
    if (e.piece == 0) {
        auto& budget = cli_budget_.try_emplace(s.node, AssemblyBytes()).first->second;
        NoteLarge();
        if (!call.reply.Start(e.total, e.pieces, &budget)) {
            n_.refused++;
            a->err = ENOMEM;
            return true;
        }
    }
    auto r = call.reply.Add(e.piece, e.pieces, e.total, e.payload, e.payload_len);
    if (r == Assembly::Result::kMore) return false;
    if (r == Assembly::Result::kBad) {
        n_.malformed++;
        a->err = EBADMSG;
    } else {
        a->status = e.status;
        a->length = e.cap;
        a->assembled.swap(call.reply.data());
        a->data = a->assembled.data();
        a->size = a->assembled.size();
    }
    call.reply.Release();
    return true;
}

}  // namespace msgkit::gateway::detail
