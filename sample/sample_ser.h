// Procedural sample server: the five engine callbacks of the "sample"
// service.  They parse the options (sample_opt), attach "sample", start a
// timer that sends the server PULSE_TIMER once a second, hand each sample
// message and pulse to the processing module (sample_proc.h), and pass
// everything else to the procedural generic server (se_ functions).
//
// An entry sets the engine's pointers to these functions and calls Run:
//
//   Initialization = sa_Initialization;  Completing = sa_Completing;
//   ChannelDepended = sa_ChannelDepended;
//   ProcessMsg = sa_ProcessMsg;          ProcessPulse = sa_ProcessPulse;
//   Run(argc, argv);
#pragma once

#include <msgkit/ipc.h>

void sa_Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                       int* p_size);
void sa_Completing();
void sa_ChannelDepended(int coid);
int sa_ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info);
void sa_ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info);
