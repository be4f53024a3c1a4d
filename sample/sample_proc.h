// The sample server's processing module: what each sample message and pulse
// does.  sample_ser decodes them and calls these handlers.
//
// State: one stored value, the -f and -p settings, a count of each kind of
// pulse, and the clients waiting for a delayed reply.
//
//   In(v)           stores v; status 0.
//   Out             replies the stored value (0 at start); status 0.
//   InOut(v)        replies v + p (32-bit, wrapping); status 0.
//   Delayed(v)      replies v + p at the next timer tick, status 0.  Any
//                   number of clients may wait; each is answered once.  One
//                   that has gone away meanwhile is forgotten silently.
//   Vectors         replies {size = length, the data bytes in reverse order,
//                   at most capacity of them}, status 0.  The data is read from
//                   the client in chunks of at most 64 KiB, so any length
//                   works with a fixed buffer.  A negative length or capacity,
//                   or a length beyond the data actually sent, fails the
//                   client's send with EINVAL.
//   Cmd             sends PULSE_SELF to the server's own channel; status 0.
//   Self            counts the self pulses.
//   Pulse(v)        counts the client pulses and stores v, as In does.
//   Timer           counts the ticks, answers the delayed clients, and
//                   notifies the client registered with
//                   MSG_EVENT_FOR_DELIVERING, with the tick count as the value.
//
// -f prints one line per exchange on standard output and a summary of the
// counts when the server ends.  -p sets the number that InOut and Delayed add
// (100 unless given).
//
// Clients still waiting for a delayed reply when the server ends are not
// answered: their sends fail when the name goes away.
#pragma once

#include <msgkit/ipc.h>

// Keeps the settings and marks the module initialised (pp), so that
// CloseSample runs when the server ends.  Returns 0.
int InitSample(int f, int p);
// With -f, prints the summary of the counts.  Returns 0.
int CloseSample();

// Message handlers: each returns the reply status, or -1 when it has replied
// (or will reply) to rcvid itself.
int Cmd();
int In(int value);
int Out(void* reply);                              // stores 4 bytes into reply
int InOut(int value, void* reply);                 // stores 4 bytes into reply
int Delayed(int value, int rcvid);                 // -1: replied at the next tick
int Vectors(int length, int capacity, int rcvid);  // -1: replied itself

// Pulse handlers; their results are ignored.
int Self();
int Pulse(int value);
int Timer();

// The timer that sends PULSE_TIMER once a second, and the server's
// connection to its own channel (the target of PULSE_SELF).
extern ipc::timer_t timer;
extern int coid_copy;
