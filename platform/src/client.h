// What the client side's files (open.cpp, send.cpp, started.cpp,
// describe.cpp) share, and how a connection is opened, which the relay's
// relay_open uses too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include <msgkit/ipc.h>

#include "names.h"
#include "state.h"
#include "transport.h"
#include "wire.h"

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
int Open(const names::Address& to, const Introduction& intro, int flags,
         const std::function<int(int)>& prepare);

// How far the server filled the reply buffer of this thread's last send.
size_t ReplyExtent();

constexpr int kMaxIov = wire::kMaxParts;

// This thread's send timeout (SetSendTimeout), 0 for none.
extern thread_local int send_timeout_ms;

// The client connection `coid`, or null with EBADF.
std::shared_ptr<ClientConn> OpenConnection(int coid);
size_t Total(const iov_t* iov, size_t parts);
// Streams [offset, offset + length) of the message back to the server.
int ServeRead(const transport::Link& link, const iovec* send, int sparts, size_t total,
              uint32_t offset, uint32_t length, long deadline_ms);
// What a reply or error frame makes of the send.
int Outcome(const wire::ServerFrame& f);
// Ends an exchange whose connection can no longer be trusted.
int GiveUp(ClientConn& conn);
// Makes the connection's region when a send is due to have one (the
// caller holds `conn.exchange`).
void MakeRegionWhenDue(ClientConn& conn, size_t total, size_t cap);

// Whether a send waits for a send of another thread on the same connection.
enum class Turn { kWait, kOrSkip };
// One send and its reply, through the region or the socket.
int Exchange(int coid, const iov_t* siov, size_t sparts, const iov_t* riov, size_t rparts,
             Turn turn);

}  // namespace ipc::detail
