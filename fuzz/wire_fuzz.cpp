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
        if (c.type == ClientFrame::kDataFrame && (c.payload == 0 || c.payload > kChunkMax)) __builtin_trap();
        if (c.type == ClientFrame::kPulseFrame && (c.code < -128 || c.code > 127)) __builtin_trap();
    }
    const ServerFrame s = DecodeServerFrame(h, record);
    if ((s.type == ServerFrame::kReplyFrame || s.type == ServerFrame::kWriteFrame) && s.payload > kChunkMax)
        __builtin_trap();
    ipc::sigevent ev;
    if (DecodeEventFrame(data, size, &ev) && ev.sigev_notify != ipc::SIGEV_PULSE) __builtin_trap();
    return 0;
}
