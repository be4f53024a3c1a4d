/*
 * Turns a frame's header and record length into a typed frame, with one decoder for each direction
 * and one for the event socket. The two struct decoders start from type kBad and set the real type
 * only after a case's checks, so an early return yields a bad frame whose other fields may already
 * be partly filled; look at the type first. QueuedPriority reads the same priority bits but clamps
 * them where the decoder refuses.
 */
#include "wire.h"

#include <string.h>

#include <algorithm>

namespace ipc::wire {

int QueuedPriority(const Header& h) {
    if (h.kind == kMsg)
        return static_cast<int>(std::min<uint32_t>(h.c >> kMsgPriorityShift, kPriorityMax));
    if (h.kind != kPulse) return -1;
    // The cast restores the sign: c = 0x000affff gives -1, so the sender's 10 in the upper half
    // decides, while 0x000a0005 gives 5.
    const int prio = static_cast<int16_t>(h.c & 0xffffu);
    if (prio >= 0) return std::min(prio, 255);
    const uint32_t sender = h.c >> kPulseSenderShift;
    // The all-ones word is tested before the clamp, which would turn it into 99 instead of 0.
    return sender == 0xffffu ? 0 : static_cast<int>(std::min<uint32_t>(sender, kPriorityMax));
}

ClientFrame DecodeClientFrame(const Header& h, size_t record, size_t received) {
    ClientFrame f;
    // Must precede the subtraction, which is unsigned and would wrap to a huge payload for a
    // record shorter than a header.
    if (record < sizeof(Header) || received < sizeof(Header) || received > record) return f;
    // Counted from the whole record, so it can exceed the bytes actually copied.
    f.payload = record - sizeof(Header);
    switch (h.kind) {
    case kHello:
        // Passes an empty payload, or a role byte with 1 to 107 bytes of text; a role byte alone
        // is refused.
        if ((f.payload == 1 || f.payload > 1 + kHelloTextMax) || static_cast<int32_t>(h.a) < 0)
            return f;
        f.coid = static_cast<int32_t>(h.a);
        f.tid = static_cast<int32_t>(h.b);
        if (h.c > kPriorityMax) return f;
        f.sender_priority = static_cast<int>(h.c);
        f.type = ClientFrame::kHelloFrame;
        break;
    case kMsg: {
        // The low 24 bits: c = 0x0a008000 means 32768 streamed bytes at priority 10.
        const uint32_t stream = h.c & ((1u << kMsgPriorityShift) - 1);
        const uint32_t prio = h.c >> kMsgPriorityShift;
        // The head must be exactly what the sender promises to inline.
        if (h.a > kMaxMessageSize || h.b > kMaxMessageSize || prio > kPriorityMax) return f;
        // A 20000-byte message must bring 16384 bytes here, a 100-byte one all 100.
        if (f.payload != (h.a < kInlineMax ? h.a : kInlineMax)) return f;
        // Only a message larger than its head streams, never past its end.
        if (stream != 0 && (h.a <= kInlineMax || stream > h.a || stream > kStreamMax)) return f;
        f.srclen = h.a;
        f.replycap = h.b;
        f.stream = stream;
        f.sender_priority = static_cast<int>(prio);
        f.type = ClientFrame::kMsgFrame;
        break;
    }
    case kClose:
        // The close message alone, whole, with nothing to read or stream.
        if (f.payload != sizeof(_io_close) || h.a != 0 || h.b != 0 || h.c != 0) return f;
        f.srclen = sizeof(_io_close);
        // A close travels on as a message frame with no reply room; this flag tells it from one
        // whose sender waits.
        f.unanswered = true;
        f.type = ClientFrame::kMsgFrame;
        break;
    case kPulse: {
        const int32_t code = static_cast<int32_t>(h.a);
        const int32_t prio = static_cast<int16_t>(h.c & 0xffffu);
        // A word of all ones is the priority -1 of a peer that says nothing
        // of itself.
        uint32_t sender = h.c >> kPulseSenderShift;
        if (sender == 0xffffu) sender = 0;
        if (f.payload != 0 || code < -128 || code > 127 || IsPlatformPulseCode(code) || prio < -1 ||
            prio > 255 || sender > kPriorityMax)
            return f;
        f.code = code;
        f.value = static_cast<int32_t>(h.b);
        f.sender_priority = static_cast<int>(sender);
        // Resolves -1 here, so a good pulse frame holds 0 to 255: c = 0x0014ffff gives 20 for both
        // priorities.
        f.priority = prio == -1 ? f.sender_priority : prio;
        f.type = ClientFrame::kPulseFrame;
        break;
    }
    case kUnblock:
        if (f.payload != 0) return f;
        f.type = ClientFrame::kUnblockFrame;
        break;
    case kRing:
        if (f.payload != 0 || h.c > kPriorityMax) return f;
        f.sender_priority = static_cast<int>(h.c);
        f.type = ClientFrame::kRingFrame;
        break;
    case kRegion:
        if (f.payload != 0 || h.a != 0 || h.b != 0 || h.c != 0) return f;
        f.type = ClientFrame::kRegionFrame;
        break;
    case kData:
    case kStream:
        if (f.payload == 0 || f.payload > kChunkMax || h.a > kMaxMessageSize) return f;
        f.offset = h.a;
        f.type = h.kind == kData ? ClientFrame::kDataFrame : ClientFrame::kStreamFrame;
        break;
    default: break;
    }
    return f;
}

ServerFrame DecodeServerFrame(const Header& h, size_t record) {
    ServerFrame f;
    if (record < sizeof(Header)) return f;
    f.payload = record - sizeof(Header);
    switch (h.kind) {
    case kReply:
        // Only the payload is bounded; status, length and full pass through as given.
        if (f.payload > kChunkMax) return f;
        f.status = static_cast<int32_t>(h.a);
        f.length = h.b;  // how far the server wrote the reply buffer directly
        f.full = h.c;    // the reply's length as the server gave it
        f.type = ServerFrame::kReplyFrame;
        break;
    case kError:
        if (f.payload != 0 || static_cast<int32_t>(h.a) < 0) return f;
        f.err = static_cast<int32_t>(h.a);
        f.type = ServerFrame::kErrorFrame;
        break;
    case kRead:
        if (f.payload != 0 || h.a > kMaxMessageSize || h.b > kMaxMessageSize) return f;
        f.offset = h.a;
        f.length = h.b;
        f.type = ServerFrame::kReadFrame;
        break;
    case kWrite:
        // Unlike a read, a write of zero bytes is refused, and one write covers at most a single
        // chunk.
        if (f.payload != 0 || h.b == 0 || h.b > kChunkMax || h.a > kMaxMessageSize) return f;
        f.offset = h.a;
        f.length = h.b;
        f.type = ServerFrame::kWriteFrame;
        break;
    case kRing:
        if (f.payload != 0) return f;
        f.type = ServerFrame::kRingFrame;
        break;
    // kWriteData and kEvent also end here as kBad.
    default: break;
    }
    return f;
}

bool DecodeEventFrame(const void* data, size_t record, ipc::sigevent* out) {
    if (record != sizeof(Header) + sizeof(ipc::sigevent)) return false;
    Header h;
    memcpy(&h, data, sizeof h);
    if (h.kind != kEvent) return false;
    // Copied before it is judged, so after a false return *out may hold the refused event.
    memcpy(out, static_cast<const char*>(data) + sizeof h, sizeof *out);
    if (out->sigev_notify == SIGEV_SIGNAL)
        return out->sigev_signo > 0 && out->sigev_signo <= SIGRTMAX;
    // Any notification type other than signal or pulse fails here.
    return out->sigev_notify == SIGEV_PULSE && out->sigev_code >= -128 && out->sigev_code <= 127 &&
           !IsPlatformPulseCode(out->sigev_code);
}

}  // namespace ipc::wire
