// What gateways send each other over NATS comes from any client of the
// NATS account: every envelope and every node's name list goes
// through these decoders first.
#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include <msgkit/gateway/envelope.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace msgkit::gateway;
    Envelope e;
    if (Decode(data, size, &e) == DecodeError::kNone) {
        // What the decoder lets through stays inside the bytes it was given.
        const uint8_t* end = data + size;
        if (e.payload < data || e.payload + e.payload_len > end) __builtin_trap();
        if (e.from.empty() || e.from.size() > kMaxNodeLength) __builtin_trap();
        if ((e.type == Type::kMessage || e.type == Type::kReply) &&
            (e.pieces == 0 || e.piece >= e.pieces || e.total > kMaxMessageBytes))
            __builtin_trap();
        if (e.type == Type::kNames &&
            (e.pieces == 0 || e.piece >= e.pieces || e.total > kMaxNamesBytes))
            __builtin_trap();
        if (e.type == Type::kDescription &&
            (e.pieces == 0 || e.piece >= e.pieces || e.total > kMaxDescriptionBytes ||
             (e.err != 0 && e.total != 0)))
            __builtin_trap();
        if ((e.type == Type::kOpen || e.type == Type::kDescribe) &&
            !ValidName(std::string_view(reinterpret_cast<const char*>(e.payload), e.payload_len)))
            __builtin_trap();
        // Only the types envelope.h lists, kDescription the last of them.
        const auto type = static_cast<uint8_t>(e.type);
        if (type == 0 || type > static_cast<uint8_t>(Type::kDescription)) __builtin_trap();
        if ((e.type == Type::kAskAfter || e.type == Type::kProbe || e.type == Type::kProbeAnswer) &&
            e.payload_len != 0)
            __builtin_trap();
    }
    std::vector<ExportedName> names;
    if (DecodeNames(data, size, &names) && names.size() > kMaxAdvertisedNames) __builtin_trap();
    return 0;
}
