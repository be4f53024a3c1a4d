#include <msgkit/sample/sample_ser.h>

#include <err.h>
#include <string.h>
#include <time.h>

#include <msgkit/sample/sample_proc.h>
#include <msgkit/sample/sample_protocol.h>
#include <msgkit/server/server_ser.h>

namespace {

constexpr int kReceiveSize = 20;  // the longest request the server reads
constexpr int kReplySize = 4;     // the value reply of MSG_OUT and MSG_IN_OUT

static_assert(sizeof(sample_vectors_msg_t) <= kReceiveSize, "every request fits the buffer");

}  // namespace

void sa_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size) {
    parms_t parms;
    OptProc(argc, argv, &parms);
    InitSample(parms.f ? 1 : 0, parms.p);
    *path = SAMPLE_NAME;
    *flags = 0;
    *r_size = kReceiveSize;
    *p_size = kReplySize;
}

void sa_ChannelDepended(int coid) {
    ipc::sigevent event;
    ipc::SIGEV_PULSE_INIT(&event, coid, -1, PULSE_TIMER, 0);
    if (ipc::timer_create(CLOCK_REALTIME, &event, &timer) == -1) err(1, "Can not create timer");
    // The first tick comes at once, then one every second.
    struct itimerspec setting = {};
    // A zero it_value would leave the timer disarmed, so one nanosecond stands for "at once".
    setting.it_value.tv_nsec = 1;
    setting.it_interval.tv_sec = 1;
    ipc::timer_settime(timer, 0, &setting, nullptr);
    // Cmd sends PULSE_SELF on this connection, so it must be set before the first request is
    // handled.
    coid_copy = coid;
    se_ChannelDepended(coid);
}

void sa_Completing() {
    ipc::timer_delete(timer);  // fails harmlessly when never created
    // InitSample sets pp; clearing it here keeps a repeated call from closing the module twice.
    if (pp) {
        CloseSample();
        pp = false;
    }
    se_Completing();
}

int sa_ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
    *reply_len = 0;
    // The buffer holds at least the longest layout (see kReceiveSize); the
    // engine has cleared what a shorter request left out.
    sample_value_msg_t request;
    sample_vectors_msg_t vectors;
    memcpy(&request, msg, sizeof request);
    memcpy(&vectors, msg, sizeof vectors);
    const int32_t value = request.value;
    switch (request.type) {
    case MSG_CMD: return Cmd();
    case MSG_IN: return In(value);
    case MSG_OUT: *reply_len = kReplySize; return Out(reply);
    case MSG_IN_OUT: *reply_len = kReplySize; return InOut(value, reply);
    case MSG_DELAYED: return Delayed(value, rcvid);
    case MSG_VECTORS: return Vectors(vectors.length, vectors.capacity, rcvid);
    default: return se_ProcessMsg(rcvid, msg, reply, reply_len, info);
    }
}

void sa_ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) {
    switch (pulse->code) {
    case PULSE_SELF: Self(); break;
    case PULSE_PULSE: Pulse(pulse->value.sival_int); break;
    case PULSE_TIMER: Timer(); break;
    default: se_ProcessPulse(pulse, info); break;
    }
}
