#include <msgkit/sample/sample_proc.h>

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <msgkit/sample/sample_protocol.h>
#include <msgkit/server/server_proc.h>
#include <msgkit/server/server_ser.h>

ipc::timer_t timer = -1;
int coid_copy = -1;

namespace {

bool verbose = false;  // -f
int32_t step = 100;    // -p
int32_t stored = 0;

long commands = 0;
long self_pulses = 0;
long client_pulses = 0;
int ticks = 0;

struct Waiting {
    int rcvid;
    int32_t value;  // the client's
    int32_t reply;
};
std::vector<Waiting> waiting;

// Largest piece of a client's data held at once.  On a page of its own: the
// kernel copies a client's page-aligned data in and out several times
// faster when this buffer sits at the same place in its page.
constexpr size_t kChunk = 64 * 1024;
alignas(4096) char chunk[kChunk];

int32_t Add(int32_t a, int32_t b) {
    // Wraps instead of overflowing.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void Store(void* reply, int32_t value) { memcpy(reply, &value, sizeof value); }

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    if (!verbose) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);  // a reader sees each line before the client has its reply
}

// The reply data of MSG_VECTORS: the last `count` data bytes, reversed, so
// that reply byte i is data byte length-1-i.  Returns 0; EINVAL when the
// client's message is shorter than it claims; -1 when the client can no
// longer be reached.
int WriteReversed(int rcvid, int32_t length, int32_t count) {
    const size_t data = sizeof(sample_vectors_msg_t);
    const size_t reply = sizeof(sample_vectors_reply_t);
    for (int32_t done = 0; done < count;) {
        size_t n = std::min(kChunk, static_cast<size_t>(count - done));
        size_t from = data + static_cast<size_t>(length - done) - n;
        ssize_t got = ipc::MsgRead(rcvid, chunk, n, from);
        if (got == -1) return -1;
        if (static_cast<size_t>(got) != n) return EINVAL;
        std::reverse(chunk, chunk + n);
        if (ipc::MsgWrite(rcvid, chunk, n, reply + done) == -1) return -1;
        done += static_cast<int32_t>(n);
    }
    return 0;
}

}  // namespace

int InitSample(int f, int p) {
    verbose = f != 0;
    step = p;
    pp = true;
    return 0;
}

int CloseSample() {
    Print("commands %ld, self pulses %ld, pulses %ld, ticks %d\n", commands, self_pulses,
          client_pulses, ticks);
    waiting.clear();
    return 0;
}

int Cmd() {
    ++commands;
    Print("Cmd\n");
    // Failing to queue it (a full queue) only costs the count.
    ipc::MsgSendPulse(coid_copy, -1, PULSE_SELF, 0);
    return 0;
}

int In(int value) {
    stored = value;
    Print("In %d\n", value);
    return 0;
}

int Out(void* reply) {
    Store(reply, stored);
    Print("Out %d\n", stored);
    return 0;
}

int InOut(int value, void* reply) {
    int32_t result = Add(value, step);
    Store(reply, result);
    Print("InOut %d -> %d\n", value, result);
    return 0;
}

int Delayed(int value, int rcvid) {
    // A receive id is handed out again only after its sender is gone, so a
    // waiting entry with the same id is stale: answering it would answer
    // this client twice.
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [rcvid](const Waiting& w) { return w.rcvid == rcvid; }),
                  waiting.end());
    waiting.push_back({rcvid, value, Add(value, step)});
    Print("Delayed %d\n", value);
    return -1;
}

int Vectors(int length, int capacity, int rcvid) {
    int result = 0;
    if (length < 0 || capacity < 0) {
        result = EINVAL;
    } else if (length > 0) {
        // The last data byte proves that the client sent all it claims,
        // before anything is written back.
        char last;
        ssize_t got = ipc::MsgRead(rcvid, &last, 1, sizeof(sample_vectors_msg_t) + length - 1);
        result = got == -1 ? -1 : got == 0 ? EINVAL : 0;
    }
    if (result == 0) result = WriteReversed(rcvid, length, std::min(length, capacity));
    if (result == -1) return -1;  // the client is gone: nobody to answer
    if (result == EINVAL) {
        Print("Vectors %d %d -> EINVAL\n", length, capacity);
        ipc::MsgError(rcvid, EINVAL);
        return -1;
    }
    Print("Vectors %d %d -> %d\n", length, capacity, length);
    sample_vectors_reply_t reply{length};
    ipc::MsgReply(rcvid, 0, &reply, sizeof reply);  // ESRCH: gone meanwhile
    return -1;
}

int Self() {
    ++self_pulses;
    Print("Self %ld\n", self_pulses);
    return 0;
}

int Pulse(int value) {
    ++client_pulses;
    stored = value;
    Print("Pulse %d\n", value);
    return 0;
}

int Timer() {
    ++ticks;
    Print("Timer %d\n", ticks);
    std::vector<Waiting> due;
    due.swap(waiting);
    for (const Waiting& w : due) {
        Print("Delayed %d -> %d\n", w.value, w.reply);
        sample_value_reply_t reply{w.reply};
        // ESRCH: the client went away while it waited; nothing to do.
        ipc::MsgReply(w.rcvid, 0, &reply, sizeof reply);
    }
    DeliverEvent(ticks);  // 3: nobody registered
    return 0;
}
