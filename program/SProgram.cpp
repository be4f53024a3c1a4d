/*
 * Answers MSG_FUNC through a processing object and hands other requests and pulses to SServer.
 * Initialization creates the object, ProcessMsg calls it and Completing deletes it, sharing the
 * inherited pointer pp, which is cast back to PProgram at each use.
 */
#include <msgkit/program/SProgram.h>

#include <string.h>

#include <msgkit/program/OProgram.h>
#include <msgkit/program/PProgram.h>
#include <msgkit/program/program_protocol.h>

void SProgram::Initialization(int argc, char** argv, const char** path, unsigned* flags,
                              int* r_size, int* p_size) {
    OProgram opt;
    OProgram::parms_t parms;
    // Exits the process on any argument, before anything is allocated.
    opt.OptProc(argc, argv, &parms);
    pp = new PProgram;
    *path = "program";
    *flags = 0;
    *r_size = GENERIC_RECEIVE_SIZE;
    *p_size = 1;
}

void SProgram::Completing() {
    // Through its own class: PServer's destructor is not virtual.
    if (pp != nullptr) {
        delete static_cast<PProgram*>(pp);
        // Cleared so the base call below sees no dangling pointer.
        pp = nullptr;
    }
    SServer::Completing();
}

void SProgram::ChannelDepended(int coid) { SServer::ChannelDepended(coid); }

int SProgram::ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) {
    msg_type_t type;
    memcpy(&type, msg, sizeof type);
    *reply_len = 0;
    // Returns with the reply length still 0: a status without data.
    if (type == MSG_FUNC) return static_cast<PProgram*>(pp)->Func();
    return SServer::ProcessMsg(rcvid, msg, reply, reply_len, info);
}

void SProgram::ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) {
    SServer::ProcessPulse(pulse, info);
}
