#include "call.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <msgkit/ipc.h>

#include <msgkit/server/IServer.h>
#include <msgkit/server/protocol.h>

#include "output.h"

namespace msgkit::cli {
namespace {

// Takes a saved errno, not the global one, since building the text around it may change errno. Two
// values get words of their own; the rest go through strerror.
std::string ExchangeError(int e, const Command& c) {
    if (e == ETIMEDOUT) return "no reply within " + std::to_string(c.timeout_ms) + " ms";
    if (e == ESRCH) return "the server went away";
    return strerror(e);
}

// The errno's name as a description writes it ("EINVAL"), for the few a
// server fails a send with.
std::string ErrnoName(int e) {
    static const struct {
        int value;
        const char* name;
    } kNames[] = {{EPERM, "EPERM"},     {ENOENT, "ENOENT"},       {EIO, "EIO"},
                  {EAGAIN, "EAGAIN"},   {ENOMEM, "ENOMEM"},       {EACCES, "EACCES"},
                  {EBUSY, "EBUSY"},     {EEXIST, "EEXIST"},       {EINVAL, "EINVAL"},
                  {ENOSPC, "ENOSPC"},   {ERANGE, "ERANGE"},       {ENOSYS, "ENOSYS"},
                  {ENOTSUP, "ENOTSUP"}, {ETIMEDOUT, "ETIMEDOUT"}, {EBADMSG, "EBADMSG"}};
    for (const auto& n : kNames)
        if (n.value == e) return n.name;
    return "";
}

}  // namespace

bool ReadInterface(const std::string& name, iface::Interface* out, std::string* why, int* status) {
    *status = kExitFailed;
    std::string text(4096, '\0');
    ssize_t n;
    // The description may be larger than a first guess: ask again with room.
    while ((n = ipc::name_describe(name.c_str(), &text[0], text.size())) >=
           static_cast<ssize_t>(text.size()))
        text.resize(static_cast<size_t>(n) + 1);
    if (n == -1) {
        const int e = errno;
        ipc::name_entry entry;
        if (e == ENOENT && ipc::name_query(name.c_str(), &entry) == 0 && entry.live == 0)
            *why = "stale name (its server, pid " + std::to_string(entry.pid) + ", is gone)";
        else if (e == ENOENT)
            *why = "no such name";
        else if (e == ENODATA)
            *why = "its server publishes no interface description";
        else
            *why = strerror(e);
        return false;
    }
    text.resize(static_cast<size_t>(n));
    std::string error;
    if (!iface::Parse(text, out, &error)) {
        *why = "its interface description does not parse: " + error;
        return false;
    }
    return true;
}

// Splits at the first '=', so "path=a=b" becomes the field "path" with the value "a=b". A word
// without '=' becomes a name with an empty value; the command-line parser has already refused
// those for `call`.
std::vector<iface::Argument> Arguments(const std::vector<std::string>& fields) {
    std::vector<iface::Argument> args;
    for (const std::string& f : fields) {
        const size_t eq = f.find('=');
        args.push_back({f.substr(0, eq), eq == std::string::npos ? "" : f.substr(eq + 1)});
    }
    return args;
}

std::string FormatCallReply(const std::vector<iface::Value>& values,
                            const std::vector<uint8_t>& rest) {
    std::string out;
    for (const iface::Value& v : values) out += v.name + ": " + Printable(v.text) + "\n";
    if (!rest.empty())
        out += "(" + std::to_string(rest.size()) + " more bytes: " + Hex(rest) + ")\n";
    return out;
}

std::string FormatCallReplyJson(const std::string& name, const iface::Message& message, int status,
                                const std::string& status_name,
                                const std::vector<iface::Value>& values, size_t reply_bytes,
                                const std::vector<uint8_t>& rest) {
    std::string out = "{\"name\":" + JsonString(name) + ",\"message\":" + JsonString(message.name) +
                      ",\"type\":" + std::to_string(message.number) +
                      ",\"status\":" + std::to_string(status);
    if (!status_name.empty()) out += ",\"status_name\":" + JsonString(status_name);
    out += ",\"reply\":{";
    for (size_t i = 0; i < values.size(); ++i)
        out += std::string(i ? "," : "") + JsonString(values[i].name) + ":" + values[i].json;
    out += "},\"reply_bytes\":" + std::to_string(reply_bytes);
    if (!rest.empty()) out += ",\"rest\":\"" + HexCompact(rest) + "\"";
    return out + "}\n";
}

int Describe(const Command& c) {
    iface::Interface described;
    std::string why;
    int status = kExitFailed;
    if (!ReadInterface(c.name, &described, &why, &status))
        return Fail(status, "cannot describe '" + Printable(c.name) + "': " + why);
    Print(c, c.json ? iface::FormatJson(described) : iface::FormatText(described));
    return kExitOk;
}

int Call(const Command& c) {
    iface::Interface described;
    std::string why;
    int status = kExitFailed;
    if (!ReadInterface(c.name, &described, &why, &status))
        return Fail(status, "cannot call '" + Printable(c.name) + "': " + why);
    const iface::Message* message = described.FindMessage(c.message);
    if (message == nullptr) {
        std::string names;
        for (const iface::Section& s : described.sections)
            for (const iface::Message& m : s.messages)
                names += (names.empty() ? "" : ", ") + m.name;
        return Fail(kExitUsage, "'" + Printable(c.name) + "' has no message '" +
                                    Printable(c.message) + "' (its messages: " + names + ")");
    }
    std::vector<uint8_t> request;
    size_t reply_size = 0;
    if (!iface::Encode(*message, Arguments(c.fields), &request, &reply_size, &why)) {
        return Fail(kExitUsage, Printable(why));
    }
    if (c.reply_size != 0) reply_size = c.reply_size;

    IServer client;
    client.name = c.name.c_str();
    if (client.Open() == -1) {
        const int e = errno;
        return Fail(kExitFailed,
                    "cannot open '" + Printable(c.name) +
                        "': " + (e == ENOENT ? std::string("no such name") : ExchangeError(e, c)));
    }
    std::vector<uint8_t> reply(reply_size);
    ipc::iov_t siov, riov;
    ipc::SETIOV(&siov, request.data(), request.size());
    ipc::SETIOV(&riov, reply.data(), reply.size());
    size_t replied = 0;
    status = ipc::MsgSendvl(client.coid, &siov, 1, &riov, reply.empty() ? 0 : 1, &replied);
    if (status == -1) {
        const int e = errno;
        std::string meaning;
        for (const iface::Error& err : message->errors)
            if (err.name == ErrnoName(e)) meaning = err.doc.empty() ? "" : " (" + err.doc + ")";
        return Fail(kExitFailed, message->name + " to '" + Printable(c.name) +
                                     "' failed: " + ExchangeError(e, c) + meaning);
    }
    // Decoded from what the server replied, never from the zeros beyond.
    reply.resize(std::min(replied, reply.size()));
    size_t used = 0;
    const std::vector<iface::Value> values = iface::Decode(message->reply, reply, &used);
    const std::vector<uint8_t> rest(
        reply.begin() + static_cast<std::ptrdiff_t>(std::min(used, reply.size())), reply.end());
    const std::string status_name = described.StatusName(*message, status);
    if (replied > reply_size && !c.quiet)
        fprintf(stderr,
                "msgkit: warning: the reply of %zu bytes was cut to the %zu the buffer holds\n",
                replied, reply_size);
    Print(c, c.json
                 ? FormatCallReplyJson(c.name, *message, status, status_name, values, replied, rest)
                 : FormatCallReply(values, rest));
    if (status != STATUS_OK)
        return Fail(kExitStatus, "'" + Printable(c.name) + "' replied status " +
                                     std::to_string(status) +
                                     (status_name.empty() ? "" : " (" + status_name + ")") +
                                     " to " + message->name);
    return kExitOk;
}

}  // namespace msgkit::cli
