// gateway-echo-client: a client process of gateway-echo-server for the
// gateway suite, so that a test can run clients on other nodes and kill
// them at will.
//
//   gateway-echo-client echo NAME CLIENT   one MSG_ECHO; prints
//                                          "status S nd N node X label L"
//   gateway-echo-client hold NAME          one MSG_HOLD; prints "held" once
//                                          sent, "returned R errno E" if it ends
//
// Exit status 0 done, 1 a failed exchange, 2 NAME could not be opened, 3 a
// bad command line.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <msgkit/ipc.h>

#include "echo_protocol.h"

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    const std::string what = argv[1];
    const int coid = ipc::name_open(argv[2], 0);
    if (coid == -1) {
        printf("open %s: errno %d\n", argv[2], errno);
        return 2;
    }
    if (what == "echo" && argc == 4) {
        const echo_request_t request{MSG_ECHO, 0, atoi(argv[3]), 1};
        echo_reply_t reply{};
        const int status = ipc::MsgSend(coid, &request, sizeof request, &reply, sizeof reply);
        printf("status %d nd %u node %s label %s\n", status, reply.nd, reply.node, reply.label);
        return status == 0 && reply.client == request.client ? 0 : 1;
    }
    if (what == "hold" && argc == 3) {
        printf("held\n");
        fflush(stdout);
        const msg_header_t hold{MSG_HOLD};
        const int rc = ipc::MsgSend(coid, &hold, sizeof hold, nullptr, 0);
        printf("returned %d errno %d\n", rc, rc == -1 ? errno : 0);
        return 1;
    }
    return 3;
}
