#include <msgkit/server/IServer.h>

#include <errno.h>

#include <msgkit/server/protocol.h>

IServer::IServer() : coid(-1), rc(0), name(nullptr) {}

IServer::~IServer() { Close(); }

int IServer::Open() {
    if (coid != -1) return 0;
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
