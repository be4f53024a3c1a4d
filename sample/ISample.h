// Client proxy of the "sample" service: one call per exchange.
//
//   ISample sample;                  // name is "sample"
//   if (sample.Open() == -1) err(1, "sample");
//   int v;
//   sample.In(5);                    // the server stores 5
//   sample.Out(&v);                  // v == 5
//
// Every operation returns the server's reply status (or the platform's result
// for Pulse), -1 with errno when the exchange failed, and keeps it in `rc`.
// Out-parameters are written whatever the result; after a failed exchange
// they hold 0.
#pragma once

#include <msgkit/sample/sample_protocol.h>
#include <msgkit/server/IServer.h>

class ISample : public IServer {
public:
    ISample();
    ~ISample();

    int Cmd();
    int In(int value);
    int Out(int* out);
    int InOut(int value, int* out);
    int Delayed(int value, int* out);  // blocks until the server replies
    // Sends `length` bytes of `data`; the reply data lands in `buffer`, whose
    // capacity is `*size` on entry; on return `*size` is the server's figure,
    // which may exceed the capacity (never more than the capacity is written).
    // A negative length or capacity is refused: -1, EINVAL, nothing sent.
    int Vectors(char* data, int length, char* buffer, int* size);
    int Pulse(int value);  // returns once the pulse is sent
};
