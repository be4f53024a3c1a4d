// Procedural generic server: the five engine callbacks for the kit's generic
// protocol (stop, event registration, connect/close, disconnect pulses), and
// the fallback of procedural services for what they do not handle.
//
// A generic server sets the engine's pointers to the se_ functions; a service
// sets them to its own and calls se_Completing, se_ChannelDepended,
// se_ProcessMsg and se_ProcessPulse for the rest, with the `info` the
// engine gave: it tells who may stop the server (see protocol.h).
#pragma once

#include <msgkit/ipc.h>

#include <msgkit/engine/server_fix.h>

void se_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size);
void se_Completing();
void se_ChannelDepended(int coid);
int se_ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info);
void se_ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info);

// True while a processing part is initialised.  One flag per server, shared
// by every procedural module linked into it: a service sets it for its own
// processing part and clears it before calling se_Completing.
extern bool pp;

// ---------------------------------------------------------------------------
// Supplied by the program that links this module.

// Options record of a procedural server.  The generic and program servers
// have no options and leave it alone; the sample server fills both fields.
struct parms_t {
    bool f;
    int p;
};

// Parses the command line into *parms; returns only for an accepted command
// line, otherwise shows the usage text and exits with status 1.
void OptProc(int argc, char** argv, parms_t* parms);

// Prepare and release the processing part; results are ignored.
int InitServer();
int CloseServer();

// MSG_COMPLETE: the server stops only if *running is cleared; the result is
// the reply status.
int Complete(bool* running);
// PULSE_COMPLETE: as Complete, without a reply.
void CompleteByPulse(bool* running);
// MSG_EVENT_FOR_DELIVERING: `event` lies in the receive buffer, which the
// next receive overwrites, so a keeper copies it.  The result is the reply
// status.  Stops and registrations that the sender may not make (see
// protocol.h) never reach these three.
int EventForDelivering(int rcvid, ipc::sigevent* event);
