// Runs the gateway: its signals, its start, its receive loop and its stop.
#include <msgkit/gateway/gateway.h>

#include "gateway_impl.h"

#include <malloc.h>

namespace msgkit::gateway {
namespace detail {

void Gateway::Report() {
    fprintf(stderr,
            "msgkit-gateway: node %s: received %llu, sent %llu, dropped malformed %llu, refused "
            "over cap %llu, "
            "failed on node loss %llu, failed on NATS loss %llu, opens %llu, failed opens %llu, "
            "publish failures %llu, stale %llu, nodes gone %llu, dropped as forged %llu\n",
            me_.c_str(), static_cast<unsigned long long>(n_.received.load()),
            static_cast<unsigned long long>(n_.sent.load()),
            static_cast<unsigned long long>(n_.malformed.load()),
            static_cast<unsigned long long>(n_.refused.load()),
            static_cast<unsigned long long>(n_.node_loss.load()),
            static_cast<unsigned long long>(n_.link_loss.load()),
            static_cast<unsigned long long>(n_.opens.load()),
            static_cast<unsigned long long>(n_.open_failures.load()),
            static_cast<unsigned long long>(n_.publish_failures.load()),
            static_cast<unsigned long long>(n_.stale.load()),
            static_cast<unsigned long long>(n_.nodes_gone.load()),
            static_cast<unsigned long long>(n_.forged.load()));
    fflush(stderr);
}

// Meant to run after Loop has returned. The closes for remote servers are published before the
// goodbye, and the flush comes late so that it also covers what the workers send while closing.
void Gateway::Shutdown() {
    if (attach_) ipc::name_detach(attach_, 0);
    attach_ = nullptr;
    // Collected under cli_mu_ and published after its release, so that the lock is not held across
    // NATS calls.
    std::vector<std::pair<std::string, Envelope>> closes;
    {
        std::lock_guard<std::mutex> lock(cli_mu_);
        for (auto& [id, s] : cli_) {
            // Only an open session has a live remote id to put in dst_session: one still opening
            // has no answer yet.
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
            // Released before each sleep so that others can take srv_mu_ meanwhile. 100 rounds of
            // 10 ms bound the wait to about a second, then the stop goes on with sessions left.
            std::lock_guard<std::mutex> lock(srv_mu_);
            if (srv_.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // libnats buffers what is published; without this wait, of at most a second, the last messages
    // could be lost at exit.
    if (nc_) natsConnection_FlushTimeout(nc_, 1000);
    Report();
}

}  // namespace detail

using namespace detail;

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

    // Large messages and their pieces get mappings of their own, which go
    // back to the system when they are done: left to itself, the allocator
    // serves them from its arenas after the first one and keeps them there.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    static Gateway gateway(options);
    if (gateway.Start() != 0) return 1;
    gateway.Loop();
    gateway.Shutdown();
    return 0;
}

}  // namespace msgkit::gateway
