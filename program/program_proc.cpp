/*
 * Supplies a processing part that succeeds without doing anything.
 */
#include <msgkit/program/program_proc.h>

#include <msgkit/server/protocol.h>

int InitProgram() { return 0; }

int CloseProgram() { return 0; }

int Func() { return STATUS_OK; }
