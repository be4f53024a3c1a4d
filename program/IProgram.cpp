/*
 * Sends the service's one request on the proxy's connection and keeps the result.
 */
#include <msgkit/program/IProgram.h>

#include <msgkit/program/program_protocol.h>

IProgram::IProgram() { name = "program"; }

int IProgram::Func() {
    msg_header_t msg{MSG_FUNC};
    rc = ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
    return rc;
}
