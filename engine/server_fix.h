// Procedural server engine: the fixed part of a server whose five callbacks
// are plain functions reached through the pointers below.
//
// An entry assigns all five pointers to one service's functions, calls
// Run(argc, argv) once, and makes sure the Completing callback runs once at
// every exit of the process (an atexit hook).  The engine's state is
// module-wide, so there is one engine per process.
#pragma once

#include <msgkit/ipc.h>

// Running flag: tested before every receive; a callback clears it to stop.
extern bool is_srr_running;

// The callbacks, all null until the entry sets them.
extern void (*Initialization)(int argc, char** argv, const char** path, unsigned* flags,
                              int* r_size, int* p_size);
extern void (*Completing)();
extern void (*ChannelDepended)(int coid);
extern int (*ProcessMsg)(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info);
extern void (*ProcessPulse)(ipc::_pulse* pulse, ipc::_msg_info* info);

// Start-up (Initialization, buffers, name, self connection, ChannelDepended),
// then the receive/dispatch/reply loop; returns when the loop ends.  A null
// callback, or a failed start-up, ends the process with status 1.
void Run(int argc, char** argv);

// Releases what the start-up acquired, whatever point it reached; the
// service's Completing calls it as its last step.
void ServerFixCompleting();
