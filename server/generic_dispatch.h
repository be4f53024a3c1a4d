// The generic protocol's dispatch, shared by both flavours of the generic
// server: they differ only in who carries out a stop or a registration.
#pragma once

#include <err.h>
#include <string.h>

#include <msgkit/ipc.h>

#include <msgkit/server/protocol.h>

// Handles a generic message: connect and close get 0, MSG_COMPLETE calls
// `complete()`, MSG_EVENT_FOR_DELIVERING calls `register_event(rcvid,
// event)`, anything else is warned about and gets STATUS_NOT_SUPPORTED.  No
// reply carries data.
template <class Complete, class RegisterEvent>
int DispatchGenericMsg(int rcvid, void* msg, int* reply_len, Complete complete,
                       RegisterEvent register_event) {
    msg_type_t type;
    memcpy(&type, msg, sizeof type);
    *reply_len = 0;
    switch (type) {
    case MSG_IO_CONNECT:
    case MSG_IO_CLOSE:
        return STATUS_OK;
    case MSG_COMPLETE:
        return complete();
    case MSG_EVENT_FOR_DELIVERING:
        return register_event(rcvid, &static_cast<msg_event_for_delivering_t*>(msg)->event);
    default:
        warnx("unsupported command type=%d", type);  // unsigned 16 bits: never negative
        return STATUS_NOT_SUPPORTED;
    }
}

// Handles a generic pulse: the stop pulse calls `complete_by_pulse()`, a
// disconnect releases the client's scoid, the platform's other codes are
// ignored, anything else is warned about.
template <class CompleteByPulse>
void DispatchGenericPulse(const ipc::_pulse* pulse, CompleteByPulse complete_by_pulse) {
    const int code = pulse->code;
    switch (code) {
    case PULSE_COMPLETE:
        complete_by_pulse();
        break;
    case ipc::_PULSE_CODE_DISCONNECT:
        ipc::ConnectDetach(pulse->scoid);  // the client is gone; nothing to report
        break;
    case ipc::_PULSE_CODE_UNBLOCK:
    case ipc::_PULSE_CODE_THREADDEATH:
    case ipc::_PULSE_CODE_COIDDEATH:
    case ipc::_PULSE_CODE_NET_ACK:
    case ipc::_PULSE_CODE_NET_UNBLOCK:
    case ipc::_PULSE_CODE_NET_DETACH:
        break;
    default:
        warnx("unsupported pulse code=%d", code);
        break;
    }
}
