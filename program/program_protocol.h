// The program service's one request, shared by its servers and clients.
#pragma once

#include <msgkit/server/protocol.h>

// MSG_FUNC: a 2-byte request, answered with a status and no data.
constexpr msg_type_t MSG_FUNC = 0x300;
