#include "cli.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <vector>

namespace msgkit::cli {
namespace {

constexpr size_t kMaxReplySize = 16u << 20;  // a sanity bound, not a protocol limit
constexpr int64_t kMaxSnaplen = 65536;       // the platform's MONITOR_SNAPLEN_MAX

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Lets a negative number stand as an operand, as in "pulse NAME -5 -0x10". Only the character
// after '-' counts, so "-n" remains an option.
bool IsNumberLike(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && isdigit(static_cast<unsigned char>(arg[1]));
}

// Options that take a value, per command; the value follows as the next
// argument or after '='.
bool TakesValue(const std::string& option) {
    // One list serves all commands, since Parse asks AllowedFor first and an option foreign to the
    // verb never gets this far.
    return option == "--timeout" || option == "--reply-size" || option == "--count" ||
           option == "-n" || option == "--type" || option == "--snaplen" || option == "-w" ||
           option == "--write";
}

bool AllowedFor(Verb verb, bool verb_known, const std::string& option) {
    if (option == "--quiet" || option == "-q" || option == "--json" || option == "--timeout" ||
        option == "--user" || option == "--system")
        return true;
    if (!verb_known) return false;
    switch (verb) {
    case Verb::kSend: return option == "--reply-size";
    case Verb::kStop: return option == "--pulse";
    case Verb::kWatch: return option == "--count";
    case Verb::kPing: return option == "-n" || option == "--type";
    case Verb::kCall: return option == "--reply-size";
    case Verb::kMonitor:
        return option == "--count" || option == "--snaplen" || option == "--type" ||
               option == "--no-connects";
    case Verb::kCapture:
        return option == "--count" || option == "--snaplen" || option == "-w" ||
               option == "--write" || option == "--type" || option == "--no-connects";
    default: return false;
    }
}

const struct {
    const char* word;
    Verb verb;
} kVerbs[] = {{"list", Verb::kList},         {"send", Verb::kSend},     {"stop", Verb::kStop},
              {"pulse", Verb::kPulse},       {"watch", Verb::kWatch},   {"ping", Verb::kPing},
              {"describe", Verb::kDescribe}, {"call", Verb::kCall},     {"monitor", Verb::kMonitor},
              {"capture", Verb::kCapture},   {"status", Verb::kStatus}, {"wait", Verb::kWait},
              {"help", Verb::kHelp}};

// The edit distance of two words (insertions, deletions, substitutions,
// and swaps of neighbours), for suggesting the command a typo meant.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// "unknown command 'WORD'", with the command it is closest to when one is
// close enough to be what was meant.
std::string UnknownCommand(const std::string& word) {
    std::string error = "unknown command " + Quoted(word);
    const char* best = nullptr;
    size_t best_distance = 0;
    for (const auto& v : kVerbs) {
        const size_t distance = Distance(word, v.word);
        if (best == nullptr || distance < best_distance) {
            best = v.word;
            best_distance = distance;
        }
    }
    // Two edits in a word of five letters or more, one in a shorter one.
    if (best != nullptr && best_distance <= (word.size() >= 5 ? 2U : 1U))
        error += " (did you mean '" + std::string(best) + "'?)";
    return error;
}

bool VerbNamed(const std::string& word, Verb* verb) {
    for (const auto& v : kVerbs)
        if (word == v.word) {
            *verb = v.verb;
            return true;
        }
    return false;
}

// ParseInteger with a message that names the allowed range. *value is written only on success and
// *error only on failure.
bool Number(const std::string& what, const std::string& text, int64_t min, int64_t max,
            int64_t* value, std::string* error) {
    if (ParseInteger(text, min, max, value)) return true;
    std::ostringstream reason;
    reason << "bad " << what << " " << Quoted(text) << ": a number from " << min << " to " << max
           << " is needed";
    *error = reason.str();
    return false;
}

// Copies the value's bytes in this machine's order, without padding; alignment is up to the
// caller.
template <typename T>
void Append(T value, std::vector<uint8_t>* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof value);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs at least sizeof(T) bytes, which Decode ensures by switching on the size. memcpy is used
// because the vector's bytes are not objects of type T.
template <typename T>
T Load(const std::vector<uint8_t>& bytes) {
    T value;
    memcpy(&value, bytes.data(), sizeof value);
    return value;
}

std::string Micros(double us) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", us);
    return text;
}

std::string TypeText(uint16_t type) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", type);
    return text;
}

// The length of the well-formed UTF-8 sequence at text[at] (1 to 4), or 0
// when the bytes there are not one (stray continuation, overlong form,
// surrogate, beyond U+10FFFF, cut short).
size_t Utf8Length(const std::string& text, size_t at) {
    // Reads past the end as 0, which is no continuation byte, so a sequence cut short by the end
    // of the text fails the tail test without a length check of its own.
    const auto byte = [&](size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
    };
    const auto tail = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 are left out, as they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) return tail(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned b1 = byte(1);
        // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
        // 0x9F would be a surrogate (U+D800 to U+DFFF).
        const bool ok = (b0 == 0xE0 ? b1 >= 0xA0 : true) && (b0 == 0xED ? b1 <= 0x9F : true);
        return ok && tail(1) && tail(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned b1 = byte(1);
        // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F
        // would pass U+10FFFF.
        const bool ok = (b0 == 0xF0 ? b1 >= 0x90 : true) && (b0 == 0xF4 ? b1 <= 0x8F : true);
        return ok && tail(1) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// The code point of the well-formed sequence of `length` bytes at text[at].
uint32_t CodePoint(const std::string& text, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // Indexed by sequence length: the mask strips the length marker from the lead byte. For E2 82
    // AC, 0xE2 & 0x0F is 2, then 2 << 6 | 0x02 is 0x82, then 0x82 << 6 | 0x2C is 0x20AC. The
    // length must come from Utf8Length and must not be 0.
    static const unsigned kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = byte(0) & kLead[length];
    for (size_t i = 1; i < length; ++i) cp = cp << 6 | (byte(i) & 0x3F);
    return cp;
}

// Characters that could forge or hide output on a terminal.
bool IsOdd(uint32_t cp) {
    // The backslash counts as odd because Printable starts its escapes with one; left alone, a
    // literal "\x1b" in a name would look the same as an escaped byte.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '\\' ||
           (cp >= 0x200E && cp <= 0x200F) ||  // marks of text direction
           (cp >= 0x2028 && cp <= 0x202E) ||  // line and paragraph separators, embeddings
           (cp >= 0x2066 && cp <= 0x2069);    // isolates
}

}  // namespace

std::string CommandHelp(const std::string& usage, const std::string& command) {
    std::vector<std::string> lines;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto starts = [](const std::string& line, const std::string& prefix) {
        return line.compare(0, prefix.size(), prefix) == 0;
    };
    std::string synopsis, entry, numbers, examples;
    bool in_examples = false, in_commands = false, in_entry = false, in_numbers = false;
    for (const std::string& line : lines) {
        // "%C [options] send ...", "%C help [COMMAND]", at the top and
        // under "Examples:"
        std::istringstream words(line);
        std::string first, second, third;
        words >> first >> second >> third;
        if (first == "%C" && (second == command || (second == "[options]" && third == command)))
            (in_examples ? examples : synopsis) += line + "\n";
        if (line == "Examples:") in_examples = true;
        if (line == "Commands:") {
            in_commands = true;
            continue;
        }
        if (in_commands) {
            const bool continued = starts(line, "  ");
            if (!continued && !starts(line, " "))
                in_commands = in_entry = false;
            else if (!continued)
                in_entry = starts(line, " " + command + " ");
            if (in_entry) entry += line + "\n";
        }
        if (starts(line, "Numbers are"))
            in_numbers = true;
        else if (in_numbers && !starts(line, " "))
            in_numbers = false;
        // Every command with numbers takes them so; only send has DATA.
        if (in_numbers && (command == "send" || numbers.empty())) numbers += line + "\n";
    }
    if (synopsis.empty() || entry.empty()) return "";
    if (command == "list" || command == "stop" || command == "status" || command == "help")
        numbers.clear();
    else if (command != "send")
        numbers = numbers.substr(0, numbers.find("  DATA")) + "\n";
    if (!examples.empty())
        examples = "Example" + std::string(examples.find('\n') + 1 < examples.size() ? "s" : "") +
                   ":\n" + examples;
    return synopsis + "\n" + entry + numbers + examples +
           "The options before the command, which every command takes: %C --help\n";
}

bool EncodeItem(const std::string& item, std::vector<uint8_t>* out, std::string* error) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) {
        if (item.empty() || item.size() % 2 != 0) {
            *error = "bad DATA " + Quoted(item) + ": hex bytes come in pairs of digits";
            return false;
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < item.size(); i += 2) {
            const int hi = HexDigit(item[i]);
            const int lo = HexDigit(item[i + 1]);
            if (hi < 0 || lo < 0) {
                *error = "bad DATA " + Quoted(item) + ": not hex bytes, nor a typed value";
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        out->insert(out->end(), bytes.begin(), bytes.end());
        return true;
    }

    const std::string kind = item.substr(0, colon);
    const std::string text = item.substr(colon + 1);
    if (kind == "str") {
        out->insert(out->end(), text.begin(), text.end());
        return true;
    }
    static const struct {
        const char* kind;
        int64_t min;
        int64_t max;
        int size;
    } kKinds[] = {
        {"i8", INT8_MIN, INT8_MAX, 1},    {"u8", 0, UINT8_MAX, 1},
        {"i16", INT16_MIN, INT16_MAX, 2}, {"u16", 0, UINT16_MAX, 2},
        {"i32", INT32_MIN, INT32_MAX, 4}, {"u32", 0, UINT32_MAX, 4},
        {"i64", INT64_MIN, INT64_MAX, 8},
    };
    if (kind == "u64") {
        // Beyond what an int64_t holds, so on its own.
        bool negative = false;
        uint64_t v = 0;
        if (!iface::ParseMagnitude(text, &negative, &v) || negative) {
            *error = "bad DATA " + Quoted(item) + ": u64 takes a number from 0 to " +
                     std::to_string(UINT64_MAX);
            return false;
        }
        Append(v, out);
        return true;
    }
    for (const auto& k : kKinds) {
        if (kind != k.kind) continue;
        int64_t v = 0;
        if (!ParseInteger(text, k.min, k.max, &v)) {
            *error = "bad DATA " + Quoted(item) + ": " + kind + " takes a number from " +
                     std::to_string(k.min) + " to " + std::to_string(k.max);
            return false;
        }
        switch (k.size) {
        case 1: Append(static_cast<uint8_t>(v), out); break;
        case 2: Append(static_cast<uint16_t>(v), out); break;
        case 4: Append(static_cast<uint32_t>(v), out); break;
        default: Append(static_cast<uint64_t>(v), out); break;
        }
        return true;
    }
    *error = "bad DATA " + Quoted(item) + ": unknown kind " + Quoted(kind);
    return false;
}

namespace {

// --help (or else --version) anywhere before "--" wins over everything
// else on the line: true when one of them decides the command.
bool HelpOrVersion(const std::vector<std::string>& args, Command* c) {
    bool version = false;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") return true;
        version = version || arg == "--version";
    }
    if (version) c->verb = Verb::kVersion;
    return version;
}

// Option `arg`, allowed for the command, with its `value` if it takes one.
bool SetOption(const std::string& arg, const std::string& value, Command* command,
               bool* reply_size_set, std::string* error) {
    Command& c = *command;
    int64_t n = 0;
    if (arg == "--quiet" || arg == "-q") {
        c.quiet = true;
    } else if (arg == "--json") {
        c.json = true;
    } else if (arg == "--user" || arg == "--system") {
        const Scope scope = arg == "--user" ? Scope::kUser : Scope::kSystem;
        if (c.scope != Scope::kAny && c.scope != scope) {
            *error = "--user and --system exclude each other";
            return false;
        }
        c.scope = scope;
    } else if (arg == "--pulse") {
        c.by_pulse = true;
    } else if (arg == "--timeout") {
        if (!Number("timeout", value, 0, std::numeric_limits<int>::max(), &n, error)) return false;
        c.timeout_ms = static_cast<int>(n);
    } else if (arg == "--reply-size") {
        if (!Number("reply size", value, 0, kMaxReplySize, &n, error)) return false;
        c.reply_size = static_cast<size_t>(n);
        *reply_size_set = true;
    } else if (arg == "--count" || arg == "-n") {
        if (!Number("count", value, 1, std::numeric_limits<int>::max(), &n, error)) return false;
        c.count = static_cast<long>(n);
    } else if (arg == "--type") {
        if (!Number("TYPE", value, 0, UINT16_MAX, &n, error)) return false;
        c.type = static_cast<uint16_t>(n);
        c.filter.types.push_back(c.type);  // monitor, capture: each --type adds one
    } else if (arg == "--no-connects") {
        c.filter.no_connects = true;
    } else if (arg == "--snaplen") {
        if (!Number("snaplen", value, 0, kMaxSnaplen, &n, error)) return false;
        c.snaplen = static_cast<size_t>(n);
    } else if (arg == "-w" || arg == "--write") {
        if (value.empty()) {
            *error = "option " + Quoted(arg) + " needs a FILE";
            return false;
        }
        c.file = value;
    }
    return true;
}

// The operands of the command: its NAME and what follows it.
bool SetOperands(std::vector<std::string> operands, bool reply_size_set, Command* command,
                 std::string* error) {
    Command& c = *command;
    auto expect = [&](size_t least, size_t most, const char* form) {
        if (operands.size() >= least && operands.size() <= most) return true;
        *error = std::string("usage: msgkit ") + form;
        return false;
    };
    int64_t n = 0;
    switch (c.verb) {
    case Verb::kHelp: {
        // "help COMMAND" shows what the text says about COMMAND; --help
        // anywhere shows all of it.
        if (!expect(0, 1, "help [COMMAND]")) return false;
        Verb about;
        if (!operands.empty() && !VerbNamed(operands[0], &about)) {
            *error = UnknownCommand(operands[0]);
            return false;
        }
        if (!operands.empty()) c.topic = operands[0];
        operands.clear();
        break;
    }
    case Verb::kVersion: break;  // returned above, before the verbs
    case Verb::kList:
        if (!expect(0, 0, "list")) return false;
        break;
    case Verb::kSend:
        if (!expect(2, static_cast<size_t>(-1), "send NAME TYPE [DATA...]")) return false;
        if (!Number("TYPE", operands[1], 0, UINT16_MAX, &n, error)) {
            // A message's name: call sends by name, from the description.
            if (isalpha(static_cast<unsigned char>(operands[1][0])) != 0)
                *error += " (by its name: msgkit call " + operands[0] + " " + operands[1] + ")";
            return false;
        }
        c.type = static_cast<uint16_t>(n);
        for (size_t i = 2; i < operands.size(); ++i) {
            // A typed number goes at a multiple of its size from the start
            // of the message (the type included), as a C struct puts it.
            const size_t align = ItemAlignment(operands[i]);
            while ((sizeof c.type + c.payload.size()) % align != 0) c.payload.push_back(0);
            if (!EncodeItem(operands[i], &c.payload, error)) return false;
        }
        break;
    case Verb::kDescribe:
        if (!expect(1, 1, "describe NAME")) return false;
        break;
    case Verb::kCall:
        if (!expect(2, static_cast<size_t>(-1), "call NAME MESSAGE [FIELD=VALUE...]")) return false;
        c.message = operands[1];
        for (size_t i = 2; i < operands.size(); ++i) {
            const size_t eq = operands[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "bad argument " + Quoted(operands[i]) + ": FIELD=VALUE is needed";
                return false;
            }
            c.fields.push_back(operands[i]);
        }
        if (!reply_size_set) c.reply_size = 0;  // 0: what the description needs
        break;
    case Verb::kStop:
        if (!expect(1, 1, "stop [--pulse] NAME")) return false;
        break;
    case Verb::kPulse:
        if (!expect(3, 3, "pulse NAME CODE VALUE")) return false;
        if (!Number("CODE", operands[1], -128, 127, &n, error)) return false;
        c.code = static_cast<int>(n);
        if (!Number("VALUE", operands[2], INT32_MIN, INT32_MAX, &n, error)) return false;
        c.value = static_cast<int>(n);
        break;
    case Verb::kWatch:
        if (!expect(1, 1, "watch [--count N] NAME")) return false;
        break;
    case Verb::kStatus:
        if (!expect(1, 1, "status NAME")) return false;
        break;
    case Verb::kWait:
        if (!expect(1, 1, "wait NAME")) return false;
        break;
    case Verb::kPing:
        if (!expect(1, 1, "ping [-n COUNT] [--type TYPE] NAME")) return false;
        if (c.count == 0) c.count = kDefaultPingCount;
        break;
    case Verb::kMonitor:
        if (!expect(1, 1, "monitor [--count N] [--snaplen N] NAME")) return false;
        break;
    case Verb::kCapture:
        if (!expect(1, 1, "capture -w FILE [--count N] [--snaplen N] NAME")) return false;
        if (c.file.empty()) {
            *error = "capture needs -w FILE (- for standard output)";
            return false;
        }
        break;
    }
    if (!operands.empty()) {
        c.name = operands[0];
        if (c.name.empty()) {
            *error = "empty NAME";
            return false;
        }
    }
    return true;
}

}  // namespace

bool Parse(const std::vector<std::string>& args, Command* command, std::string* error) {
    Command c;
    if (HelpOrVersion(args, &c)) {
        *command = c;
        return true;
    }

    bool verb_known = false;
    bool reply_size_set = false;
    std::vector<std::string> operands;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        const bool is_option =
            !options_done && arg.size() > 1 && arg[0] == '-' && !IsNumberLike(arg);
        if (!is_option) {
            if (!verb_known) {
                if (!VerbNamed(arg, &c.verb)) {
                    *error = UnknownCommand(arg);
                    return false;
                }
                verb_known = true;
            } else {
                operands.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        if (!AllowedFor(c.verb, verb_known, arg)) {
            *error = "unknown option " + Quoted(arg) +
                     (verb_known ? "" : " (command options follow the command)");
            return false;
        }
        if (TakesValue(arg) && !has_value) {
            if (i + 1 == args.size()) {
                *error = "option " + Quoted(arg) + " needs a value";
                return false;
            }
            value = args[++i];
        } else if (!TakesValue(arg) && has_value) {
            *error = "option " + Quoted(arg) + " takes no value";
            return false;
        }
        if (!SetOption(arg, value, &c, &reply_size_set, error)) return false;
    }

    if (!verb_known) {
        *error = "no command given";
        return false;
    }
    if (!SetOperands(std::move(operands), reply_size_set, &c, error)) return false;
    *command = c;
    return true;
}

size_t ItemAlignment(const std::string& item) {
    const std::string kind = item.substr(0, item.find(':'));
    if (item.find(':') == std::string::npos || kind.size() < 2 ||
        (kind[0] != 'i' && kind[0] != 'u'))
        return 1;
    const std::string bits = kind.substr(1);
    if (bits == "16") return 2;
    if (bits == "32") return 4;
    if (bits == "64") return 8;
    return 1;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Holds a space, two digits and the terminating zero.
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += byte;
    }
    return text;
}

std::string HexCompact(const std::vector<uint8_t>& bytes) {
    std::string text;
    char byte[3];
    for (uint8_t b : bytes) {
        snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

// Offers readings of untyped reply bytes: as a number when the size is 1, 2, 4 or 8, and as text
// when it looks like text. Both can apply: "hi" and two zero bytes give an i32 and a str. Numbers
// are read in this machine's byte order.
std::vector<Decoded> Decode(const std::vector<uint8_t>& bytes) {
    std::vector<Decoded> out;
    // The unsigned reading is added only for a negative value, as otherwise it would repeat the
    // same digits. A single ff gives i8 -1 and u8 255; 7f gives just i8 127.
    auto both = [&](const char* s, const char* u, int64_t sv, uint64_t uv) {
        out.push_back({s, std::to_string(sv)});
        if (sv < 0) out.push_back({u, std::to_string(uv)});
    };
    switch (bytes.size()) {
    case 1: both("i8", "u8", Load<int8_t>(bytes), Load<uint8_t>(bytes)); break;
    case 2: both("i16", "u16", Load<int16_t>(bytes), Load<uint16_t>(bytes)); break;
    case 4: both("i32", "u32", Load<int32_t>(bytes), Load<uint32_t>(bytes)); break;
    case 8: both("i64", "u64", Load<int64_t>(bytes), Load<uint64_t>(bytes)); break;
    default: break;
    }
    // Text: printable bytes, then nothing but zeros (a terminator and the
    // untouched rest of the buffer).
    size_t end = 0;
    while (end < bytes.size() && isprint(bytes[end])) ++end;
    const bool zeros_after = std::all_of(bytes.begin() + static_cast<long>(end), bytes.end(),
                                         [](uint8_t b) { return b == 0; });
    // At least two printable bytes are needed, as one alone is more likely a small number. Any
    // nonzero byte after the text rules it out.
    if (end >= 2 && zeros_after)
        out.push_back({"str", std::string(bytes.begin(), bytes.begin() + static_cast<long>(end))});
    return out;
}

std::string DescribeStatus(int status) {
    std::string text = std::to_string(status);
    if (status == 89) text += " (type not supported)";
    return text;
}

// `reply` holds the bytes to show and `length` what the server replied; the cut is reported when
// `length` is larger. Up to 16 bytes fit on the reply line itself, and more become a hex dump.
std::string FormatReply(int status, const std::vector<uint8_t>& reply, size_t length) {
    std::ostringstream out;
    out << "status " << status << "\n";
    out << "reply " << length << (length == 1 ? " byte" : " bytes");
    if (length > reply.size()) out << " (cut to the buffer's " << reply.size() << ")";
    constexpr size_t kRow = 16;
    if (reply.size() <= kRow) {
        out << (reply.empty() ? "" : ": ") << Hex(reply) << "\n";
    } else {
        // Rows of 16 with offsets; a zero tail (the part of the buffer that
        // a short reply left as it was) is summed up in one line.
        out << ":\n";
        size_t used = reply.size();
        while (used > 0 && reply[used - 1] == 0) --used;
        // Rounds up to whole rows, and shows at least one even if all bytes are zero. With 64
        // bytes of which the last nonzero is at index 19, `used` is 20 and (20 + 15) / 16 gives 2
        // rows; the line at offset 0020 then sums up the other 32 bytes.
        const size_t rows = std::max<size_t>(1, (used + kRow - 1) / kRow);
        char offset[32];
        for (size_t r = 0; r < rows; ++r) {
            const auto from = reply.begin() + static_cast<long>(r * kRow);
            // Clamped because the last row may be shorter than 16 bytes.
            const auto to =
                reply.begin() + static_cast<long>(std::min(reply.size(), (r + 1) * kRow));
            snprintf(offset, sizeof offset, "  %04zx  ", r * kRow);
            out << offset << Hex(std::vector<uint8_t>(from, to)) << "\n";
        }
        if (rows * kRow < reply.size()) {
            snprintf(offset, sizeof offset, "  %04zx  ", rows * kRow);
            const size_t rest = reply.size() - rows * kRow;
            out << offset << "zero to the end (" << rest << (rest == 1 ? " byte)\n" : " bytes)\n");
        }
    }
    for (const Decoded& d : Decode(reply)) out << "as " << d.kind << ": " << d.text << "\n";
    return out.str();
}

std::string FormatReplyJson(const std::string& name, uint16_t type, int status,
                            const std::vector<uint8_t>& reply, size_t length) {
    std::ostringstream out;
    out << "{\"name\":" << JsonString(name) << ",\"type\":" << type << ",\"status\":" << status
        << ",\"reply\":\"" << HexCompact(reply) << "\",\"reply_length\":" << length
        << ",\"cut\":" << (length > reply.size() ? "true" : "false");
    const std::vector<Decoded> decoded = Decode(reply);
    if (!decoded.empty()) {
        out << ",\"decoded\":{";
        for (size_t i = 0; i < decoded.size(); ++i) {
            // Decode's numeric readings are plain decimal digits and go in unquoted; only "str"
            // holds free text that needs quoting.
            const bool number = decoded[i].kind != "str";
            out << (i ? "," : "") << JsonString(decoded[i].kind) << ":"
                << (number ? decoded[i].text : JsonString(decoded[i].text));
        }
        out << "}";
    }
    out << "}\n";
    return out.str();
}

std::string ScopeText(const NameRow& row) {
    if (row.remote)
        return row.global && row.name.find('/') == std::string::npos ? "global" : "remote";
    return row.system ? "system" : "user";
}

std::string StateText(const NameRow& row) {
    return row.live ? "live" : row.activatable ? "activatable" : "stale";
}

namespace {

// The USER column: the name, else the number, else "-".
std::string UserText(const NameRow& row) {
    // A negative uid means that the user is not known.
    if (!row.user.empty()) return Printable(row.user);
    return row.uid >= 0 ? std::to_string(row.uid) : "-";
}

// The UNIT column: the unit, else the executable, else "-".
std::string UnitText(const NameRow& row) {
    if (!row.nodes.empty()) return "nodes " + Printable(row.nodes);
    if (!row.unit.empty()) return Printable(row.unit);
    return row.executable.empty() ? "-" : Printable(row.executable);
}

// Writes an absent text as null, so a JSON reader need not treat "" as a special case.
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

}  // namespace

std::string FormatList(const std::vector<NameRow>& rows) {
    // A name may hold anything a directory entry can: printed safely, so no
    // name can forge a row.
    std::vector<std::string> names;
    for (const NameRow& r : rows) names.push_back(Printable(r.name));
    size_t width = 4;  // "NAME"
    for (const std::string& name : names) width = std::max(width, name.size());
    size_t user_width = 4;  // "USER"
    for (const NameRow& r : rows) user_width = std::max(user_width, UserText(r).size());
    size_t state_width = 7;  // "STATE", "stale" and two spaces
    for (const NameRow& r : rows) state_width = std::max(state_width, StateText(r).size() + 2);
    std::ostringstream out;
    auto line = [&](const std::string& name, const std::string& pid, const std::string& state,
                    const std::string& scope, const std::string& user, const std::string& unit) {
        out << name << std::string(width - name.size() + 2, ' ') << pid
            << std::string(pid.size() < 8 ? 8 - pid.size() : 1, ' ') << state
            << std::string(state_width - state.size(), ' ') << scope
            << std::string(8 - scope.size(), ' ') << user
            << std::string(user_width - user.size() + 2, ' ') << unit << "\n";
    };
    line("NAME", "PID", "STATE", "SCOPE", "USER", "UNIT");
    for (size_t i = 0; i < rows.size(); ++i)
        line(names[i], rows[i].pid > 0 ? std::to_string(rows[i].pid) : "-", StateText(rows[i]),
             ScopeText(rows[i]), UserText(rows[i]), UnitText(rows[i]));
    return out.str();
}

std::string FormatListJson(const std::string& directory, const std::vector<NameRow>& rows) {
    std::ostringstream out;
    out << "{\"directory\":" << JsonString(directory) << ",\"names\":[";
    for (size_t i = 0; i < rows.size(); ++i)
        out << (i ? "," : "") << "{\"name\":" << JsonString(rows[i].name)
            << ",\"pid\":" << rows[i].pid << ",\"live\":" << (rows[i].live ? "true" : "false")
            << ",\"scope\":\"" << ScopeText(rows[i]) << "\""
            << ",\"uid\":" << (rows[i].uid >= 0 ? std::to_string(rows[i].uid) : "null")
            << ",\"user\":" << JsonOrNull(rows[i].user) << ",\"unit\":" << JsonOrNull(rows[i].unit)
            << ",\"executable\":"
            << JsonOrNull(rows[i].executable)
            // Only where they say something: a listing of plain names stays as it was.
            << (rows[i].activatable ? ",\"activatable\":true" : "")
            << (rows[i].nodes.empty() ? "" : ",\"nodes\":" + JsonString(rows[i].nodes)) << "}";
    out << "]}\n";
    return out.str();
}

// Needs at least one sample, since front() and back() are used unchecked. The vector is taken by
// value, so sorting does not disturb the caller's order.
Stats Summarize(std::vector<double> samples_us) {
    std::sort(samples_us.begin(), samples_us.end());
    const size_t n = samples_us.size();
    Stats s;
    s.min = samples_us.front();
    s.max = samples_us.back();
    // An even count takes the mean of the two middle samples: for n = 4 those at indexes 1 and 2.
    s.median = n % 2 ? samples_us[n / 2] : (samples_us[n / 2 - 1] + samples_us[n / 2]) / 2;
    // Nearest rank: the smallest sample with at least 99% at or below it.
    // ceil(0.99 n) in integers, free of rounding.
    const size_t rank = (99 * n + 99) / 100;
    // The rank counts from 1, hence the - 1. For n = 100 it is 9999 / 100 = 99, the second largest
    // sample; for n = 5 it is 594 / 100 = 5, the maximum. For n = 1 it is 1, so the index never
    // drops below 0.
    s.p99 = samples_us[rank - 1];
    return s;
}

std::string FormatStats(const std::string& name, uint16_t type, size_t count, const Stats& stats) {
    std::ostringstream out;
    out << count << (count == 1 ? " round trip" : " round trips") << " to " << Quoted(name)
        << ", type " << TypeText(type) << "\n"
        << "min " << Micros(stats.min) << " us, median " << Micros(stats.median) << " us, p99 "
        << Micros(stats.p99) << " us, max " << Micros(stats.max) << " us\n";
    return out.str();
}

// Holds the same figures as the text form, rounded to one decimal as well, but the type is decimal
// here because JSON has no hex numbers.
std::string FormatStatsJson(const std::string& name, uint16_t type, size_t count,
                            const Stats& stats) {
    std::ostringstream out;
    out << "{\"name\":" << JsonString(name) << ",\"type\":" << type << ",\"count\":" << count
        << ",\"min_us\":" << Micros(stats.min) << ",\"median_us\":" << Micros(stats.median)
        << ",\"p99_us\":" << Micros(stats.p99) << ",\"max_us\":" << Micros(stats.max) << "}\n";
    return out.str();
}

// Returns the text with its surrounding quotes. The output is valid UTF-8 even if the input is
// not.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8Length(text, at);
        if (length == 0) {
            // Each byte that starts no well-formed sequence becomes one U+FFFD, and the scan
            // resumes at the next byte, so the damage does not spread to good characters after it.
            // The original byte cannot be recovered from the output.
            out += "\\ufffd";
            ++at;
            continue;
        }
        const unsigned char ch = static_cast<unsigned char>(text[at]);
        if (length > 1) {
            out.append(text, at, length);
        } else if (ch == '"') {
            out += "\\\"";
        } else if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            // JSON requires escapes for the control characters below 0x20; DEL is escaped along
            // with them.
            out += "\\t";
        } else if (ch < 0x20 || ch == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
        at += length;
    }
    return out + "\"";
}

// Makes text fit for a terminal: well-formed, harmless characters stay, a backslash is doubled,
// and other bytes become \xNN. An invalid byte is escaped alone, so the following text is still
// read correctly.
std::string Printable(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t length = Utf8Length(text, at);
        const bool odd = length == 0 || IsOdd(CodePoint(text, at, length));
        if (length == 0) length = 1;
        if (!odd) {
            out.append(text, at, length);
        } else if (text[at] == '\\') {
            out += "\\\\";
        } else {
            // Escapes the bytes of an odd character, not its code point: U+202E comes out as
            // \xe2\x80\xae. Invalid bytes thus share one notation with odd characters.
            for (size_t i = 0; i < length; ++i) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[at + i]));
                out += esc;
            }
        }
        at += length;
    }
    return out;
}

}  // namespace msgkit::cli
