#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <msgkit/gateway/envelope.h>
#include <msgkit/gateway/gateway.h>

namespace msgkit::gateway {
namespace {

bool Number(const char* text, int min, int* out, long max = 3600000) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

void SplitUrls(const char* text, std::vector<std::string>* out) {
    std::string all(text);
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        if (comma > at) out->push_back(all.substr(at, comma - at));
        at = comma + 1;
    }
}

}  // namespace

std::string RedactUrl(const std::string& url) {
    // scheme://user:password@host, scheme://token@host
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t at = url.find('@', start);
    if (at == std::string::npos) return url;
    size_t slash = url.find('/', start);
    if (slash != std::string::npos && slash < at) return url;
    size_t colon = url.find(':', start);
    if (colon != std::string::npos && colon < at)
        return url.substr(0, colon + 1) + "***" + url.substr(at);
    return url.substr(0, start) + "***" + url.substr(at);
}

std::string WithoutCredentials(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const size_t at = url.find('@', start);
    const size_t slash = url.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

namespace {

// An option without a value sets its flag: false when `arg` is none.
bool SetFlag(const std::string& arg, Options* o) {
    static const struct {
        const char* name;
        bool Options::*flag;
    } kFlags[] = {
        {"--help", &Options::help},
        {"-h", &Options::help},
        {"--system", &Options::system},
        {"--tls", &Options::tls},
        {"--insecure", &Options::insecure},
        {"--verbose", &Options::verbose},
        {"--print-nats-permissions", &Options::print_permissions},
    };
    for (const auto& f : kFlags)
        if (arg == f.name) {
            o->*f.flag = true;
            return true;
        }
    return false;
}

bool IsLimit(const std::string& arg) {
    return arg == "--max-names" || arg == "--max-jobs" || arg == "--max-workers" ||
           arg == "--max-unassembled" || arg == "--max-memory" || arg == "--max-opens" ||
           arg == "--max-sessions";
}

bool IsCredential(const std::string& arg) {
    return arg == "--creds" || arg == "--nkey-seed" || arg == "--user" || arg == "--token-file" ||
           arg == "--tls-ca" || arg == "--tls-cert" || arg == "--tls-key";
}

bool TakesValue(const std::string& arg) {
    return IsLimit(arg) || IsCredential(arg) || arg == "--node" || arg == "--nats" ||
           arg == "--export" || arg == "--export-global" || arg == "--prefix" ||
           arg == "--heartbeat" || arg == "--node-timeout";
}

// One of the --max-* options, within its bounds.
bool SetLimit(const std::string& arg, const char* v, Options* o, std::string* error) {
    int* out = arg == "--max-names"         ? &o->max_names
               : arg == "--max-jobs"        ? &o->max_jobs
               : arg == "--max-workers"     ? &o->max_workers
               : arg == "--max-unassembled" ? &o->max_unassembled_mib
               : arg == "--max-memory"      ? &o->max_memory_mib
               : arg == "--max-opens"       ? &o->max_opens
                                            : &o->max_sessions;
    const long max = arg == "--max-names" ? static_cast<long>(kMaxAdvertisedNames)
                     : arg == "--max-unassembled" || arg == "--max-memory" ? 4095
                     : arg == "--max-opens" || arg == "--max-sessions"     ? 1000000
                                                                           : 65536;
    // Two workers at least: one takes messages from NATS (an unblock
    // among them) while another is blocked in a send.
    const int min = arg == "--max-workers" ? 2 : 1;
    if (!Number(v, min, out, max)) {
        *error = "bad number for " + arg + " (" + std::to_string(min) + " to " +
                 std::to_string(max) + "): " + v;
        return false;
    }
    return true;
}

// --export or --export-global.
bool AddExport(const std::string& arg, const char* v, Options* o, std::string* error) {
    bool any = strcmp(v, "*") == 0;
    if (!any && !ValidName(v)) {
        *error = std::string("bad name to export: ") + v;
        return false;
    }
    if (arg == "--export-global") {
        if (any) {
            *error = "--export-global takes a name, not '*'";
            return false;
        }
        o->globals.push_back(v);
    } else {
        o->exports.push_back(v);
    }
    return true;
}

// An option that takes a value, given it in `v`; the --nats URLs go to
// `servers`.
bool SetValue(const std::string& arg, const char* v, Options* o, std::vector<std::string>* servers,
              std::string* error) {
    if (IsLimit(arg)) return SetLimit(arg, v, o, error);
    if (arg == "--node") {
        if (!ValidName(v, kMaxNodeLength)) {
            *error = std::string("bad node name: ") + v;
            return false;
        }
        o->node = v;
    } else if (arg == "--nats") {
        SplitUrls(v, servers);
    } else if (arg == "--export" || arg == "--export-global") {
        return AddExport(arg, v, o, error);
    } else if (arg == "--prefix") {
        if (!*v || strpbrk(v, " \t\r\n*>") || v[0] == '.' || v[strlen(v) - 1] == '.' ||
            strstr(v, "..")) {
            *error = std::string("bad subject prefix: ") + v;
            return false;
        }
        o->prefix = v;
    } else if (arg == "--heartbeat" || arg == "--node-timeout") {
        int* out = arg == "--heartbeat" ? &o->heartbeat_ms : &o->node_timeout_ms;
        if (!Number(v, 1, out)) {
            *error = "bad number of milliseconds for " + arg + ": " + v;
            return false;
        }
    } else {
        std::string* out = arg == "--creds"        ? &o->creds
                           : arg == "--nkey-seed"  ? &o->nkey_seed
                           : arg == "--user"       ? &o->user
                           : arg == "--token-file" ? &o->token_file
                           : arg == "--tls-ca"     ? &o->tls_ca
                           : arg == "--tls-cert"   ? &o->tls_cert
                                                   : &o->tls_key;
        *out = v;
    }
    return true;
}

// What the options say together.
bool CheckTogether(const Options& o, std::string* error) {
    if (o.tls_cert.empty() != o.tls_key.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (o.node_timeout_ms <= o.heartbeat_ms) {
        *error = "--node-timeout must be longer than --heartbeat";
        return false;
    }
    return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    std::vector<std::string> servers;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (SetFlag(arg, o)) continue;
        if (!TakesValue(arg)) {
            *error = "unknown argument: " + arg;
            return false;
        }
        if (i + 1 >= argc) {
            *error = "option " + arg + " needs a value";
            return false;
        }
        if (!SetValue(arg, argv[++i], o, &servers, error)) return false;
    }
    if (!CheckTogether(*o, error)) return false;
    if (!servers.empty()) o->servers = servers;
    if (o->servers.empty()) o->servers.push_back("nats://127.0.0.1:4222");
    return true;
}

}  // namespace msgkit::gateway
