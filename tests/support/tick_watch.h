// Receives a server's tick events (pulses it delivers with MsgDeliverEvent)
// on a channel of the test process.  Every receive ends, at the latest,
// with a pulse of the test's own guard timer.
#pragma once

#include <time.h>

#include <vector>

#include <msgkit/ipc.h>
#include <msgkit/server/IServer.h>

#include "process.h"

namespace msgkit::test {

class TickWatch {
public:
    static constexpr int kTickCode = 1;
    static constexpr int kGuardCode = 2;

    TickWatch() {
        chid_ = ipc::ChannelCreate(0);
        coid_ = ipc::ConnectAttach(0, 0, chid_, ipc::_NTO_SIDE_CHANNEL, 0);
        ipc::sigevent guard;
        ipc::SIGEV_PULSE_INIT(&guard, coid_, -1, kGuardCode, 0);
        ok_ =
            chid_ != -1 && coid_ != -1 && ipc::timer_create(CLOCK_MONOTONIC, &guard, &timer_) == 0;
    }
    ~TickWatch() {
        ipc::timer_delete(timer_);
        ipc::ConnectDetach(coid_);
        ipc::ChannelDestroy(chid_);
    }
    bool ok() const { return ok_; }

    // Registers this watch for the server's events.
    int Register(IServer& client) {
        ipc::sigevent tick;
        ipc::SIGEV_PULSE_INIT(&tick, coid_, -1, kTickCode, 0);
        return client.EventForDelivering(tick);
    }

    // The value of the next tick, or -1 when none comes within `timeout`.
    int Next(Millis timeout = kTimeout) {
        Arm(timeout);
        for (;;) {
            ipc::_pulse pulse{};
            if (ipc::MsgReceive(chid_, &pulse, sizeof pulse, nullptr) != 0) return -1;
            if (pulse.code == kGuardCode) return -1;
            if (pulse.code == kTickCode) return pulse.value.sival_int;
        }
    }

    // The ticks that arrive during `window`, as measured by the guard timer.
    std::vector<int> During(Millis window) {
        std::vector<int> ticks;
        Arm(window);
        for (;;) {
            ipc::_pulse pulse{};
            if (ipc::MsgReceive(chid_, &pulse, sizeof pulse, nullptr) != 0) break;
            if (pulse.code == kGuardCode) break;
            if (pulse.code == kTickCode) ticks.push_back(pulse.value.sival_int);
        }
        return ticks;
    }

private:
    void Arm(Millis timeout) {
        struct itimerspec setting = {};
        setting.it_value.tv_sec = timeout.count() / 1000;
        setting.it_value.tv_nsec = (timeout.count() % 1000) * 1000000;
        ipc::timer_settime(timer_, 0, &setting, nullptr);
    }

    int chid_ = -1;
    int coid_ = -1;
    ipc::timer_t timer_ = -1;
    bool ok_ = false;
};

}  // namespace msgkit::test
