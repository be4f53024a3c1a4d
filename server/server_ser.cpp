#include "server_ser.h"

#include <err.h>
#include <string.h>

#include "protocol.h"

bool pp = false;

void se_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size) {
    parms_t parms{};
    OptProc(argc, argv, &parms);
    InitServer();
    pp = true;
    *path = "server";
    *flags = 0;
    *r_size = GENERIC_RECEIVE_SIZE;
    *p_size = 0;  // no generic reply carries data
}

void se_Completing() {
    if (pp) {
        CloseServer();
        pp = false;
    }
    ServerFixCompleting();
}

void se_ChannelDepended(int) {}

int se_ProcessMsg(int rcvid, void* msg, void*, int* reply_len, ipc::_msg_info*) {
    msg_type_t type;
    memcpy(&type, msg, sizeof type);
    *reply_len = 0;
    switch (type) {
    case MSG_IO_CONNECT:
    case MSG_IO_CLOSE:
        return STATUS_OK;
    case MSG_COMPLETE:
        return Complete(&is_srr_running);
    case MSG_EVENT_FOR_DELIVERING:
        return EventForDelivering(
            rcvid, &static_cast<msg_event_for_delivering_t*>(msg)->event);
    default:
        warnx("unsupported command type=%d", type);
        return STATUS_NOT_SUPPORTED;
    }
}

void se_ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info*) {
    switch (pulse->code) {
    case PULSE_COMPLETE:
        CompleteByPulse(&is_srr_running);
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
        warnx("unsupported pulse code=%d", pulse->code);
        break;
    }
}
