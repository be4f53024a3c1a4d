#include "PProgram.h"

#include "protocol.h"

int PProgram::Func() { return STATUS_OK; }
