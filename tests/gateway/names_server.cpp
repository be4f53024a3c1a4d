// gateway-names-server PREFIX FROM COUNT: attaches the names PREFIXi for i
// in [FROM, FROM + COUNT), prints "attached" and sleeps until killed; the
// names are only there to be listed and exported.
#include <err.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <msgkit/ipc.h>

int main(int argc, char** argv) {
    if (argc != 4) errx(2, "usage: gateway-names-server PREFIX FROM COUNT");
    // Each name holds a few descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const long from = atol(argv[2]), count = atol(argv[3]);
    for (long i = from; i < from + count; ++i) {
        const std::string name = argv[1] + std::to_string(i);
        if (ipc::name_attach(nullptr, name.c_str(), 0) == nullptr)
            err(1, "cannot attach %s", name.c_str());
    }
    printf("attached\n");
    fflush(stdout);
    for (;;) pause();
}
