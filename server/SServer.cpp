#include "SServer.h"

#include <err.h>
#include <string.h>

#include "OServer.h"
#include "protocol.h"

SServer::SServer() : pp(nullptr) {}

SServer::~SServer() = default;

void SServer::Initialization(int argc, char** argv, const char** path, unsigned* flags,
                             int* r_size, int* p_size) {
    OServer opt;
    OServer::parms_t parms;
    opt.OptProc(argc, argv, &parms);
    pp = new PServer;
    *path = "server";
    *flags = 0;
    *r_size = GENERIC_RECEIVE_SIZE;
    *p_size = 1;
}

void SServer::Completing() {
    if (pp != nullptr) {
        delete pp;
        pp = nullptr;
    }
    ServerFixCompleting();
}

void SServer::ChannelDepended(int) {}

int SServer::ProcessMsg(int rcvid, void* msg, void*, int* reply_len, ipc::_msg_info*) {
    msg_type_t type;
    memcpy(&type, msg, sizeof type);
    *reply_len = 0;
    switch (type) {
    case MSG_IO_CONNECT:
    case MSG_IO_CLOSE:
        return STATUS_OK;
    case MSG_COMPLETE:
        return pp->Complete(&is_srr_running);
    case MSG_EVENT_FOR_DELIVERING:
        return pp->EventForDelivering(rcvid,
                                      &static_cast<msg_event_for_delivering_t*>(msg)->event);
    default:
        warnx("unsupported command type=%d", type);  // unsigned 16 bits: never negative
        return STATUS_NOT_SUPPORTED;
    }
}

void SServer::ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info*) {
    int code = pulse->code;
    switch (code) {
    case PULSE_COMPLETE:
        pp->CompleteByPulse(&is_srr_running);
        break;
    case ipc::_PULSE_CODE_DISCONNECT:
        ipc::ConnectDetach(pulse->scoid);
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
