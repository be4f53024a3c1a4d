// stress-count-server: see count_protocol.h.
#include <string.h>

#include <set>
#include <vector>

#include <msgkit/server/SServer.h>
#include <msgkit/server/ServerMain.h>

#include "count_protocol.h"

namespace {

// Keeps sets of the scoids that sent and of those that disconnected; a query reports totals since
// the start, except held, which is the current number of waiting senders.
class SCount : public SServer {
public:
    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override {
        SServer::Initialization(argc, argv, path, flags, r_size, p_size);
        *path = kCountName;
        *p_size = sizeof(count_reply_t);
    }

    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                   ipc::_msg_info* info) override {
        // Comes before the type is looked at, so holds, queries and generic messages all count;
        // the set keeps a repeated sender at one.
        seen_.insert(info->scoid);
        msg_header_t header;
        memcpy(&header, msg, sizeof header);
        if (header.type == MSG_COUNT_HOLD) {
            held_.push_back({rcvid, info->scoid});
            return STATUS_NO_REPLY;
        }
        if (header.type != MSG_COUNT_QUERY)
            return SServer::ProcessMsg(rcvid, msg, reply, reply_len, info);
        // Only seen and held are worked out here; ProcessPulse keeps the other fields up to date.
        count_.seen = static_cast<int32_t>(seen_.size());
        count_.held = static_cast<int32_t>(held_.size());
        memcpy(reply, &count_, sizeof count_);
        *reply_len = sizeof count_;
        return STATUS_OK;
    }

    void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) override {
        if (pulse->code != ipc::_PULSE_CODE_DISCONNECT) return SServer::ProcessPulse(pulse, info);
        const int scoid = pulse->scoid;
        // insert reports false for a scoid already present: pulses for 5, 5 and 7 give pulses 2,
        // duplicates 1.
        if (!gone_.insert(scoid).second) {
            ++count_.duplicates;
        } else {
            ++count_.pulses;
            if (seen_.count(scoid) == 0) ++count_.unseen;
        }
        for (auto it = held_.begin(); it != held_.end();)
            it = it->scoid == scoid ? held_.erase(it) : it + 1;
        // Must come before the ConnectDetach below, which would otherwise do the detaching itself
        // and count a properly released scoid as unreleased.
        SServer::ProcessPulse(pulse, info);
        // The generic layer detached it: a second detach finds nothing.
        if (ipc::ConnectDetach(scoid) != -1) ++count_.unreleased;
    }

private:
    struct Held {
        int rcvid;
        int scoid;
    };
    std::set<int> seen_;
    std::set<int> gone_;
    std::vector<Held> held_;
    count_reply_t count_{};
};

}  // namespace

int main(int argc, char** argv) { return ServerMain<SCount>(argc, argv); }
