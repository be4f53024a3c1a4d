#include "wire.h"

#include <string.h>

namespace ipc::wire {

ClientFrame DecodeClientFrame(const Header& h, size_t record, size_t received) {
    ClientFrame f;
    if (record < sizeof(Header) || received < sizeof(Header) || received > record)
        return f;
    f.payload = record - sizeof(Header);
    switch (h.kind) {
    case kHello:
        if ((f.payload == 1 || f.payload > 1 + kHelloTextMax) || static_cast<int32_t>(h.a) < 0) return f;
        f.coid = static_cast<int32_t>(h.a);
        f.tid = static_cast<int32_t>(h.b);
        f.type = ClientFrame::kHelloFrame;
        break;
    case kMsg:
        // The head must be exactly what the sender promises to inline.
        if (h.a > kMaxMessageSize || h.b > kMaxMessageSize) return f;
        if (f.payload != (h.a < kInlineMax ? h.a : kInlineMax)) return f;
        // Only a message larger than its head streams, never past its end.
        if (h.c != 0 && (h.a <= kInlineMax || h.c > h.a || h.c > kStreamMax)) return f;
        f.srclen = h.a;
        f.replycap = h.b;
        f.stream = h.c;
        f.type = ClientFrame::kMsgFrame;
        break;
    case kClose:
        // The close message alone, whole, with nothing to read or stream.
        if (f.payload != sizeof(_io_close) || h.a != 0 || h.b != 0 || h.c != 0) return f;
        f.srclen = sizeof(_io_close);
        f.unanswered = true;
        f.type = ClientFrame::kMsgFrame;
        break;
    case kPulse: {
        const int32_t code = static_cast<int32_t>(h.a);
        const int32_t prio = static_cast<int32_t>(h.c);
        if (f.payload != 0 || code < -128 || code > 127 || IsPlatformPulseCode(code) || prio < -1 ||
            prio > 255)
            return f;
        f.code = code;
        f.value = static_cast<int32_t>(h.b);
        f.priority = prio;
        f.type = ClientFrame::kPulseFrame;
        break;
    }
    case kUnblock:
        if (f.payload != 0) return f;
        f.type = ClientFrame::kUnblockFrame;
        break;
    case kRing:
        if (f.payload != 0) return f;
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
    default:
        break;
    }
    return f;
}

ServerFrame DecodeServerFrame(const Header& h, size_t record) {
    ServerFrame f;
    if (record < sizeof(Header)) return f;
    f.payload = record - sizeof(Header);
    switch (h.kind) {
    case kReply:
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
        if (f.payload != 0 || h.b == 0 || h.b > kChunkMax || h.a > kMaxMessageSize) return f;
        f.offset = h.a;
        f.length = h.b;
        f.type = ServerFrame::kWriteFrame;
        break;
    case kRing:
        if (f.payload != 0) return f;
        f.type = ServerFrame::kRingFrame;
        break;
    default:
        break;
    }
    return f;
}

bool DecodeEventFrame(const void* data, size_t record, ipc::sigevent* out) {
    if (record != sizeof(Header) + sizeof(ipc::sigevent)) return false;
    Header h;
    memcpy(&h, data, sizeof h);
    if (h.kind != kEvent) return false;
    memcpy(out, static_cast<const char*>(data) + sizeof h, sizeof *out);
    if (out->sigev_notify == SIGEV_SIGNAL) return out->sigev_signo > 0 && out->sigev_signo <= SIGRTMAX;
    return out->sigev_notify == SIGEV_PULSE && out->sigev_code >= -128 && out->sigev_code <= 127 &&
           !IsPlatformPulseCode(out->sigev_code);
}

}  // namespace ipc::wire
