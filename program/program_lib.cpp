/*
 * Wraps opening, one request and closing as plain functions joined by the coid that pr_Open
 * returns.
 */
#include <msgkit/program/program_lib.h>

#include <msgkit/ipc.h>

#include <msgkit/program/program_protocol.h>

const char* pr_name = "program";

namespace {

// One value for the process, not per connection or thread.
int rc = 0;  // result of the last pr_Func

}  // namespace

int pr_Func(int coid) {
    msg_header_t msg{MSG_FUNC};
    rc = ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
    return rc;
}

int pr_Rc() { return rc; }

int pr_Open() { return ipc::name_open(pr_name, 0); }

int pr_Close(int coid) { return ipc::name_close(coid); }
