// procedural-program-client: calls pr_Func on the running "program" server
// (either flavour) and prints its result; with -s it then stops the server.
#include <err.h>
#include <stdio.h>
#include <unistd.h>

#include <msgkit/ipc.h>

#include "plain_usage.h"
#include "program_lib.h"
#include "protocol.h"

int main(int argc, char** argv) {
    bool stop = false;
    opterr = 0;  // the usage text is the only diagnostic
    int c;
    while ((c = getopt(argc, argv, "s")) != -1) {
        if (c != 's') {
            Usage();
            return 1;
        }
        stop = true;
    }
    if (argv[optind] != nullptr) {
        Usage();
        return 1;
    }

    int coid = pr_Open();
    if (coid == -1) err(1, "Can not connect to '%s'", pr_name);
    if (pr_Func(coid) == -1) err(1, "pr_Func failed");
    printf("pr_Func returned %d\n", pr_Rc());
    if (stop) {
        msg_header_t msg{MSG_COMPLETE};
        if (ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0) == -1)
            err(1, "Can not stop '%s'", pr_name);
    }
    pr_Close(coid);
    return 0;
}
