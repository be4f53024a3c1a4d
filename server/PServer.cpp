/*
 * Clears the caller's running flag on a stop request, and keeps a single registered client and its
 * event for DeliverEvent to use repeatedly.
 */
#include <msgkit/server/PServer.h>

#include <msgkit/server/protocol.h>

PServer::PServer() : status(0), rcvid(0), event{} {}

PServer::~PServer() = default;

int PServer::Complete(bool* running) {
    *running = false;
    return STATUS_OK;
}

void PServer::CompleteByPulse(bool* running) { *running = false; }

int PServer::EventForDelivering(int rcvid, ipc::sigevent* event) {
    // A copy: *event lies in the receive buffer, which the next receive
    // overwrites.
    this->rcvid = rcvid;
    this->event = *event;
    return STATUS_OK;
}

int PServer::DeliverEvent(int value) {
    if (rcvid == 0) return STATUS_NOT_REGISTERED;
    // Written into the kept copy, so it replaces the value the client registered with.
    event.sigev_value.sival_int = value;
    status = ipc::MsgDeliverEvent(rcvid, &event);
    return status;
}
