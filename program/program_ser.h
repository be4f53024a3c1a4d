// Procedural program service, server side: the five engine callbacks of the
// "program" server, which handles MSG_FUNC and passes everything else to the
// procedural generic server.
#pragma once

#include <msgkit/ipc.h>

#include <msgkit/program/program_protocol.h>
#include <msgkit/server/server_ser.h>

void pr_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size);
void pr_Completing();
void pr_ChannelDepended(int coid);
int pr_ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info);
void pr_ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info);

// ---------------------------------------------------------------------------
// Supplied by the program that links this module (besides OptProc and the
// generic functions of server_ser.h).

// Prepare and release the program's processing part; results are ignored.
int InitProgram();
int CloseProgram();
// MSG_FUNC; the result is the reply status (-1: no reply is sent).
int Func();
