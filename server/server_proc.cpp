#include <msgkit/server/server_proc.h>

#include <msgkit/server/protocol.h>
#include <msgkit/server/server_ser.h>

namespace {

int status;           // result of the latest delivery
int rcvid = 0;        // client that registered an event; 0: none
ipc::sigevent event;  // its event, meaningful while rcvid is not 0

}  // namespace

int InitServer() {
    rcvid = 0;
    return 0;
}

int CloseServer() {
    rcvid = 0;
    return 0;
}

int Complete(bool* running) {
    *running = false;
    return STATUS_OK;
}

void CompleteByPulse(bool* running) { *running = false; }

int EventForDelivering(int sender, ipc::sigevent* sender_event) {
    // The latest sender wins; the event is copied out of the receive buffer.
    rcvid = sender;
    event = *sender_event;
    return STATUS_OK;
}

int DeliverEvent(int value) {
    if (rcvid == 0) return STATUS_NOT_REGISTERED;
    event.sigev_value.sival_int = value;
    status = ipc::MsgDeliverEvent(rcvid, &event);
    return status;
}
