// msgkit's gateway: carries connections of this node's clients to servers
// on other nodes, and connections of other nodes' clients to the servers
// exported here, over NATS.
#pragma once

#include <string>
#include <vector>

namespace msgkit::gateway {

struct Options {
    std::string node;                  // empty: the host name
    std::vector<std::string> servers;  // NATS URLs
    std::vector<std::string> exports;  // names served to other nodes ("*": all)
    std::vector<std::string> globals;  // names served as global names
    std::string prefix = "msgkit";
    int heartbeat_ms = 1000;
    int node_timeout_ms = 3000;
    bool system = false;  // the gateway entry in the system scope
    std::string creds;
    std::string nkey_seed;
    std::string user;  // password from $MSGKIT_NATS_PASSWORD
    std::string token_file;
    bool tls = false;
    std::string tls_ca;
    std::string tls_cert;
    std::string tls_key;
    // Logging in to a NATS that lets anyone in: only for a trial on one
    // machine, since whoever reaches it reads and forges the traffic.
    bool insecure = false;
    // Limits, each warned about when hit.
    int max_names = 1024;           // names this node advertises ('*' included)
    int max_jobs = 128;             // opens and sends queued or running, per origin node
    int max_workers = 256;          // threads serving other nodes' sends
    int max_unassembled_mib = 256;  // pieces of unfinished messages, per node
    int max_memory_mib = 256;       // everything held here for one origin node's sends
    int max_opens = 1000;           // opens a second taken from one origin node
    int max_sessions = 4096;        // sessions one origin node may hold here
    bool verbose = false;
    bool help = false;
    bool print_permissions = false;
};

// Reads the command line (argv[0] first).  False with `error` set when it
// is wrong.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// `url` with any password or token in it replaced by "***", for messages.
std::string RedactUrl(const std::string& url);
// `url` without any user, password or token in it.
std::string WithoutCredentials(const std::string& url);

// Runs the gateway until SIGTERM or SIGINT.  Returns the exit status: 0
// after a clean stop, 1 when it could not start (a line on stderr says why).
int Run(const Options& options);

}  // namespace msgkit::gateway
