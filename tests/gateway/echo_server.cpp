// gateway-echo-server NAME [LABEL]: attaches NAME and serves echo_protocol.h
// on the platform layer directly, one thread, until it is killed.
#include <err.h>
#include <errno.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <msgkit/ipc.h>

#include "echo_protocol.h"

namespace {

// A sender blocked in MSG_HOLD. The scoid ties it to its connection, so that Pulse can drop the
// entry when that connection goes.
struct Held {
    int rcvid;
    int scoid;
};

class EchoServer {
public:
    // Copies at most 31 bytes into the zeroed label_, so the last byte stays 0 and a longer label
    // is cut.
    explicit EchoServer(const char* label) { strncpy(label_, label, sizeof label_ - 1); }

    void Serve(int chid) {
        std::vector<char> buffer(4096);
        for (;;) {
            ipc::_msg_info info{};
            const int rcvid = ipc::MsgReceive(chid, buffer.data(), buffer.size(), &info);
            if (rcvid == -1) continue;  // a signal, or a peer that broke the protocol
            // A receive id of 0 marks a pulse, which has no sender to answer; it skips the message
            // count and live_.
            if (rcvid == 0) {
                Pulse(*reinterpret_cast<ipc::_pulse*>(buffer.data()));
                continue;
            }
            // What a short message leaves out reads as zeros.
            if (info.msglen < static_cast<int>(buffer.size()))
                memset(buffer.data() + info.msglen, 0,
                       buffer.size() - static_cast<size_t>(info.msglen));
            ++counts_.messages;
            // Done for every message type, the connect message included, because Pulse tells a
            // first disconnect from a repeated one by this set.
            live_.insert(info.scoid);
            Message(rcvid, buffer.data(), info);
        }
    }

private:
    void Message(int rcvid, const char* msg, const ipc::_msg_info& info) {
        msg_type_t type;
        memcpy(&type, msg, sizeof type);
        // Copied before the type is known: the buffer is larger than the record and its unused
        // tail is zeroed, so a bare header gives client 0 and seq 0.
        echo_request_t request;
        memcpy(&request, msg, sizeof request);
        switch (type) {
        case MSG_IO_CONNECT:
        case MSG_IO_CLOSE: ipc::MsgReply(rcvid, STATUS_OK, nullptr, 0); return;
        case MSG_ECHO: {
            ++counts_.echoes;
            // insert reports false when the pair is already there: (3, 1) received twice makes
            // echoes 2 and repeated 1.
            if (!seen_.insert({request.client, request.seq}).second) ++counts_.repeated;
            echo_reply_t reply{};
            reply.client = request.client;
            reply.seq = request.seq;
            reply.nd = info.nd;
            reply.node_rc = ipc::node_name(info.nd, reply.node, sizeof reply.node);
            reply.node_errno = reply.node_rc == -1 ? errno : 0;
            memcpy(reply.label, label_, sizeof reply.label);
            reply.priority = info.priority;
            sched_param param{};
            // The policy may come back with the reset-on-fork flag set, which would make both
            // comparisons below fail.
            const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
            sched_getparam(0, &param);
            reply.handler_priority =
                policy == SCHED_FIFO || policy == SCHED_RR ? param.sched_priority : 0;
            ipc::MsgReply(rcvid, STATUS_OK, &reply, sizeof reply);
            return;
        }
        case MSG_HOLD: held_.push_back({rcvid, info.scoid}); return;
        case MSG_QUERY:
            // Taken from the list at query time, as disconnects shrink it; messages already
            // includes this query.
            counts_.held = static_cast<int32_t>(held_.size());
            ipc::MsgReply(rcvid, STATUS_OK, &counts_, sizeof counts_);
            return;
        case MSG_BULK: Bulk(rcvid, msg, info); return;
        case MSG_FAIL: ipc::MsgError(rcvid, request.seq); return;
        default:
            warnx("unsupported command type=%d", type);
            ipc::MsgReply(rcvid, STATUS_NOT_SUPPORTED, nullptr, 0);
        }
    }

    void Bulk(int rcvid, const char* msg, const ipc::_msg_info& info) {
        echo_bulk_t request;
        memcpy(&request, msg, sizeof request);
        const size_t length = static_cast<size_t>(info.srcmsglen);
        // The buffer only grows, so bytes of an earlier, longer message may follow this one; the
        // checksum therefore goes by length, not by size().
        if (whole_.size() < length) whole_.resize(length);
        // The whole message in pieces of 1 MiB, as a server of large data reads it.
        constexpr size_t kPiece = 1 << 20;
        // Advances by what each read returned, which may be less than asked. With full reads, 2.5
        // MiB takes three: 1, 1 and 0.5 MiB.
        for (size_t at = 0; at < length;) {
            const ssize_t n =
                ipc::MsgRead(rcvid, whole_.data() + at, std::min(kPiece, length - at), at);
            if (n <= 0) {
                // A read of 0 bytes before the end would repeat forever and sets no errno, hence a
                // code of its own.
                ipc::MsgError(rcvid, n == 0 ? EBADMSG : errno);
                return;
            }
            at += static_cast<size_t>(n);
        }
        echo_bulk_reply_t reply{static_cast<uint32_t>(length), Fnv1a(whole_.data(), length)};
        if (request.reply_bytes > 0) {
            // A byte of the pattern depends only on its index, so a shorter request reuses the
            // front of a longer one's.
            if (pattern_.size() < request.reply_bytes) {
                pattern_.resize(request.reply_bytes);
                for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = BulkPattern(i);
            }
            // Written after the first 8 bytes, which the final reply fills, and before that reply,
            // which ends the exchange.
            if (ipc::MsgWrite(rcvid, pattern_.data(), request.reply_bytes, sizeof reply) == -1) {
                ipc::MsgError(rcvid, errno);
                return;
            }
        }
        ipc::MsgReply(rcvid, STATUS_OK, &reply, sizeof reply);
    }

    void Pulse(const ipc::_pulse& pulse) {
        if (pulse.code != ipc::_PULSE_CODE_DISCONNECT) {
            // PULSE_COMPLETE is 0, so it is merely counted here and the server runs on; other
            // negative codes leave no trace.
            if (pulse.code >= 0) {
                ++counts_.pulses;
                counts_.last_pulse_value = pulse.value.sival_int;
            }
            return;
        }
        // Every connection sends its connect message first, so a disconnect
        // of a scoid that is not live is a second one.
        if (live_.erase(pulse.scoid) == 1)
            ++counts_.disconnects;
        else
            ++counts_.duplicate_disconnects;
        held_.erase(std::remove_if(held_.begin(), held_.end(),
                                   [&](const Held& h) { return h.scoid == pulse.scoid; }),
                    held_.end());
        // Releases the scoid once live_ and held_ have forgotten it, so a later connection given
        // the same number starts with no leftovers.
        ipc::ConnectDetach(pulse.scoid);
    }

    char label_[32] = {};
    echo_counts_t counts_{};
    std::set<std::pair<int32_t, int32_t>> seen_;
    std::set<int> live_;  // scoids that sent a message and did not go
    std::vector<Held> held_;
    std::vector<char> whole_;
    std::vector<char> pattern_;
};

}  // namespace

// Exits with 2 on a bad command line and 1 when the name cannot be attached; otherwise Serve never
// returns. Without LABEL, the name serves as the label.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) errx(2, "usage: gateway-echo-server NAME [LABEL]");
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, argv[1], 0);
    if (attach == nullptr) err(1, "%s", argv[1]);
    EchoServer server(argc == 3 ? argv[2] : argv[1]);
    server.Serve(attach->chid);
}
