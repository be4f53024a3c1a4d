/*
 * Answers the service's one request with success, doing no work.
 */
#include <msgkit/program/PProgram.h>

#include <msgkit/server/protocol.h>

int PProgram::Func() { return STATUS_OK; }
