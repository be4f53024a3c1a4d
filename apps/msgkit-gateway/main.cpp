// msgkit-gateway: this node's gateway to the other nodes, over NATS.
#include <err.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <msgkit/gateway/envelope.h>
#include <msgkit/gateway/gateway.h>
#include <msgkit/version.h>

namespace msgkit::gateway {
extern const char kUsageText[];  // usage_text.cpp, made from usage.txt
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        puts("msgkit-gateway " MSGKIT_VERSION);
        return 0;
    }
    msgkit::gateway::Options options;
    std::string error;
    if (!msgkit::gateway::ParseOptions(argc, argv, &options, &error)) {
        warnx("%s (see --help)", error.c_str());
        return 2;
    }
    if (options.help) {
        // The usage section's %C is the executable's name, as `use` shows it.
        std::string text = msgkit::gateway::kUsageText;
        for (size_t at = text.find("%C"); at != std::string::npos; at = text.find("%C", at))
            text.replace(at, 2, "msgkit-gateway");
        fputs(text.c_str(), stdout);
        return 0;
    }
    if (options.print_permissions) {
        if (options.node.empty()) {
            warnx("--print-nats-permissions needs --node NODE");
            return 2;
        }
        fputs(
            msgkit::gateway::NatsPermissions(options.prefix, options.node, options.globals).c_str(),
            stdout);
        return 0;
    }
    int status = msgkit::gateway::Run(options);
    fflush(stdout);
    fflush(stderr);
    // Workers may still wait in a send to a server that does not answer:
    // end without running destructors under them.
    _exit(status);
}
