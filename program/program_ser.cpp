#include <msgkit/program/program_ser.h>

#include <string.h>

#include <msgkit/server/protocol.h>

void pr_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size) {
    parms_t parms{};
    OptProc(argc, argv, &parms);
    // The program's processing part takes the place of the generic one:
    // InitServer is never called here.
    InitProgram();
    pp = true;
    *path = "program";
    *flags = 0;
    *r_size = GENERIC_RECEIVE_SIZE;
    *p_size = 0;  // no reply carries data
}

void pr_Completing() {
    if (pp) {
        CloseProgram();
        pp = false;  // so se_Completing does not call CloseServer
    }
    se_Completing();
}

void pr_ChannelDepended(int coid) { se_ChannelDepended(coid); }

int pr_ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
    msg_type_t type;
    memcpy(&type, msg, sizeof type);
    *reply_len = 0;
    if (type == MSG_FUNC) return Func();
    return se_ProcessMsg(rcvid, msg, reply, reply_len, info);
}

void pr_ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) { se_ProcessPulse(pulse, info); }
