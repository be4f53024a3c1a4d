// The sample server's request decoding (sa_ProcessMsg, sa_ProcessPulse):
// whatever a client sends, exactly the right handler runs with the fields at
// their offsets (missing bytes read as zero: the engine clears them), the
// reply length fits the 4-byte reply buffer, and the handler's status
// comes back unchanged.  The processing module is replaced by recorders.
//
// Input: byte 0 chooses a message (even) or a pulse (odd); a message's
// bytes follow (the receive buffer keeps the first 20), a pulse's code,
// value and scoid follow.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <msgkit/sample/sample_proc.h>
#include <msgkit/sample/sample_protocol.h>
#include <msgkit/sample/sample_ser.h>
#include <msgkit/server/server_ser.h>

ipc::timer_t timer = -1;
int coid_copy = -1;

namespace {

constexpr size_t kReceiveSize = 20;  // what sa_Initialization asks for
constexpr size_t kReplySize = 4;
constexpr int kRcvid = 0x10001;

// The last handler call.
struct Call {
    const char* handler = nullptr;
    int calls = 0;
    int32_t a = 0, b = 0;
    int rcvid = 0;
    void* reply = nullptr;
} call;
int status = 0;  // what the handlers return

int Record(const char* handler, int32_t a = 0, int32_t b = 0, int rcvid = 0,
           void* reply = nullptr) {
    call = Call{handler, call.calls + 1, a, b, rcvid, reply};
    return status;
}

int32_t Field(const uint8_t* bytes, size_t size, size_t offset) {
    uint8_t field[4] = {};
    for (size_t i = 0; i < 4; ++i)
        if (offset + i < size) field[i] = bytes[offset + i];
    int32_t value;
    memcpy(&value, field, sizeof value);
    return value;
}

void Check(bool ok) {
    if (!ok) abort();
}

void FuzzMessage(const uint8_t* data, size_t size) {
    // The buffers as the engine hands them over: the message, then zeros
    // where a short one ends.
    std::unique_ptr<char[]> msg(new char[kReceiveSize]);
    std::unique_ptr<char[]> reply(new char[kReplySize]);
    memset(msg.get(), 0, kReceiveSize);
    const size_t kept = size < kReceiveSize ? size : kReceiveSize;
    memcpy(msg.get(), data, kept);
    ipc::_msg_info info{};
    info.flags = ipc::MSG_INFO_ADMIN;  // as every sender of a server of one user
    info.msglen = static_cast<int32_t>(kept);
    info.srcmsglen = static_cast<int32_t>(size);

    const uint16_t type = static_cast<uint16_t>(Field(data, kept, 0) & 0xffff);
    const int32_t value = Field(data, kept, 4);
    const int32_t capacity = Field(data, kept, 8);
    int reply_len = -7;
    is_srr_running = true;
    call = Call{};
    const int result = sa_ProcessMsg(kRcvid, msg.get(), reply.get(), &reply_len, &info);

    Check(reply_len >= 0 && reply_len <= static_cast<int>(kReplySize));
    const char* expected = nullptr;
    switch (type) {
    case MSG_CMD: expected = "Cmd"; break;
    case MSG_IN:
        expected = "In";
        Check(call.a == value);
        break;
    case MSG_OUT:
        expected = "Out";
        Check(call.reply == reply.get() && reply_len == 4);
        break;
    case MSG_IN_OUT:
        expected = "InOut";
        Check(call.a == value && call.reply == reply.get() && reply_len == 4);
        break;
    case MSG_DELAYED:
        expected = "Delayed";
        Check(call.a == value && call.rcvid == kRcvid);
        break;
    case MSG_VECTORS:
        expected = "Vectors";
        Check(call.a == value && call.b == capacity && call.rcvid == kRcvid);
        break;
    default:
        // The generic layer: no sample handler, no reply data.
        Check(call.calls == 0 && reply_len == 0);
        Check(is_srr_running == (type != MSG_COMPLETE));
        if (type == MSG_IO_CONNECT || type == MSG_IO_CLOSE || type == MSG_COMPLETE ||
            type == MSG_EVENT_FOR_DELIVERING)
            Check(result == STATUS_OK);
        else
            Check(result == STATUS_NOT_SUPPORTED);
        return;
    }
    Check(call.calls == 1 && strcmp(call.handler, expected) == 0 && result == status);
    if (type != MSG_OUT && type != MSG_IN_OUT) Check(reply_len == 0);
}

void FuzzPulse(const uint8_t* data, size_t size) {
    ipc::_pulse pulse{};
    pulse.code = static_cast<int8_t>(size > 0 ? data[0] : 0);
    pulse.value.sival_int = Field(data, size, 1);
    // A scoid of no connection, so that a disconnect detaches nothing.
    pulse.scoid = 1000000 + (Field(data, size, 5) & 0xffff);
    ipc::_msg_info info{};
    info.flags = ipc::MSG_INFO_ADMIN;
    is_srr_running = true;
    call = Call{};
    sa_ProcessPulse(&pulse, &info);
    switch (pulse.code) {
    case PULSE_SELF: Check(call.calls == 1 && strcmp(call.handler, "Self") == 0); break;
    case PULSE_PULSE:
        Check(call.calls == 1 && strcmp(call.handler, "Pulse") == 0 &&
              call.a == pulse.value.sival_int);
        break;
    case PULSE_TIMER: Check(call.calls == 1 && strcmp(call.handler, "Timer") == 0); break;
    default: Check(call.calls == 0 && is_srr_running == (pulse.code != PULSE_COMPLETE)); break;
    }
}

}  // namespace

// The processing module, recorded.
int InitSample(int f, int p) { return Record("InitSample", f, p); }
int CloseSample() { return Record("CloseSample"); }
int Cmd() { return Record("Cmd"); }
int In(int value) { return Record("In", value); }
int Out(void* reply) { return Record("Out", 0, 0, 0, reply); }
int InOut(int value, void* reply) { return Record("InOut", value, 0, 0, reply); }
int Delayed(int value, int rcvid) { return Record("Delayed", value, 0, rcvid); }
int Vectors(int length, int capacity, int rcvid) {
    return Record("Vectors", length, capacity, rcvid);
}
int Self() { return Record("Self"); }
int Pulse(int value) { return Record("Pulse", value); }
int Timer() { return Record("Timer"); }

// libFuzzer reads its flags after this hook: -close_fd_mask=2 keeps the
// generic layer's warning per unsupported type out of the log (libFuzzer
// and the sanitizers still report on a copy of stderr).  A later
// -close_fd_mask on the command line wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char quiet[] = "-close_fd_mask=2";
    char** args = static_cast<char**>(calloc(static_cast<size_t>(*argc) + 2, sizeof(char*)));
    args[0] = (*argv)[0];
    args[1] = quiet;
    for (int i = 1; i < *argc; ++i) args[i + 1] = (*argv)[i];
    *argv = args;
    ++*argc;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    status = data[0] >> 1;  // some handler status, -1 included below
    if (data[0] == 0xfe) status = -1;
    if ((data[0] & 1) == 0)
        FuzzMessage(data + 1, size - 1);
    else
        FuzzPulse(data + 1, size - 1);
    return 0;
}
