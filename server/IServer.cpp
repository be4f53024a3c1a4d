#include <msgkit/server/IServer.h>

#include <errno.h>
#include <poll.h>

#include <msgkit/server/protocol.h>

IServer::IServer() : coid(-1), rc(0), name(nullptr) {}

IServer::~IServer() { Close(); }

namespace {

// The platform closes a connection whose send timed out or whose server
// went away: its descriptor is then hung up, while the coid stays until
// it is detached.
bool ClosedByPlatform(int coid) {
    pollfd p{ipc::ConnectFd(coid), 0, 0};
    return p.fd == -1 || (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLNVAL)) != 0);
}

}  // namespace

bool IServer::IsOpen() const { return coid != -1 && !ClosedByPlatform(coid); }

int IServer::Open() {
    if (coid != -1 && !ClosedByPlatform(coid)) return 0;
    if (coid != -1) {
        ipc::ConnectDetach(coid);  // nobody would take a close message
        coid = -1;
    }
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    coid = ipc::name_open(name, 0);
    return coid == -1 ? -1 : 0;
}

void IServer::Close() {
    if (coid == -1) return;
    ipc::name_close(coid);
    coid = -1;
}

int IServer::Complete() {
    msg_header_t msg{MSG_COMPLETE};
    rc = ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
    return rc;
}

int IServer::CompleteByPulse() {
    rc = ipc::MsgSendPulse(coid, -1, PULSE_COMPLETE, 0);
    return rc;
}

int IServer::EventForDelivering(const ipc::sigevent& event) {
    msg_event_for_delivering_t msg{};
    msg.type = MSG_EVENT_FOR_DELIVERING;
    msg.event = event;
    rc = ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
    return rc;
}
