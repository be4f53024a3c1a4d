// Processing part of the procedural program server.  InitProgram,
// CloseProgram and Func are declared in program_ser.h: this module supplies
// them, and a server with another processing part links its own instead.
#pragma once

#include <msgkit/program/program_ser.h>
