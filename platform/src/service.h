// The service manager's side of a server: readiness and stop
// notifications, and listening sockets it passes in (socket activation).
#pragma once

#include <string>

namespace ipc::service {

// Sends `state` to $NOTIFY_SOCKET.  1 sent, 0 no manager asked for it,
// -1 and errno.
int Notify(const char* state);

// The listening socket the manager passed for `path` ($LISTEN_FDS for this
// process, a listening SOCK_SEQPACKET socket bound at `path`), made
// non-blocking; -1 when there is none.  Each one is handed out once.
int TakeListener(const std::string& path);

}  // namespace ipc::service
