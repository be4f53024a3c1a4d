// The gateway's server side: other nodes' clients of the names exported
// here, their sends run by a pool of workers that the nodes share in turn.
#include "gateway_impl.h"

namespace msgkit::gateway::detail {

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
    bool global =
        strncmp(subject, (g->o_.prefix + ".global.").c_str(), g->o_.prefix.size() + 8) == 0;
    g->HandleOpenRequest(msg, global);
    natsMsg_Destroy(msg);
}

void Gateway::HandleOpenRequest(natsMsg* msg, bool global_subject) {
    Envelope e;
    if (!DecodeFrom(msg, &e)) return;
    if (e.type == Type::kDescribe && !global_subject) {
        Touch(e.from);
        AnswerDescribe(e);
        return;
    }
    if (e.type != Type::kOpen) {
        n_.malformed++;
        bad_log_.Warn("dropped an envelope of type %d on the open subject",
                      static_cast<int>(e.type));
        return;
    }
    std::string origin(e.from);
    bool answer_refusal = true;
    if (!AdmitOpen(origin, &answer_refusal)) {
        n_.refused++;
        cap_log_.Warn("refused opens from %s: more than %d a second (--max-opens)", origin.c_str(),
                      o_.max_opens);
        if (!answer_refusal) return;
        Envelope refusal;
        refusal.type = Type::kOpenFailed;
        refusal.dst_session = e.src_session;
        refusal.cap = e.cap;
        refusal.code = e.code;
        refusal.err = EAGAIN;
        Publish(Subject("cli", origin), refusal);
        return;
    }
    Touch(e.from);
    std::string name(reinterpret_cast<const char*>(e.payload), e.payload_len);
    bool global = global_subject || (e.flags & kFlagGlobal);
    const uint64_t nonce = static_cast<uint64_t>(static_cast<uint32_t>(e.code)) << 32 | e.cap;
    // The answer goes to the asking node's client side, on a subject that
    // names this node; the request's reply subject only takes NATS's "no
    // responders".
    Envelope answer;
    answer.type = Type::kOpenFailed;
    answer.dst_session = e.src_session;
    answer.cap = e.cap;
    answer.code = e.code;
    if (!Exported(name, global)) {
        answer.err = ENOENT;
        Publish(Subject("cli", origin), answer);
        return;
    }
    uint32_t origin_id = e.src_session;
    const uint32_t origin_run = static_cast<uint32_t>(e.value);
    if (!Queue(origin, [this, origin, origin_id, origin_run, name, global, nonce] {
            RunOpen(origin, origin_id, origin_run, name, global, nonce);
        })) {
        n_.refused++;
        cap_log_.Warn("refused an open from %s: over its cap of %d jobs (--max-jobs)",
                      origin.c_str(), o_.max_jobs);
        answer.err = EAGAIN;
        Publish(Subject("cli", origin), answer);
    }
}

// Opens are taken from each node at --max-opens a second (a second's worth
// at once), before anything else is done with them, so that one node's
// flood costs the others little; refusals are answered at the same rate,
// and beyond it dropped: their senders' nodes give up on them in time.
bool Gateway::AdmitOpen(const std::string& origin, bool* answer) {
    const double rate = o_.max_opens;
    std::lock_guard<std::mutex> lock(admit_mu_);
    auto& buckets =
        admit_.try_emplace(origin, RateBucket(rate, rate), RateBucket(rate, rate)).first->second;
    const int64_t now = NowMs();
    if (buckets.first.Take(now)) return true;
    *answer = buckets.second.Take(now);
    // Twice the rate and more: not worth receiving for a while.
    if (!*answer) shed_until_[origin] = now + kShedMs;
    return false;
}

// Switches the open subject between one subscription for every node and
// one per node heard from but those shed, as floods begin and end.  A
// node not heard from yet is not listened to while some node is shed.
void Gateway::ShedFloods() {
    std::set<std::string> shed;
    {
        std::lock_guard<std::mutex> lock(admit_mu_);
        const int64_t now = NowMs();
        for (auto it = shed_until_.begin(); it != shed_until_.end();)
            it = it->second <= now ? shed_until_.erase(it) : std::next(it);
        for (const auto& [node, until] : shed_until_) shed.insert(node);
    }
    auto drop = [](natsSubscription* sub) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    };
    if (shed.empty()) {
        if (open_sub_ != nullptr) return;
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, nc_, Listen("open").c_str(), OnOpenRequest, this) !=
            NATS_OK)
            return;
        natsSubscription_SetPendingLimits(sub, 65536, 512 * 1024 * 1024);
        open_sub_ = sub;
        for (auto& [node, each] : open_subs_) drop(each);
        open_subs_.clear();
        warnx("listening to every node's opens again");
        return;
    }
    std::vector<std::string> heard;
    {
        std::lock_guard<std::mutex> lock(nodes_mu_);
        for (const auto& [node, info] : nodes_)
            if (!shed.count(node)) heard.push_back(node);
    }
    for (const auto& node : heard) {
        if (open_subs_.count(node)) continue;
        natsSubscription* sub = nullptr;
        const std::string subject = o_.prefix + ".open." + me_token_ + "." + SubjectToken(node);
        if (natsConnection_Subscribe(&sub, nc_, subject.c_str(), OnOpenRequest, this) != NATS_OK)
            continue;
        natsSubscription_SetPendingLimits(sub, 65536, 512 * 1024 * 1024);
        open_subs_[node] = sub;
    }
    for (auto it = open_subs_.begin(); it != open_subs_.end();) {
        if (shed.count(it->first) ||
            std::find(heard.begin(), heard.end(), it->first) == heard.end()) {
            drop(it->second);
            it = open_subs_.erase(it);
        } else {
            ++it;
        }
    }
    if (open_sub_ != nullptr) {
        drop(open_sub_);
        subs_.erase(std::remove(subs_.begin(), subs_.end(), open_sub_), subs_.end());
        open_sub_ = nullptr;
        std::string names;
        for (const auto& node : shed) names += (names.empty() ? "" : ", ") + node;
        warnx("not listening to the opens of %s for %d s: they come faster than twice --max-opens",
              names.c_str(), kShedMs / 1000);
    }
}

static_assert(kMaxDescriptionBytes == ipc::RELAY_DESCRIBE_MAX,
              "what is carried is what the platform takes");

// Answered at once, on NATS's thread: reading a description never waits
// for its server.  Only what may be opened from there may be described.
void Gateway::AnswerDescribe(const Envelope& e) {
    const std::string name(reinterpret_cast<const char*>(e.payload), e.payload_len);
    Envelope answer;
    answer.type = Type::kDescription;
    answer.dst_session = e.src_session;
    answer.cap = e.cap;
    answer.code = e.code;
    std::vector<uint8_t> text(kMaxDescriptionBytes);
    ssize_t n = -1;
    errno = ENOENT;
    // Asked for a global name, a name exported as a global one only.
    if (Exported(name, (e.flags & kFlagGlobal) != 0))
        n = ipc::name_describe(name.c_str(), reinterpret_cast<char*>(text.data()), text.size());
    if (n > static_cast<ssize_t>(text.size())) {
        n = -1;
        errno = EMSGSIZE;
    }
    if (n == -1) answer.err = errno != 0 ? errno : EIO;
    PublishPieces(Subject("cli", std::string(e.from)), answer, text.data(),
                  n > 0 ? static_cast<size_t>(n) : 0);
}

void Gateway::RunOpen(std::string origin, uint32_t origin_id, uint32_t origin_run, std::string name,
                      bool global, uint64_t nonce) {
    Envelope answer;
    answer.dst_session = origin_id;
    answer.cap = static_cast<uint32_t>(nonce);
    answer.code = static_cast<int32_t>(nonce >> 32);
    const std::string reply = Subject("cli", origin);
    bool room;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        const auto held = sessions_of_.find(origin);
        room = held == sessions_of_.end() || held->second < static_cast<size_t>(o_.max_sessions);
    }
    if (!room) {
        n_.refused++;
        cap_log_.Warn("refused an open from %s: it holds %d sessions here already (--max-sessions)",
                      origin.c_str(), o_.max_sessions);
        answer.type = Type::kOpenFailed;
        answer.err = EAGAIN;
        Publish(reply, answer);
        return;
    }
    int coid = ipc::relay_open(name.c_str(), origin.c_str(), event_chid_, OnEvent, this);
    int err = errno;
    if (coid == -1) {
        // A global name without its server here: this node stops answering
        // for it, and the client's node asks the others.
        if (global && (err == ENOENT || err == ESRCH || err == ECONNREFUSED)) {
            DropGlobal(name);
            err = ESRCH;
        }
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
        s.origin_run = origin_run;
        s.name = name;
        s.coid = coid;
        srv_by_coid_[coid] = id;
        sessions_of_[origin]++;
    }
    answer.type = Type::kOpened;
    answer.value = static_cast<int32_t>(run_);
    answer.flags = global ? kFlagGlobal : 0;
    answer.src_session = id;
    if (!Publish(reply, answer)) {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(id);
        if (it != srv_.end()) BeginClose(it->second);
    }
}

void Gateway::ReplyError(const std::string& node, uint32_t dst, uint32_t src, uint32_t seq,
                         int err) {
    Envelope e;
    e.type = Type::kError;
    e.dst_session = dst;
    e.src_session = src;
    e.seq = seq;
    e.err = err;
    Publish(Subject("cli", node), e);
}

void Gateway::HandleServerTraffic(const Envelope& e) {
    if (e.type != Type::kMessage && e.type != Type::kPulse && e.type != Type::kUnblock &&
        e.type != Type::kClose && e.type != Type::kProbe) {
        n_.malformed++;
        bad_log_.Warn("dropped an envelope of type %d on the server subject",
                      static_cast<int>(e.type));
        return;
    }
    Touch(e.from);
    if (e.type == Type::kProbe) {
        AnswerProbe(e);
        return;
    }
    std::string origin(e.from);
    int refuse = 0;
    int pulse_coid = -1;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(e.dst_session);
        // Sessions are bound to the node and the client session that opened
        // them: nothing else reaches their server.
        if (it == srv_.end() || it->second.origin != e.from ||
            it->second.origin_id != e.src_session || it->second.closing) {
            n_.stale++;
            if (e.type == Type::kMessage && e.piece == 0) refuse = EBADF;
        } else {
            ServerSession& s = it->second;
            switch (e.type) {
            case Type::kMessage: refuse = TakeMessage(s, e, origin); break;
            case Type::kPulse: pulse_coid = s.coid; break;
            case Type::kUnblock: UnblockCall(s, e.seq); break;
            case Type::kClose: BeginClose(s); break;
            default: break;
            }
        }
    }
    if (pulse_coid != -1) {
        int priority = e.status >= -1 && e.status <= 255 ? e.status : -1;
        if (ipc::MsgSendPulse(pulse_coid, priority, e.code, e.value) == -1)
            cap_log_.Warn("dropped a pulse from %s: %s", origin.c_str(), strerror(errno));
    }
    if (refuse) ReplyError(origin, e.src_session, e.dst_session, e.seq, refuse);
}

// srv_mu_ held.  The client of message `seq` wants it unblocked: a send
// under way is interrupted, one still queued never starts.
void Gateway::UnblockCall(ServerSession& s, uint32_t seq) {
    auto c = s.calls.find(seq);
    if (c == s.calls.end()) return;
    if (c->second.running)
        pthread_kill(c->second.thread, kUnblockSignal);
    else
        c->second.unblock = true;
}

// srv_mu_ held.  Takes piece `e` of a message for session `s`: a whole
// message goes to its origin's queue to be sent.  The errno the client's
// send fails with when it is refused, else 0.
int Gateway::TakeMessage(ServerSession& s, const Envelope& e, const std::string& origin) {
    std::vector<uint8_t> data;
    Budget& memory = MemoryBudget(origin);
    if (e.pieces == 1) {
        if (!memory.Take(e.payload_len)) {
            n_.refused++;
            cap_log_.Warn(
                "refused a message from %s: %d MiB of its sends are held already (--max-memory)",
                origin.c_str(), o_.max_memory_mib);
            return EAGAIN;
        }
        data.assign(e.payload, e.payload + e.payload_len);
    } else {
        int refuse = 0;
        if (!Assemble(s, e, origin, memory, &data, &refuse)) return refuse;
    }
    if (s.calls.count(e.seq)) {
        memory.Give(data.size());
        n_.malformed++;
        return EBADMSG;
    }
    uint32_t id = s.id, seq = e.seq, cap = e.cap;
    const int priority = e.status;  // its sender's; relay_lend grants only what this node allows
    const size_t held = data.size();
    s.calls[seq];
    s.jobs++;
    if (!Queue(origin, [this, id, seq, d = std::move(data), cap, origin, priority]() mutable {
            RunSend(origin, id, seq, std::move(d), cap, priority);
        })) {
        memory.Give(held);
        s.calls.erase(seq);
        s.jobs--;
        n_.refused++;
        cap_log_.Warn("refused a message from %s: over its cap of %d jobs (--max-jobs)",
                      origin.c_str(), o_.max_jobs);
        return EAGAIN;
    }
    return 0;
}

// srv_mu_ held.  Adds piece `e` to the assembly of its message: true with
// the whole message in `data`, held in `memory`, once its last piece is in;
// false while pieces are missing (`*refuse` 0) or with the errno it is
// refused with.
bool Gateway::Assemble(ServerSession& s, const Envelope& e, const std::string& origin,
                       Budget& memory, std::vector<uint8_t>* data, int* refuse) {
    NoteLarge();
    Assembly& a = s.assembling[e.seq];
    if (e.piece == 0) {
        auto& budget = srv_budget_.try_emplace(origin, AssemblyBytes(), &memory).first->second;
        if (!a.Start(e.total, e.pieces, &budget)) {
            s.assembling.erase(e.seq);
            n_.refused++;
            cap_log_.Warn(
                "refused a message from %s: %d MiB of its data wait already "
                "(--max-unassembled, --max-memory)",
                origin.c_str(), std::min(o_.max_unassembled_mib, o_.max_memory_mib));
            *refuse = EAGAIN;
            return false;
        }
    }
    auto r = a.Add(e.piece, e.pieces, e.total, e.payload, e.payload_len);
    if (r == Assembly::Result::kMore) return false;
    if (r == Assembly::Result::kBad) {
        a.Release();
        s.assembling.erase(e.seq);
        n_.malformed++;
        bad_log_.Warn("dropped a message from %s whose pieces do not fit", origin.c_str());
        *refuse = EBADMSG;
        return false;
    }
    data->swap(a.data());
    a.Release();
    s.assembling.erase(e.seq);
    // Held on for the send: there under the same lock.
    memory.Take(data->size());
    return true;
}

// A message lost on the way (a NATS server died under it), or a reply
// lost on the way back, would leave its sender waiting for ever: the
// sender's gateway asks now and then, and is told whether the message is
// still here.  Answered on the subject replies take, after any reply.
void Gateway::AnswerProbe(const Envelope& e) {
    Envelope answer;
    answer.type = Type::kProbeAnswer;
    answer.dst_session = e.src_session;
    answer.src_session = e.dst_session;
    answer.seq = e.seq;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(e.dst_session);
        answer.status =
            it != srv_.end() && it->second.origin == e.from &&
                    it->second.origin_id == e.src_session &&
                    (it->second.calls.count(e.seq) != 0 || it->second.assembling.count(e.seq) != 0)
                ? 1
                : 0;
    }
    Publish(Subject("cli", std::string(e.from)), answer);
}

// srv_mu_ held.  The client is gone, and so is its connection, at once,
// as a local client's would be: the server gets its disconnect, and a send
// under way ends with the connection (its outcome has nobody to go to).
// Sends still queued never start.  The session itself goes once no job of
// it runs.
void Gateway::BeginClose(ServerSession& s) {
    if (s.closing) return;
    s.closing = true;
    for (auto& [seq, a] : s.assembling) a.Release();
    s.assembling.clear();
    for (auto& [seq, call] : s.calls) call.unblock = true;
    ipc::ConnectDetach(s.coid);
    if (s.jobs == 0) {
        uint32_t id = s.id;
        Queue(
            s.origin, [this, id] { RunClose(id); }, true);
    }
}

void Gateway::RunClose(uint32_t id) {
    int coid = -1;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(id);
        if (it == srv_.end()) return;
        coid = it->second.coid;
        srv_by_coid_.erase(coid);
        auto count = sessions_of_.find(it->second.origin);
        if (count != sessions_of_.end() && --count->second == 0) sessions_of_.erase(count);
        srv_.erase(it);
    }
    ipc::ConnectDetach(coid);  // gone already, unless the open's answer was lost
}

// srv_mu_ held.  What this node holds for `origin`'s sends: their
// messages from the first piece until the send ends, and their replies
// until they are published.
Budget& Gateway::MemoryBudget(const std::string& origin) {
    return mem_budget_.try_emplace(origin, static_cast<size_t>(o_.max_memory_mib) << 20)
        .first->second;
}

void Gateway::GiveMemory(const std::string& origin, size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(srv_mu_);
    MemoryBudget(origin).Give(bytes);
}

void Gateway::RunSend(const std::string& origin, uint32_t id, uint32_t seq,
                      std::vector<uint8_t> data, uint32_t cap, int priority) {
    std::string name;
    uint32_t origin_id = 0;
    int coid = -1;
    bool unblocked = false;
    size_t held = data.size();
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        auto it = srv_.find(id);
        if (it == srv_.end()) {
            MemoryBudget(origin).Give(held);
            return;
        }
        ServerSession& s = it->second;
        origin_id = s.origin_id;
        name = s.name;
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
    size_t reply_full = 0;  // the reply's real length, which may exceed what is carried
    // Small replies go to a buffer the worker keeps; larger ones to room
    // that is memory only as far as the server writes it.
    thread_local std::vector<uint8_t> small(kSmallReplyBytes);
    std::unique_ptr<ReplyRoom> room;
    uint8_t* reply = small.data();
    if (!unblocked && cap > kSmallReplyBytes) {
        room = std::make_unique<ReplyRoom>(cap);
        reply = room->data();
        if (reply == nullptr) {
            unblocked = true;
            err = ENOMEM;
        }
    }
    if (!unblocked) {
        static uint8_t none;
        ipc::iov_t siov, riov;
        ipc::SETIOV(&siov, data.empty() ? &none : data.data(), data.size());
        ipc::SETIOV(&riov, cap ? reply : &none, cap);
        ipc::relay_lend(priority);
        rc = ipc::MsgSendvl(coid, &siov, 1, &riov, 1, &reply_full);
        err = errno;
        ipc::relay_lend(0);
        reply_len = std::min<size_t>(ipc::relay_reply_length(), cap);
    }
    // The message is done with: its memory goes back now, and the reply's
    // is counted in its place.
    std::vector<uint8_t>().swap(data);
    bool reply_refused = false;
    {
        std::lock_guard<std::mutex> lock(srv_mu_);
        Budget& memory = MemoryBudget(origin);
        memory.Give(held);
        held = 0;
        if (rc != -1 && reply_len > 0) {
            if (memory.Take(reply_len))
                held = reply_len;
            else
                reply_refused = true;
        }
    }
    if (reply_refused) {
        n_.refused++;
        cap_log_.Warn("dropped a reply to %s: %d MiB of its sends are held already (--max-memory)",
                      origin.c_str(), o_.max_memory_mib);
        rc = -1;
        err = ENOMEM;
    }
    bool server_gone = rc == -1 && (err == ESRCH || err == EBADF);
    // Before the sender hears of it, so that its next open goes elsewhere.
    if (server_gone && std::find(o_.globals.begin(), o_.globals.end(), name) != o_.globals.end())
        DropGlobal(name);
    // The session's end goes first: the sender's node ends it (failing the
    // send with ESRCH) before the sender can send on it again.
    if (server_gone) {
        Envelope end;
        end.type = Type::kEnd;
        end.dst_session = origin_id;
        end.src_session = id;
        end.err = ESRCH;
        Publish(Subject("cli", origin), end);
    }
    // The answer goes out before the call is forgotten, so that a probe
    // answered "not here" always follows it.
    if (rc == -1) {
        ReplyError(origin, origin_id, id, seq, err);
    } else {
        Envelope e;
        e.type = Type::kReply;
        e.dst_session = origin_id;
        e.src_session = id;
        e.seq = seq;
        e.status = rc;
        e.cap = static_cast<uint32_t>(std::min<size_t>(reply_full, UINT32_MAX));
        PublishPieces(Subject("cli", origin), e, reply, reply_len);
    }
    room.reset();
    GiveMemory(origin, held);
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
    if (close_now) RunClose(id);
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

namespace {
// Set on the worker that is handling a message it took from NATS: the jobs
// that message queues are its own to take next.
thread_local bool t_leading = false;
}  // namespace

bool Gateway::Queue(const std::string& node, FairQueue::Job job, bool force) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!queue_.Push(node, std::move(job), force)) return false;
    if (!t_leading) WakeWorker();
    return true;
}

// pool_mu_ held.  An idle worker, or a new one, comes to look for work:
// a queued job, or the leadership.
void Gateway::WakeWorker() {
    if (idle_ > wakes_) {
        wakes_++;
        pool_cv_.notify_one();
    } else if (workers_ < static_cast<size_t>(o_.max_workers)) {
        workers_++;
        std::thread([this] { Work(); }).detach();
    } else {
        limit_log_.Warn("all %d workers are busy: jobs wait for one (--max-workers)",
                        o_.max_workers);
    }
}

// Takes the next message of the server subject from NATS on this thread
// and handles it; pool_mu_ not held.  Only the leader does, so that the
// messages are handled in the order they came.
void Gateway::TakeServerMessage() {
    natsMsg* msg = nullptr;
    natsStatus s = natsSubscription_NextMsg(&msg, srv_sub_, kLeaderWaitMs);
    if (s == NATS_OK) {
        t_leading = true;
        Envelope e;
        if (DecodeFrom(msg, &e)) HandleServerTraffic(e);
        t_leading = false;
        natsMsg_Destroy(msg);
    } else if (s == NATS_SLOW_CONSUMER) {
        link_log_.Warn("messages to this node were dropped: its workers fell behind");
    } else if (s != NATS_TIMEOUT) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));  // closed: stopping
    }
}

// pool_mu_ held.  The leader takes messages and runs the job they bring
// without handing the leadership on, unless messages wait already: the
// watcher takes it from a job that runs longer (its send blocks).  Handing
// it on at every message cost a thread wake-up per message.
void Gateway::Lead(std::unique_lock<std::mutex>& lock) {
    leader_ = true;
    const uint64_t term = ++lead_term_;
    for (;;) {
        lock.unlock();
        TakeServerMessage();
        lock.lock();
        FairQueue::Job job;
        std::string node;
        if (!queue_.Pop(&job, &node)) continue;
        int pending = 0, bytes = 0;
        if (natsSubscription_GetPending(srv_sub_, &pending, &bytes) != NATS_OK || pending > 0) {
            leader_ = false;
            WakeWorker();
        } else {
            leader_busy_ = true;
            busy_jobs_++;
            if (!watching_) {
                watching_ = true;
                watch_cv_.notify_one();
            }
        }
        if (queue_.queued() > 0) WakeWorker();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        queue_.Done(node);
        if (!leader_busy_ || lead_term_ != term) return;  // led by another now
        leader_busy_ = false;
        // Jobs left waiting go before the next message, as they would for
        // any worker that ends a job.
        if (queue_.queued() > 0) {
            leader_ = false;
            return;
        }
    }
}

// The watcher: while the leader runs jobs, it looks every kWatchUs whether
// the same job still runs, and if so makes another worker lead, so that a
// blocked send never stops the node's other messages.  It sleeps while the
// leader runs none.
void Gateway::WatchLeader() {
    std::unique_lock<std::mutex> lock(pool_mu_);
    for (;;) {
        watch_cv_.wait(lock, [this] { return watching_; });
        uint64_t seen = busy_jobs_;
        while (watching_) {
            watch_cv_.wait_for(lock, std::chrono::microseconds(kWatchUs));
            if (leader_busy_ && busy_jobs_ == seen) {
                leader_busy_ = false;
                leader_ = false;
                lead_term_++;
                WakeWorker();
            } else if (busy_jobs_ == seen) {
                watching_ = false;  // no job since: sleep until the next
            }
            seen = busy_jobs_;
        }
    }
}

// A worker: runs queued jobs, or leads (takes messages from NATS) when
// nobody does, or waits.  A send found by the leader is run by it, so that
// no hand-off lies between the message and its server.  Nothing spins: a
// worker either works or sleeps.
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
        if (queue_.Pop(&job, &node)) {
            if (!leader_ || queue_.queued() > 0) WakeWorker();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            queue_.Done(node);
            continue;
        }
        if (!leader_) {
            Lead(lock);
            continue;
        }
        idle_++;
        const bool woken = pool_cv_.wait_for(lock, std::chrono::milliseconds(kWorkerIdleMs),
                                             [this] { return wakes_ > 0; });
        idle_--;
        if (woken) {
            wakes_--;
        } else if (workers_ > kMinWorkers) {
            workers_--;
            return;
        }
    }
}

}  // namespace msgkit::gateway::detail
