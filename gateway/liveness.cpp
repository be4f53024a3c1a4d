// Liveness: heartbeats, nodes that go or come back, sends that wait too
// long, and the names of other nodes for listings.
#include "gateway_impl.h"

namespace msgkit::gateway::detail {

// Records a sign of life. A node not known so far is entered with its time under the same lock, so
// Housekeeping cannot see it without one and time it out.
void Gateway::Touch(std::string_view node) {
    if (node == me_) return;
    std::lock_guard<std::mutex> lock(nodes_mu_);
    auto [it, fresh] = nodes_.try_emplace(std::string(node));
    it->second.last_heard = NowMs();
    if (fresh) names_changed_ = true;
}

// Large messages leave free memory in the allocator's arenas (one per
// thread that used them); it goes back to the system once they stop.
void Gateway::HandBackMemory(int64_t now) {
    int64_t seen = large_ms_;
    if (seen == 0 || now - seen < kTrimAfterMs || !large_ms_.compare_exchange_strong(seen, 0))
        return;
    malloc_trim(0);
}

void Gateway::ServeGlobals() {
    std::lock_guard<std::mutex> lock(globals_mu_);
    for (const auto& name : o_.globals) {
        ipc::name_entry entry{};
        bool live = ipc::name_query(name.c_str(), &entry) == 0 && entry.live &&
                    entry.scope != ipc::NAME_SCOPE_REMOTE;
        auto it = global_subs_.find(name);
        if (live && it == global_subs_.end()) {
            natsSubscription* sub = nullptr;
            std::string subject = o_.prefix + ".global." + SubjectToken(name) + ".*";
            natsStatus st = natsConnection_QueueSubscribe(
                &sub, nc_, subject.c_str(), (o_.prefix + ".global").c_str(), OnOpenRequest, this);
            if (st == NATS_OK)
                global_subs_[name] = sub;
            else
                link_log_.Warn("cannot subscribe to %s: %s", subject.c_str(),
                               natsStatus_GetText(st));
        } else if (!live && it != global_subs_.end()) {
            natsSubscription_Unsubscribe(it->second);
            natsSubscription_Destroy(it->second);
            global_subs_.erase(it);
        }
    }
}

std::string Gateway::GlobalNode(const std::string& name) {
    std::lock_guard<std::mutex> lock(nodes_mu_);
    for (const auto& [node, info] : nodes_) {
        auto it = std::lower_bound(
            info.names.begin(), info.names.end(), name,
            [](const ExportedName& a, const std::string& b) { return a.name < b; });
        if (it != info.names.end() && it->name == name && it->global) return node;
    }
    return "";
}

bool Gateway::GlobalKnown(const std::string& name) {
    std::lock_guard<std::mutex> lock(nodes_mu_);
    for (const auto& [node, info] : nodes_) {
        auto it = std::lower_bound(
            info.names.begin(), info.names.end(), name,
            [](const ExportedName& a, const std::string& b) { return a.name < b; });
        if (it != info.names.end() && it->name == name && it->global) return true;
    }
    return false;
}

// A heartbeat carries the version of this node's name list, not the list:
// the list goes out (in pieces, on the same subject, before the heartbeat
// that names its version) when it changes and when a node asks for it.
void Gateway::Heartbeat(Type type) {
    if (type == Type::kHeartbeat && g_stop) return;  // the goodbye is the last word
    std::lock_guard<std::mutex> hb_lock(hb_mu_);
    const std::string subject = o_.prefix + ".hb." + me_token_;
    Envelope e;
    e.type = type;
    e.value = static_cast<int32_t>(run_);
    if (type != Type::kHeartbeat) {
        Publish(subject, e);
        return;
    }
    std::vector<ExportedName> names;
    {
        std::lock_guard<std::mutex> lock(globals_mu_);
        for (const auto& [g, sub] : global_subs_) names.push_back({g, true});
    }
    const size_t limit = static_cast<size_t>(o_.max_names);
    for (const auto& x : o_.exports) {
        if (x == "*") {
            std::vector<ipc::name_entry> entries(std::min<size_t>(limit + 1, 4096));
            int n = ipc::name_list(entries.data(), static_cast<int>(entries.size()));
            if (n > static_cast<int>(entries.size())) {
                entries.resize(static_cast<size_t>(n) + 64);  // room for some attached meanwhile
                n = ipc::name_list(entries.data(), static_cast<int>(entries.size()));
            }
            for (int i = 0; i < n && i < static_cast<int>(entries.size()); i++) {
                const auto& entry = entries[static_cast<size_t>(i)];
                if (entry.live && entry.scope != ipc::NAME_SCOPE_REMOTE && ValidName(entry.name))
                    names.push_back({entry.name, false});
            }
        } else {
            // Only what is served now: a name whose server is gone is not
            // shown to other nodes.
            ipc::name_entry entry{};
            if (ipc::name_query(x.c_str(), &entry) == 0 && entry.live &&
                entry.scope != ipc::NAME_SCOPE_REMOTE)
                names.push_back({x, false});
        }
    }
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const auto& a, const auto& b) { return a.name == b.name; }),
                names.end());
    const size_t over = names.size() > limit ? names.size() - limit : 0;
    if (over != names_over_ && over > 0)
        warnx("advertising %zu of the %zu names this node exports (--max-names %d)", limit,
              names.size(), o_.max_names);
    names_over_ = over;
    if (over) names.resize(limit);
    const bool same = names.size() == advertised_.size() &&
                      std::equal(names.begin(), names.end(), advertised_.begin(),
                                 [](const auto& a, const auto& b) {
                                     return a.name == b.name && a.global == b.global;
                                 });
    bool send_list = names_asked_.exchange(false);
    if (!same || names_version_ == 0) {
        advertised_.swap(names);
        names_version_++;
        send_list = true;
    }
    if (send_list) {
        std::vector<uint8_t> payload;
        EncodeNames(advertised_, &payload);
        Envelope list;
        list.type = Type::kNames;
        list.seq = names_version_;
        list.value = static_cast<int32_t>(run_);
        PublishPieces(subject, list, payload.data(), payload.size());
    }
    e.seq = names_version_;
    e.cap = static_cast<uint32_t>(advertised_.size());
    Publish(subject, e);
}

void Gateway::OnHeartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* g = static_cast<Gateway*>(self);
    Envelope e;
    if (g->DecodeFrom(msg, &e) && e.from != g->me_) {
        if (e.type == Type::kBye) {
            g->NodeGone(std::string(e.from), "said goodbye");
        } else if (e.type == Type::kNames) {
            g->HandleNames(e);
        } else if (e.type == Type::kNamesWanted) {
            if (std::string_view(reinterpret_cast<const char*>(e.payload), e.payload_len) == g->me_)
                g->names_asked_ = true;  // sent with the next heartbeat
        } else if (e.type != Type::kHeartbeat) {
            g->n_.malformed++;
            g->bad_log_.Warn("dropped an envelope of type %d from %.*s on the heartbeat subject",
                             static_cast<int>(e.type), static_cast<int>(e.from.size()),
                             e.from.data());
        } else {
            const uint32_t run = static_cast<uint32_t>(e.value);
            bool restarted = false, ask = false;
            {
                std::lock_guard<std::mutex> lock(g->nodes_mu_);
                NodeInfo& node = g->nodes_[std::string(e.from)];
                const int64_t now = NowMs();
                node.last_heard = now;
                // A new run at most once a heartbeat: a node that changes
                // its run faster ends its own sessions no more often, and
                // keeps the others' locks free.
                if (node.run == 0 ||
                    (node.run != run && now - node.restart_ms >= g->o_.heartbeat_ms)) {
                    restarted = node.run != 0;
                    if (restarted) node.restart_ms = now;
                    node.run = run;
                }
                // Its list changed and the new one did not come (or was
                // lost): ask for it, once a heartbeat at most.
                if ((node.names_run != run || node.names_version != e.seq) &&
                    now - node.asked_ms >= g->o_.heartbeat_ms) {
                    node.asked_ms = now;
                    ask = true;
                }
            }
            if (ask) {
                Envelope want;
                want.type = Type::kNamesWanted;
                want.payload = reinterpret_cast<const uint8_t*>(e.from.data());
                want.payload_len = static_cast<uint32_t>(e.from.size());
                g->Publish(g->o_.prefix + ".hb." + g->me_token_, want);
            }
            // What its earlier run held is gone with it.
            if (restarted) {
                if (g->o_.verbose)
                    warnx("node %.*s restarted", static_cast<int>(e.from.size()), e.from.data());
                g->EndSessionsWith(std::string(e.from), run);
            }
        }
    }
    natsMsg_Destroy(msg);
}

void Gateway::HandleNames(const Envelope& e) {
    std::lock_guard<std::mutex> lock(nodes_mu_);
    NodeInfo& node = nodes_[std::string(e.from)];
    node.last_heard = NowMs();
    if (e.piece == 0 && !node.names_in.Start(e.total, e.pieces, &node.names_budget)) return;
    auto r = node.names_in.Add(e.piece, e.pieces, e.total, e.payload, e.payload_len);
    if (r == Assembly::Result::kMore) return;
    std::vector<ExportedName> names;
    bool ok = r == Assembly::Result::kDone &&
              DecodeNames(node.names_in.data().data(), node.names_in.data().size(), &names);
    node.names_in.Release();
    if (!ok) {
        n_.malformed++;
        bad_log_.Warn("dropped a malformed name list from %.*s", static_cast<int>(e.from.size()),
                      e.from.data());
        return;
    }
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    node.names_run = static_cast<uint32_t>(e.value);
    node.names_version = e.seq;
    node.names.swap(names);
    names_changed_ = true;
}

void Gateway::NodeGone(const std::string& node, const char* why) {
    {
        std::lock_guard<std::mutex> lock(nodes_mu_);
        // Erasing decides who handles the loss: a second call for the same node finds nothing and
        // returns, so the loss is counted once.
        if (!nodes_.erase(node)) return;
        names_changed_ = true;
    }
    n_.nodes_gone++;
    if (o_.verbose) warnx("node %s is gone: %s", node.c_str(), why);
    EndSessionsWith(node, 0);
}

void Gateway::EndSessionsWith(const std::string& node, uint32_t keep) {
    std::vector<int> fail;
    std::vector<Envelope> closes;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            if (s.node != node || s.state != ClientSession::kOpen ||
                (keep != 0 && s.remote_run == keep))
                continue;
            // Should the node come back (it was only stalled), it learns
            // that these sessions are over.
            Envelope close;
            close.type = Type::kClose;
            close.src_session = s.id;
            close.dst_session = s.remote;
            closes.push_back(close);
            s.End(EHOSTUNREACH, &fail);
        }
        cli_budget_.erase(node);
    }
    n_.node_loss += fail.size();
    for (int rcvid : fail) ipc::MsgError(rcvid, EHOSTUNREACH);
    for (const Envelope& close : closes) Publish(Subject("srv", node), close);
    std::lock_guard<std::mutex> lock(srv_mu_);
    for (auto& [id, s] : srv_)
        if (s.origin == node && (keep == 0 || s.origin_run != keep)) BeginClose(s);
}

// Hands the local name service the complete list of names at other nodes, not the changes, so
// names of a node that is gone vanish by not being in it.
void Gateway::PublishNames() {
    std::vector<ipc::relay_name> names;
    {
        std::lock_guard<std::mutex> lock(nodes_mu_);
        if (!names_changed_) return;
        // Cleared under the same lock as the copy is made: a change that comes during publishing
        // sets it again and goes out with the next tick.
        names_changed_ = false;
        for (const auto& [node, info] : nodes_) {
            for (const auto& n : info.names) {
                ipc::relay_name r{};
                // The fields have a fixed size; a longer text is cut and still ends in a null.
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

// Asks after the sends that have waited longer than the node timeout
// (and again each node timeout after that).
void Gateway::ProbeLongCalls(int64_t now) {
    std::vector<std::pair<std::string, Envelope>> probes;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            if (s.state != ClientSession::kOpen) continue;
            for (auto& [seq, call] : s.calls) {
                if (now - call.asked_ms < o_.node_timeout_ms) continue;
                // Restarts the wait. With a node timeout of 5000 ms, a call last asked about at 0
                // is probed at the first tick from 5000 on, and again 5000 ms after that tick.
                call.asked_ms = now;
                Envelope probe;
                probe.type = Type::kProbe;
                probe.src_session = s.id;
                probe.dst_session = s.remote;
                probe.seq = seq;
                probes.emplace_back(Subject("srv", s.node), probe);
            }
        }
    }
    for (const auto& [subject, probe] : probes) Publish(subject, probe);
}

// Asks after every send under way to `node` now (it lost NATS for a while).
void Gateway::ProbeCallsTo(const std::string& node) {
    std::vector<Envelope> probes;
    const int64_t now = NowMs();
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            if (s.state != ClientSession::kOpen || s.node != node) continue;
            for (auto& [seq, call] : s.calls) {
                // Counts as asking, so ProbeLongCalls does not probe the same send again until a
                // full node timeout has passed.
                call.asked_ms = now;
                Envelope probe;
                probe.type = Type::kProbe;
                probe.src_session = s.id;
                probe.dst_session = s.remote;
                probe.seq = seq;
                probes.push_back(probe);
            }
        }
    }
    for (const auto& probe : probes) Publish(Subject("srv", node), probe);
}

// The local server of a global name is gone: this node stops answering for
// it at once, before it tells anyone, so that their next open goes to
// another node.  ServeGlobals takes it up again once a server is there.
void Gateway::DropGlobal(const std::string& name) {
    // The same lock as in ServeGlobals, so the two cannot drop one subscription twice. It is held
    // through the flush, and a name that is not subscribed returns without one.
    std::lock_guard<std::mutex> lock(globals_mu_);
    auto it = global_subs_.find(name);
    if (it == global_subs_.end()) return;
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    global_subs_.erase(it);
    // The unsubscription reaches NATS before whatever this node sends next.
    natsConnection_Flush(nc_);
}

void Gateway::Housekeeping() {
    int64_t next_heartbeat = NowMs() + o_.heartbeat_ms;
    int64_t last_tick = NowMs();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kTickMs, o_.heartbeat_ms)));
        int64_t now = NowMs();
        // A gateway that was stopped (or starved) longer than the node
        // timeout has been given up by the others: what it held for them,
        // and they for it, is over.
        if (now - last_tick > o_.node_timeout_ms) {
            warnx("stalled for %lld ms: ending the sessions other nodes have given up",
                  static_cast<long long>(now - last_tick));
            std::vector<std::string> known;
            {
                std::lock_guard<std::mutex> lock(nodes_mu_);
                for (const auto& [node, info] : nodes_) known.push_back(node);
            }
            for (const auto& node : known) NodeGone(node, "this gateway stalled");
        }
        last_tick = now;
        ProbeLongCalls(now);
        ShedFloods();
        HandBackMemory(now);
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
                if (s.state != ClientSession::kOpening) continue;
                if (now < s.open_deadline) {
                    TryOpenElsewhere(s, now);
                    continue;
                }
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

}  // namespace msgkit::gateway::detail
