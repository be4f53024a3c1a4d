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

// Whether the manager passed this process a listening socket for a name
// `name` (the last part of `path`) in another directory than `path`'s: the
// server was started for another scope than the one it claims in.
bool PassedForElsewhere(const std::string& path);

// Whether a listening SOCK_SEQPACKET socket is bound at `path` in this
// network namespace (the kernel's list of Unix sockets), without
// connecting to it: a service manager's socket, say, that starts its
// server at the first connection.
bool ListenerAt(const std::string& path);

}  // namespace ipc::service
