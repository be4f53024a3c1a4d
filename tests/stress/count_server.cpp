// stress-count-server: see count_protocol.h.
#include <string.h>

#include <set>
#include <vector>

#include "count_protocol.h"
#include "kit_test_server.h"

namespace {

class SCount : public msgkit::test::KitTestServer {
public:
    SCount() : KitTestServer(kCountName, sizeof(count_reply_t)) {}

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

protected:
    int Serve(msg_type_t type, int rcvid, void*, void* reply, int* reply_len,
              ipc::_msg_info* info) override {
        seen_.insert(info->scoid);
        if (type == MSG_COUNT_HOLD) {
            held_.push_back({rcvid, info->scoid});
            return STATUS_NO_REPLY;
        }
        if (type != MSG_COUNT_QUERY) return kPassOn;
        count_.seen = static_cast<int32_t>(seen_.size());
        count_.held = static_cast<int32_t>(held_.size());
        memcpy(reply, &count_, sizeof count_);
        *reply_len = sizeof count_;
        return STATUS_OK;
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
