// What the client side's files share: how a connection is opened (used by
// name_open, name_describe and the relay's relay_open alike).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "names.h"

namespace ipc::detail {

// What a connection's hello says beyond the client's coid (see
// wire::HelloRole), and the event socket it hands over when the
// connection has one of its own.
struct Introduction {
    uint8_t role = 0;
    std::string text;
    int event_fd = -1;
    uint16_t request = 0;          // the connect message's subtype (relay.h)
    std::string* reply = nullptr;  // takes the connect's reply (up to RELAY_DESCRIBE_MAX)
};

// Connects to the socket at `to.path`, introduces itself and sends the
// connect message; the coid, or -1 with errno as name_open.  `prepare`
// runs under the state lock once the coid exists.
int Open(const names::Address& to, const Introduction& intro, int flags, const std::function<int(int)>& prepare);

// How far the server filled the reply buffer of this thread's last send.
size_t ReplyExtent();

}  // namespace ipc::detail
