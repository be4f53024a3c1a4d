// The pure part of the msgkit tool: the command line, the payload encoding,
// and the formatting of everything it prints.  No IPC happens here, so all
// of it is testable in process.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <msgkit/interface/number.h>

namespace ipc {
struct monitor_record;
}  // namespace ipc

namespace msgkit::cli {

// Which records monitor and capture show.  `types` (--type, each adds
// one): only the messages of those types and their replies and errors;
// `no_connects` (--no-connects): not the connect and close messages, their
// replies and the disconnect pulses, which every client's open and close
// make (this tool's own commands among them).
struct RecordFilter {
    std::vector<uint16_t> types;
    bool no_connects = false;
    bool Shows(const ipc::monitor_record& r) const;
};

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no such name, failed exchange, timeout
constexpr int kExitUsage = 2;   // bad command line
constexpr int kExitStatus = 3;  // the server replied a status other than 0

constexpr int kDefaultTimeoutMs = 5000;
constexpr size_t kDefaultReplySize = 64;
constexpr long kDefaultPingCount = 1000;
constexpr size_t kDefaultSnaplen = 64;  // monitor, capture: payload bytes kept per record

enum class Verb {
    kHelp,
    kVersion,
    kList,
    kSend,
    kStop,
    kPulse,
    kWatch,
    kPing,
    kDescribe,
    kCall,
    kMonitor,
    kCapture,
    kStatus,
    kWait
};

// Where names are looked up: both scopes (the user's first), or one.
enum class Scope { kAny, kUser, kSystem };

struct Command {
    Verb verb = Verb::kHelp;
    bool quiet = false;
    bool json = false;
    int timeout_ms = kDefaultTimeoutMs;  // 0: no limit
    Scope scope = Scope::kAny;           // --user, --system
    std::string name;
    std::string topic;  // help: the command asked about, or "" for the whole text

    uint16_t type = 0x100;                  // send, ping
    std::vector<uint8_t> payload;           // send: the bytes after the type
    size_t reply_size = kDefaultReplySize;  // send
    bool by_pulse = false;                  // stop
    int code = 0;                           // pulse
    int value = 0;                          // pulse
    long count = 0;                         // watch, monitor, capture (0: until interrupted), ping
    std::string message;                    // call: the message, by name or number
    std::vector<std::string> fields;        // call: "field=value", as given
    size_t snaplen = kDefaultSnaplen;       // monitor, capture
    std::string file;                       // capture: where the pcapng goes ("-": standard output)
    RecordFilter filter;                    // monitor, capture: --type, --no-connects
};

// Parses the arguments after the program name.  Returns false with a
// one-line reason in `error` when the command line is not usable.
bool Parse(const std::vector<std::string>& args, Command* command, std::string* error);

// What the usage text `usage` (as usage.txt has it) says about `command`:
// its synopsis, its entry under "Commands:", what its operands' numbers and
// DATA items may be, its examples, and where the options are told.  ""
// when the text has no entry for it.
std::string CommandHelp(const std::string& usage, const std::string& command);

// An integer in decimal or 0x hex, optionally negative, within [min, max]:
// the same numbers an interface description takes.
using iface::ParseInteger;

// Appends the bytes of one DATA item: hex digits ("01ff"), or a typed value
// "i8:", "u8:", "i16:", "u16:", "i32:", "u32:", "i64:", "u64:" (host byte
// order) or "str:" (the bytes, no terminating zero).
bool EncodeItem(const std::string& item, std::vector<uint8_t>* out, std::string* error);

// The alignment that `send` gives DATA item `item` within the message: its
// size for a typed number (i16:, u32:, ...), 1 for hex bytes and text.
size_t ItemAlignment(const std::string& item);

// "6b 00 00 00".
std::string Hex(const std::vector<uint8_t>& bytes);
// "6b000000", for JSON.
std::string HexCompact(const std::vector<uint8_t>& bytes);

// A reading of reply bytes that fits them exactly: "i32" -> "107".
struct Decoded {
    std::string kind;
    std::string text;
};
// Integers for 1, 2, 4 and 8 bytes (signed, and unsigned where it differs),
// and text when the bytes are printable up to trailing zeros.
std::vector<Decoded> Decode(const std::vector<uint8_t>& bytes);

// The outcome of `send`, in both forms: `reply` holds what the buffer took
// of a reply of `length` bytes (more than it holds: the reply was cut).
std::string FormatReply(int status, const std::vector<uint8_t>& reply, size_t length);
std::string FormatReplyJson(const std::string& name, uint16_t type, int status,
                            const std::vector<uint8_t>& reply, size_t length);
// The same of a reply that the buffer held whole.
inline std::string FormatReply(int status, const std::vector<uint8_t>& reply) {
    return FormatReply(status, reply, reply.size());
}
inline std::string FormatReplyJson(const std::string& name, uint16_t type, int status,
                                   const std::vector<uint8_t>& reply) {
    return FormatReplyJson(name, type, status, reply, reply.size());
}

// One row of `list`.
struct NameRow {
    std::string name;
    long pid = 0;  // 0 when unknown
    bool live = false;
    bool system = false;  // in the system scope, else the user's
    bool remote = false;  // a name of another node ("NODE/NAME"), as its gateway told
    long uid = -1;        // its server's user (-1 unknown), and that user's name ("" unknown)
    std::string user;
    std::string unit;          // its server's systemd unit ("" none or unknown)
    std::string executable;    // its server's executable ("" unknown)
    bool activatable = false;  // not live, but a service manager's socket starts its server
    bool global = false;       // remote: a global name ("NAME", or one node's "NODE/NAME" of it)
    std::string nodes;         // a global "NAME": the nodes that serve it, "A,B"
};
// "user", "system", "remote", or "global" for a global name of other nodes.
std::string ScopeText(const NameRow& row);
// "live", "activatable" or "stale".
std::string StateText(const NameRow& row);
std::string FormatList(const std::vector<NameRow>& rows);
std::string FormatListJson(const std::string& directory, const std::vector<NameRow>& rows);

// Round-trip times of `ping`, in microseconds.
struct Stats {
    double min = 0;
    double median = 0;
    double p99 = 0;  // nearest rank
    double max = 0;
};
// Needs at least one sample.
Stats Summarize(std::vector<double> samples_us);
std::string FormatStats(const std::string& name, uint16_t type, size_t count, const Stats& stats);
std::string FormatStatsJson(const std::string& name, uint16_t type, size_t count,
                            const Stats& stats);

// A string as a JSON string literal, quotes included.  Bytes that are not
// UTF-8 become U+FFFD, so the result is always valid JSON.
std::string JsonString(const std::string& text);

// `text` as it is safe to print on a terminal, on one line: control
// characters (C0, DEL, C1), the characters that reorder text, bytes that are
// not UTF-8 and the backslash come out as "\xNN" per byte ("\\" for the
// backslash); everything else is unchanged.
std::string Printable(const std::string& text);

// The text of a reply status for messages: 89 -> "89 (type not supported)".
std::string DescribeStatus(int status);

}  // namespace msgkit::cli
