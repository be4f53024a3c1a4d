// Every frame a peer can send goes through these decoders first.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ipc::wire;
    Header h{};
    memcpy(&h, data, size < sizeof h ? size : sizeof h);
    // The record length comes from the kernel and may exceed what was copied.
    const size_t record = size < sizeof h ? size : sizeof h + (size - sizeof h) * 977;
    for (size_t received : {size, size < sizeof h ? size : sizeof h}) {
        const ClientFrame c = DecodeClientFrame(h, record, received);
        if (c.type == ClientFrame::kMsgFrame && c.payload > kInlineMax) __builtin_trap();
        if (c.type == ClientFrame::kDataFrame && (c.payload == 0 || c.payload > kChunkMax))
            __builtin_trap();
        if (c.type == ClientFrame::kPulseFrame && (c.code < -128 || c.code > 127)) __builtin_trap();
    }
    const ServerFrame s = DecodeServerFrame(h, record);
    if (s.type == ServerFrame::kReplyFrame && s.payload > kChunkMax) __builtin_trap();
    // A write only announces its bytes, which follow in a frame of their own.
    if (s.type == ServerFrame::kWriteFrame &&
        (s.payload != 0 || s.length == 0 || s.length > kChunkMax))
        __builtin_trap();
    ipc::sigevent ev;
    if (DecodeEventFrame(data, size, &ev)) {
        if (ev.sigev_notify == ipc::SIGEV_PULSE) {
            if (ev.sigev_code < -128 || ev.sigev_code > 127 || IsPlatformPulseCode(ev.sigev_code))
                __builtin_trap();
        } else if (ev.sigev_notify != ipc::SIGEV_SIGNAL || ev.sigev_signo <= 0 ||
                   ev.sigev_signo > SIGRTMAX) {
            __builtin_trap();
        }
    }
    return 0;
}
