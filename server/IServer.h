// Client side of a kit server: the base of the client proxies.
//
//   IProgram client;            // the proxy sets `name`
//   if (client.Open() == -1) err(1, "open");
//   client.Func();              // proxies send on `coid`, keep the result in `rc`
//
// The connection is opened by Open() (a constructor cannot: the proxy stores
// the name only after this base is built) and closed by Close() or the
// destructor, which waits for a busy server no longer than name_close does.
// `coid` is -1 while not connected.
#pragma once

#include <msgkit/ipc.h>

class IServer {
public:
    IServer();
    ~IServer();
    IServer(const IServer&) = delete;
    IServer& operator=(const IServer&) = delete;

    // Opens the connection to the server called `name`; returns 0, or -1 with
    // errno (ENOENT: no such server).  An open connection is kept (returns 0);
    // one the platform closed (its server went away, or a send timed out) is
    // let go and opened anew.
    int Open();
    // Closes the connection, if any.
    void Close();
    // True while the connection is open: made, and not closed since by
    // Close or by the platform.
    bool IsOpen() const;

    // Generic requests every kit server understands; each returns the send's
    // result and keeps it in `rc`.
    int Complete();                                      // stop message
    int CompleteByPulse();                               // stop pulse
    int EventForDelivering(const ipc::sigevent& event);  // register an event

    int coid;
    int rc;
    const char* name;
};
