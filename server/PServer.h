// Processing part of the generic server: carries out the generic requests
// (stop, event registration) and lets service code notify the client that
// registered an event.  A service's processing class derives from it.
#pragma once

#include <msgkit/ipc.h>

class PServer {
public:
    PServer();
    // Not virtual: the owner deletes the object through its own class.
    ~PServer();

    // MSG_COMPLETE: clears *running; returns the reply status 0.
    int Complete(bool* running);
    // PULSE_COMPLETE: clears *running.
    void CompleteByPulse(bool* running);
    // MSG_EVENT_FOR_DELIVERING: keeps `rcvid` and a copy of *event, replacing
    // any earlier registration (the latest sender wins); returns 0.  The
    // dispatch has already refused a sender that may not take the
    // registration of another user (see protocol.h).
    int EventForDelivering(int rcvid, ipc::sigevent* event);
    // Delivers the registered event with `value` as its value.  Returns 3
    // (STATUS_NOT_REGISTERED) when no client registered (nothing is sent),
    // else the platform's result (0, or -1 with errno), also kept in
    // `status`.  The registration stays for later deliveries.
    int DeliverEvent(int value);

protected:
    int status;           // result of the last delivery
    int rcvid;            // client that registered; 0 means none
    ipc::sigevent event;  // its event, meaningful while rcvid is not 0
};
