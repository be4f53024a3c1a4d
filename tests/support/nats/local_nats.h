// What the gateway tests and gateway_bench need to run a nats-server of
// their own on loopback: the executable, a free port, and whether it
// listens yet.
#pragma once

#include <string>

namespace msgkit::test {

// The nats-server executable: /usr/sbin, /usr/bin, then PATH ("" when
// there is none).
std::string NatsServerPath();
// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int FreePort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);
// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectTcp(int port);

}  // namespace msgkit::test
