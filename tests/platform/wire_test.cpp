// Frame decoding: which records from a peer are taken and which are refused.
// Every check of a decoder has a row of its own here, so that dropping one
// fails a row instead of waiting for a fuzzing peer to find it.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "wire.h"

namespace ipc::wire {
namespace {

// Header and size combinations are run through DecodeClientFrame, DecodeServerFrame and
// DecodeEventFrame, and what they report is compared with a wanted result. The first two judge a
// frame from its header and byte counts alone, so their rows need no payload; the event decoder
// reads raw bytes, so its test lays out a whole record. Three table tests settle which frames are
// taken, and a last test checks that values come out of the right header words. No state is
// carried from row to row, so rows may be added or reordered freely.
constexpr size_t kHead = sizeof(Header);
// Rows use kMaxLen + 1 as the first refused value, which needs kMaxMessageSize to stay below
// UINT32_MAX: otherwise the sum would wrap to 0 and test an ordinary small number.
constexpr uint32_t kMaxLen = static_cast<uint32_t>(kMaxMessageSize);
constexpr uint32_t kInline = static_cast<uint32_t>(kInlineMax);
// A message's stream length shares its header word with the sender's priority, which starts at bit
// 24. So kStreamLimit + 1 must stay below 1 << 24; at that value it would read as priority 1 with
// no stream, and the row past the limit would no longer test the limit.
constexpr uint32_t kStreamLimit = static_cast<uint32_t>(kStreamMax);

// Zero could not serve as this marker, because it is a count that a row may want to pass.
constexpr size_t kWhole = SIZE_MAX;  // received: all of the record

// Header words are unsigned, and a negative constant in a braced initialiser would not compile.
// The conversion is modulo 2^32, so U(-1) is 0xffffffff and U(-32) is 0xffffffe0, which the
// decoder has to read back as signed.
uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }
// Length of a record of a header and `payload` bytes.
constexpr size_t R(size_t payload) { return kHead + payload; }

struct ClientCase {
    const char* name;
    // The first word is the kind and decides how the other three are read. A message has length,
    // reply capacity, then stream length with the sender's priority from bit 24; a pulse has code,
    // value, then its own priority in the low 16 bits with the sender's above; a hello has coid,
    // tid and the sender's priority.
    Header h;
    // May be smaller than kHead even though h is always complete, so such a row can be refused
    // only on its size.
    size_t record;
    // A close is wanted as kMsgFrame too; the unanswered flag is what tells it from a message.
    ClientFrame::Type want;
    // Stays last because of its default: a row that leaves it out is tested as wholly received.
    size_t received = kWhole;  // bytes copied, header included
};

// Limits are tested on both sides: a message of length 10 is taken with R(10) and refused with
// R(9) and R(11). The hello text limit is R(2 + kHelloTextMax) because one byte is the role, so
// this is the first size with a text one byte too long. A pulse whose last word is U(-1) is taken
// although its upper half is 0xffff, outside the sender's 0..99, while U(-2) is refused.
const ClientCase kClientCases[] = {
    // The record itself.
    {"record shorter than a header", {kUnblock, 0, 0, 0}, kHead - 1, ClientFrame::kBad},
    {"empty record", {kUnblock, 0, 0, 0}, 0, ClientFrame::kBad},
    {"received more than the record", {kUnblock, 0, 0, 0}, R(0), ClientFrame::kBad, R(1)},
    {"header not wholly received", {kMsg, 4, 0, 0}, R(4), ClientFrame::kBad, kHead - 1},
    {"only the header received", {kMsg, 10, 0, 0}, R(10), ClientFrame::kMsgFrame, kHead},
    {"unknown kind", {0xdeadbeef, 0, 0, 0}, R(0), ClientFrame::kBad},
    {"a server's kind", {kReply, 0, 0, 0}, R(0), ClientFrame::kBad},

    {"hello", {kHello, 3, 77, 0}, R(0), ClientFrame::kHelloFrame},
    {"hello, coid 0", {kHello, 0, 0, 0}, R(0), ClientFrame::kHelloFrame},
    {"hello, negative coid", {kHello, U(-1), 0, 0}, R(0), ClientFrame::kBad},
    {"hello saying what it is for", {kHello, 3, 0, 0}, R(4), ClientFrame::kHelloFrame},
    {"hello with a role and no text", {kHello, 3, 0, 0}, R(1), ClientFrame::kBad},
    {"hello with too long a text", {kHello, 3, 0, 0}, R(2 + kHelloTextMax), ClientFrame::kBad},

    // A message's head is exactly min(length, kInlineMax) bytes.
    {"empty message", {kMsg, 0, 0, 0}, R(0), ClientFrame::kMsgFrame},
    {"small message", {kMsg, 10, 64, 0}, R(10), ClientFrame::kMsgFrame},
    {"head shorter than the message", {kMsg, 10, 0, 0}, R(9), ClientFrame::kBad},
    {"head longer than the message", {kMsg, 10, 0, 0}, R(11), ClientFrame::kBad},
    {"body on an empty message", {kMsg, 0, 0, 0}, R(1), ClientFrame::kBad},
    {"message of exactly one head", {kMsg, kInline, 0, 0}, R(kInlineMax), ClientFrame::kMsgFrame},
    {"large message, full head", {kMsg, 1u << 20, 0, 0}, R(kInlineMax), ClientFrame::kMsgFrame},
    {"large message, head short", {kMsg, 1u << 20, 0, 0}, R(kInlineMax - 1), ClientFrame::kBad},
    {"large message, head long", {kMsg, 1u << 20, 0, 0}, R(kInlineMax + 1), ClientFrame::kBad},
    {"largest message", {kMsg, kMaxLen, 0, 0}, R(kInlineMax), ClientFrame::kMsgFrame},
    {"message past the largest", {kMsg, kMaxLen + 1, 0, 0}, R(kInlineMax), ClientFrame::kBad},
    {"largest reply capacity", {kMsg, 1, kMaxLen, 0}, R(1), ClientFrame::kMsgFrame},
    {"reply capacity past the largest", {kMsg, 1, kMaxLen + 1, 0}, R(1), ClientFrame::kBad},

    // Only a message longer than its head streams, never past its end nor
    // past the stream limit.
    {"stream of a large message",
     {kMsg, kInline + 10, 0, kInline + 10},
     R(kInlineMax),
     ClientFrame::kMsgFrame},
    {"stream past the message",
     {kMsg, kInline + 10, 0, kInline + 11},
     R(kInlineMax),
     ClientFrame::kBad},
    {"stream of a one-head message", {kMsg, kInline, 0, 1}, R(kInlineMax), ClientFrame::kBad},
    {"stream of a small message", {kMsg, 10, 0, 5}, R(10), ClientFrame::kBad},
    {"stream at its limit",
     {kMsg, 1u << 30, 0, kStreamLimit},
     R(kInlineMax),
     ClientFrame::kMsgFrame},
    {"stream past its limit",
     {kMsg, 1u << 30, 0, kStreamLimit + 1},
     R(kInlineMax),
     ClientFrame::kBad},

    // Pulses: a code of -128..127 without those the platform itself sends,
    // a priority of -1..255, no body.
    {"pulse", {kPulse, 5, 9, 10}, R(0), ClientFrame::kPulseFrame},
    {"pulse code 0", {kPulse, 0, 0, 0}, R(0), ClientFrame::kPulseFrame},
    {"pulse code 127", {kPulse, 127, 0, 0}, R(0), ClientFrame::kPulseFrame},
    {"pulse code 128", {kPulse, 128, 0, 0}, R(0), ClientFrame::kBad},
    {"pulse code -31", {kPulse, U(-31), 0, 0}, R(0), ClientFrame::kPulseFrame},
    {"pulse code -32 (unblock)", {kPulse, U(-32), 0, 0}, R(0), ClientFrame::kBad},
    {"pulse code -33 (disconnect)", {kPulse, U(-33), 0, 0}, R(0), ClientFrame::kBad},
    {"pulse code -39", {kPulse, U(-39), 0, 0}, R(0), ClientFrame::kPulseFrame},
    {"pulse code -128", {kPulse, U(-128), 0, 0}, R(0), ClientFrame::kPulseFrame},
    {"pulse code -129", {kPulse, U(-129), 0, 0}, R(0), ClientFrame::kBad},
    {"pulse code 1000", {kPulse, 1000, 0, 0}, R(0), ClientFrame::kBad},
    {"pulse priority -1", {kPulse, 1, 0, U(-1)}, R(0), ClientFrame::kPulseFrame},
    {"pulse priority 255", {kPulse, 1, 0, 255}, R(0), ClientFrame::kPulseFrame},
    {"pulse priority 256", {kPulse, 1, 0, 256}, R(0), ClientFrame::kBad},
    {"pulse priority -2", {kPulse, 1, 0, U(-2)}, R(0), ClientFrame::kBad},
    {"pulse with a body", {kPulse, 1, 0, 0}, R(4), ClientFrame::kBad},

    // A close that waits for no answer carries the close message alone.
    {"close", {kClose, 0, 0, 0}, R(sizeof(_io_close)), ClientFrame::kMsgFrame},
    {"close without its message", {kClose, 0, 0, 0}, R(0), ClientFrame::kBad},
    {"close with more than its message",
     {kClose, 0, 0, 0},
     R(sizeof(_io_close) + 1),
     ClientFrame::kBad},
    {"close claiming a length", {kClose, 4, 0, 0}, R(sizeof(_io_close)), ClientFrame::kBad},
    {"close claiming a reply capacity",
     {kClose, 0, 64, 0},
     R(sizeof(_io_close)),
     ClientFrame::kBad},
    {"close claiming a stream", {kClose, 0, 0, 4}, R(sizeof(_io_close)), ClientFrame::kBad},

    // The sender's own priority beside what a frame says: 0..99.
    {"hello from priority 99", {kHello, 3, 0, 99}, R(0), ClientFrame::kHelloFrame},
    {"hello from priority 100", {kHello, 3, 0, 100}, R(0), ClientFrame::kBad},
    {"message from priority 99", {kMsg, 10, 0, 99u << 24}, R(10), ClientFrame::kMsgFrame},
    {"message from priority 100", {kMsg, 10, 0, 100u << 24}, R(10), ClientFrame::kBad},
    {"stream of a message from priority 80",
     {kMsg, kInline + 10, 0, (80u << 24) | (kInline + 10)},
     R(kInlineMax),
     ClientFrame::kMsgFrame},
    {"pulse from priority 99", {kPulse, 1, 0, (99u << 16) | 5}, R(0), ClientFrame::kPulseFrame},
    {"pulse from priority 100", {kPulse, 1, 0, (100u << 16) | 5}, R(0), ClientFrame::kBad},
    {"pulse of priority -1 from priority 7",
     {kPulse, 1, 0, (7u << 16) | 0xffffu},
     R(0),
     ClientFrame::kPulseFrame},
    {"ring from priority 99", {kRing, 0, 0, 99}, R(0), ClientFrame::kRingFrame},
    {"ring from priority 100", {kRing, 0, 0, 100}, R(0), ClientFrame::kBad},

    {"unblock", {kUnblock, 0, 0, 0}, R(0), ClientFrame::kUnblockFrame},
    {"unblock with a body", {kUnblock, 0, 0, 0}, R(1), ClientFrame::kBad},

    // Data and stream frames carry 1..kChunkMax bytes at a valid offset.
    {"data", {kData, 100, 0, 0}, R(8), ClientFrame::kDataFrame},
    {"data, one chunk", {kData, 0, 0, 0}, R(kChunkMax), ClientFrame::kDataFrame},
    {"data past one chunk", {kData, 0, 0, 0}, R(kChunkMax + 1), ClientFrame::kBad},
    {"data without bytes", {kData, 0, 0, 0}, R(0), ClientFrame::kBad},
    {"data at the last offset", {kData, kMaxLen, 0, 0}, R(1), ClientFrame::kDataFrame},
    {"data past the last offset", {kData, kMaxLen + 1, 0, 0}, R(1), ClientFrame::kBad},
    {"stream", {kStream, 100, 0, 0}, R(8), ClientFrame::kStreamFrame},
    {"stream, one chunk", {kStream, 0, 0, 0}, R(kChunkMax), ClientFrame::kStreamFrame},
    {"stream past one chunk", {kStream, 0, 0, 0}, R(kChunkMax + 1), ClientFrame::kBad},
    {"stream without bytes", {kStream, 0, 0, 0}, R(0), ClientFrame::kBad},
    {"stream past the last offset", {kStream, kMaxLen + 1, 0, 0}, R(1), ClientFrame::kBad},
};

// EXPECT rather than ASSERT lets the loop go on after a failing row, and the streamed name tells
// which row it was.
TEST(Wire, ClientFramesAreTakenOrRefused) {
    for (const auto& c : kClientCases) {
        // The marker must be replaced before the call, since passed on as it is it would claim
        // more bytes received than the record has.
        const size_t received = c.received == kWhole ? c.record : c.received;
        const ClientFrame f = DecodeClientFrame(c.h, c.record, received);
        EXPECT_EQ(f.type, c.want) << c.name;
        // Only a close goes without waiting for its answer.
        EXPECT_EQ(f.unanswered, f.type == ClientFrame::kMsgFrame && c.h.kind == kClose) << c.name;
    }
}

// Has no received count, because DecodeServerFrame is given only the header and the record's size.
struct ServerCase {
    const char* name;
    // A reply has its status in the second word and an error its error number; a read or write has
    // an offset there and a length in the third. The fourth is 0 in every row.
    Header h;
    size_t record;
    ServerFrame::Type want;
};

// Offset and length are bounded one at a time: a read of kMaxLen bytes at offset kMaxLen is taken,
// so a taken frame promises nothing about their sum. A reply's size limit applies to the bytes in
// its record, but a write's applies to the length word, as its own record must be a bare header.
const ServerCase kServerCases[] = {
    {"record shorter than a header", {kError, 1, 0, 0}, kHead - 1, ServerFrame::kBad},
    {"unknown kind", {0xdeadbeef, 0, 0, 0}, R(0), ServerFrame::kBad},
    {"a client's kind", {kMsg, 0, 0, 0}, R(0), ServerFrame::kBad},

    {"empty reply", {kReply, 0, 0, 0}, R(0), ServerFrame::kReplyFrame},
    {"negative reply status", {kReply, U(-1), 0, 0}, R(3), ServerFrame::kReplyFrame},
    {"reply of one chunk", {kReply, 0, 0, 0}, R(kChunkMax), ServerFrame::kReplyFrame},
    {"reply past one chunk", {kReply, 0, 0, 0}, R(kChunkMax + 1), ServerFrame::kBad},

    {"error", {kError, EPERM, 0, 0}, R(0), ServerFrame::kErrorFrame},
    {"error EOK", {kError, 0, 0, 0}, R(0), ServerFrame::kErrorFrame},
    {"negative error", {kError, U(-1), 0, 0}, R(0), ServerFrame::kBad},
    {"error with a body", {kError, EPERM, 0, 0}, R(4), ServerFrame::kBad},

    {"read", {kRead, 10, 20, 0}, R(0), ServerFrame::kReadFrame},
    {"read at the limits", {kRead, kMaxLen, kMaxLen, 0}, R(0), ServerFrame::kReadFrame},
    {"read past the last offset", {kRead, kMaxLen + 1, 1, 0}, R(0), ServerFrame::kBad},
    {"read longer than a message", {kRead, 0, kMaxLen + 1, 0}, R(0), ServerFrame::kBad},
    {"read with a body", {kRead, 0, 1, 0}, R(1), ServerFrame::kBad},

    // A write announces where its bytes go; they follow as a frame of their own.
    {"write", {kWrite, 4, 4, 0}, R(0), ServerFrame::kWriteFrame},
    {"write of one chunk", {kWrite, 0, U(kChunkMax), 0}, R(0), ServerFrame::kWriteFrame},
    {"write past one chunk", {kWrite, 0, U(kChunkMax + 1), 0}, R(0), ServerFrame::kBad},
    {"write without bytes", {kWrite, 4, 0, 0}, R(0), ServerFrame::kBad},
    {"write carrying its bytes", {kWrite, 4, 4, 0}, R(4), ServerFrame::kBad},
    {"written bytes unannounced", {kWriteData, 4, 0, 0}, R(4), ServerFrame::kBad},
    {"write at the last offset", {kWrite, kMaxLen, 1, 0}, R(0), ServerFrame::kWriteFrame},
    {"write past the last offset", {kWrite, kMaxLen + 1, 1, 0}, R(0), ServerFrame::kBad},
};

// Only the type is compared here; the values a taken frame carries are left to
// TakenFramesCarryTheirFields.
TEST(Wire, ServerFramesAreTakenOrRefused) {
    for (const auto& c : kServerCases)
        EXPECT_EQ(DecodeServerFrame(c.h, c.record).type, c.want) << c.name;
}

// Holds the parts of an event instead of a sigevent, so that a row can vary one of them while the
// test fills in the rest.
struct EventCase {
    const char* name;
    uint32_t kind;
    int notify;
    int code;
    // The size told to the decoder, not the size of the buffer, which is the same for every row.
    size_t record;
    bool want;
};

// A taken row has kind kEvent, notify type SIGEV_PULSE, a code in -128..127 and a record of
// exactly one header and one event. Every refused row breaks just one of these, so a dropped check
// cannot hide behind another.
const EventCase kEventCases[] = {
    {"pulse event", kEvent, SIGEV_PULSE, 5, R(sizeof(sigevent)), true},
    {"code 127", kEvent, SIGEV_PULSE, 127, R(sizeof(sigevent)), true},
    {"code -128", kEvent, SIGEV_PULSE, -128, R(sizeof(sigevent)), true},
    {"code 128", kEvent, SIGEV_PULSE, 128, R(sizeof(sigevent)), false},
    {"code -129", kEvent, SIGEV_PULSE, -129, R(sizeof(sigevent)), false},
    {"signal event", kEvent, SIGEV_SIGNAL, 0, R(sizeof(sigevent)), false},
    {"unknown notify type", kEvent, 99, 5, R(sizeof(sigevent)), false},
    {"another kind", kReply, SIGEV_PULSE, 5, R(sizeof(sigevent)), false},
    {"event cut short", kEvent, SIGEV_PULSE, 5, R(sizeof(sigevent) - 1), false},
    {"event too long", kEvent, SIGEV_PULSE, 5, R(sizeof(sigevent) + 1), false},
    {"header alone", kEvent, SIGEV_PULSE, 5, R(0), false},
};

TEST(Wire, EventFramesAreTakenOrRefused) {
    for (const auto& c : kEventCases) {
        // The spare byte keeps the "event too long" row, which claims one byte more than a whole
        // event, inside the array. A char array alone guarantees no alignment, hence the alignas.
        alignas(8) char record[R(sizeof(sigevent)) + 1] = {};
        const Header h{c.kind, 0, 0, 0};
        sigevent ev{};
        ev.sigev_notify = c.notify;
        // This and the value 77 are nonzero, so an output left zeroed cannot pass for a copied
        // event.
        ev.sigev_coid = 1234;
        ev.sigev_value.sival_int = 77;
        // Sixteen bits are wide enough for the codes just out of range: 128 and -129 arrive
        // unchanged. Narrowed to eight bits they would become -128 and 127, both valid, and their
        // rows would fail.
        ev.sigev_code = static_cast<int16_t>(c.code);
        memcpy(record, &h, sizeof h);
        // The event follows the header directly, matching the layout that R() counts.
        memcpy(record + sizeof h, &ev, sizeof ev);
        sigevent out{};
        // For "event cut short" the buffer still holds the complete event, so only the size passed
        // in can cause the refusal.
        EXPECT_EQ(DecodeEventFrame(record, c.record, &out), c.want) << c.name;
        // After a refusal the contents of out are not checked, so callers should not infer from
        // this test what it then holds.
        if (c.want) {
            EXPECT_EQ(out.sigev_coid, 1234) << c.name;
            EXPECT_EQ(out.sigev_value.sival_int, 77) << c.name;
            EXPECT_EQ(out.sigev_code, c.code) << c.name;
        }
    }
}

// What a taken frame reports comes from the right fields of its header.
TEST(Wire, TakenFramesCarryTheirFields) {
    // The numbers in one header differ from each other, so that reading the wrong word shows up as
    // a wrong value.
    const ClientFrame hello = DecodeClientFrame({kHello, 3, 77, 0}, R(0), R(0));
    EXPECT_EQ(hello.coid, 3);
    EXPECT_EQ(hello.tid, 77);
    // The record is R(kInlineMax) long but only its header counts as received. The message is 10
    // bytes longer than its head, which is what allows it a stream.
    const ClientFrame msg =
        DecodeClientFrame({kMsg, kInline + 10, 64, kInline + 10}, R(kInlineMax), kHead);
    EXPECT_EQ(msg.srclen, kInline + 10);
    EXPECT_EQ(msg.replycap, 64u);
    EXPECT_EQ(msg.stream, kInline + 10);
    EXPECT_EQ(msg.payload, kInlineMax);  // the record's, not what was received
    // The last word is plain 10, with nothing in the upper half, so the pulse's own priority is 10
    // and the sender's reads as 0.
    const ClientFrame pulse = DecodeClientFrame({kPulse, U(-5), U(-9), 10}, R(0), R(0));
    EXPECT_EQ(pulse.code, -5);
    EXPECT_EQ(pulse.value, -9);
    EXPECT_EQ(pulse.priority, 10);
    EXPECT_EQ(pulse.sender_priority, 0);
    // The sender's priority beside the stream's length and a pulse's own.
    const ClientFrame from_80 =
        DecodeClientFrame({kMsg, kInline + 10, 0, (80u << 24) | 12}, R(kInlineMax), kHead);
    // The word is 0x5000000c: the low 24 bits give 12 and the top byte, 0x50, gives 80. Without
    // the mask the priority would leak into the stream length.
    EXPECT_EQ(from_80.stream, 12u);
    EXPECT_EQ(from_80.sender_priority, 80);
    // The word is 0x0007ffff. Its low half is -1 as a signed 16-bit number, which stands for the
    // sender's priority, so the 7 from the upper half is reported in both fields.
    const ClientFrame own = DecodeClientFrame({kPulse, 1, 0, (7u << 16) | 0xffffu}, R(0), R(0));
    EXPECT_EQ(own.priority, 7) << "-1: the sender's own";
    EXPECT_EQ(own.sender_priority, 7);
    // An explicit priority is kept as it is, even when it is above the sender's: 200 is not
    // lowered to 7.
    const ClientFrame named = DecodeClientFrame({kPulse, 1, 0, (7u << 16) | 200}, R(0), R(0));
    EXPECT_EQ(named.priority, 200);
    EXPECT_EQ(named.sender_priority, 7);
    // A hello has nothing else in its last word, so the sender's priority sits there unshifted.
    EXPECT_EQ(DecodeClientFrame({kHello, 3, 77, 42}, R(0), R(0)).sender_priority, 42);
    // The header gives only the offset; the 8 bytes of payload come from the record's size less
    // the header.
    const ClientFrame data = DecodeClientFrame({kData, 100, 0, 0}, R(8), R(8));
    EXPECT_EQ(data.offset, 100u);
    EXPECT_EQ(data.payload, 8u);

    // A status may be negative and must keep its sign; the payload is again counted from the
    // record, here 3 bytes.
    const ServerFrame reply = DecodeServerFrame({kReply, U(-7), 0, 0}, R(3));
    EXPECT_EQ(reply.status, -7);
    EXPECT_EQ(reply.payload, 3u);
    EXPECT_EQ(DecodeServerFrame({kError, EPERM, 0, 0}, R(0)).err, EPERM);
    const ServerFrame read = DecodeServerFrame({kRead, 10, 20, 0}, R(0));
    EXPECT_EQ(read.offset, 10u);
    EXPECT_EQ(read.length, 20u);
    // The record is a bare header, so the 9 can come only from the length word, unlike a reply's
    // payload.
    EXPECT_EQ(DecodeServerFrame({kWrite, 4, 9, 0}, R(0)).offset, 4u);
    EXPECT_EQ(DecodeServerFrame({kWrite, 4, 9, 0}, R(0)).length, 9u);
}

}  // namespace
}  // namespace ipc::wire
