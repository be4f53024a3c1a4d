// fairness-server: see fairness_protocol.h.  Attaches the name given as its
// argument (kFairnessName without one).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include <msgkit/ipc.h>

#include "fairness_protocol.h"

namespace {

constexpr int kTickCode = 1;

uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, argc > 1 ? argv[1] : kFairnessName, 0);
    if (attach == nullptr) {
        perror("name_attach");
        return 1;
    }
    const int self = ipc::ConnectAttach(0, 0, attach->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ipc::sigevent tick;
    // The pulse goes to this process's own channel, so ticks and client messages share the one
    // MsgReceive below.
    ipc::SIGEV_PULSE_INIT(&tick, self, -1, kTickCode, 0);
    ipc::timer_t timer;
    struct itimerspec every = {};
    // The value arms the first expiry and the interval repeats it: 50 * 1000000 = 50000000 ns,
    // below the one second that tv_nsec must stay under.
    every.it_value.tv_nsec = every.it_interval.tv_nsec = kTickMs * 1000000L;
    if (self == -1 || ipc::timer_create(CLOCK_MONOTONIC, &tick, &timer) == -1 ||
        ipc::timer_settime(timer, 0, &every, nullptr) == -1) {
        perror("timer");
        return 1;
    }
    std::vector<uint64_t> ticks;
    ticks.reserve(1 << 16);
    union {
        uint16_t type;
        ipc::_pulse pulse;
        ticks_query_t query;
        char bytes[64];
    } buf;
    std::vector<char> big;
    for (;;) {
        ipc::_msg_info info;
        const int rcvid = ipc::MsgReceive(attach->chid, &buf, sizeof buf, &info);
        if (rcvid == -1) continue;
        if (rcvid == 0) {
            // Stamped when the receive loop gets the pulse, not when the timer fires, so time
            // spent waiting behind client messages shows as lateness.
            if (buf.pulse.code == kTickCode) ticks.push_back(NowNs());
            if (buf.pulse.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(buf.pulse.scoid);
            continue;
        }
        // The length is tested as well as the type because a busy client's 2 bytes do not fill the
        // query's fields; a query needs all 24 bytes.
        if (info.msglen >= static_cast<int>(sizeof(ticks_query_t)) && buf.type == kTicksQuery) {
            const long n = std::count_if(ticks.begin(), ticks.end(), [&](uint64_t at) {
                return at >= buf.query.from_ns && at <= buf.query.to_ns;
            });
            ipc::MsgReply(rcvid, static_cast<int>(n), nullptr, 0);
            continue;
        }
        // A 32768-byte message does not fit buf, so it is read again whole from offset 0, before
        // the reply unblocks its sender.
        if (info.srcmsglen > info.msglen) {
            big.resize(static_cast<size_t>(info.srcmsglen));
            ipc::MsgRead(rcvid, big.data(), big.size(), 0);
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
}
