// twice-client N: asks the twice server for twice N, prints it and stops
// the server.
#include <err.h>
#include <stdio.h>
#include <stdlib.h>

#include <msgkit/server/IServer.h>

#include "protocol.h"

class ITwice : public IServer {
public:
    ITwice() { name = kTwiceName; }
    // Returns the reply status; *out holds the answer when it is 0.
    int Twice(int32_t value, int32_t* out) {
        twice_msg_t msg{MSG_TWICE, value};
        rc = ipc::MsgSend(coid, &msg, sizeof msg, out, sizeof *out);
        return rc;
    }
};

int main(int argc, char** argv) {
    if (argc != 2) errx(1, "usage: twice-client N");
    ITwice twice;
    if (twice.Open() == -1) err(2, "open %s", twice.name);
    int32_t answer = 0;
    if (twice.Twice(atoi(argv[1]), &answer) != 0) err(3, "twice");
    printf("twice %s is %d\n", argv[1], answer);
    return twice.Complete() == 0 ? 0 : 4;
}
