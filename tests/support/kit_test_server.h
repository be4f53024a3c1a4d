// The skeleton of the tests' servers on the class-based kit: the generic
// server under the name of a test protocol, which serves the message types
// of that protocol and passes every other message on to the generic server.
//
//   class SBusy : public msgkit::test::KitTestServer {
//   public:
//       SBusy() : KitTestServer(kBusyName) {}
//   protected:
//       int Serve(msg_type_t type, int rcvid, void* msg, void* reply, int* reply_len,
//                 ipc::_msg_info* info) override { ... or return kPassOn; }
//   };
//   int main(int argc, char** argv) { return ServerMain<SBusy>(argc, argv); }
#pragma once

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <msgkit/server/SServer.h>
#include <msgkit/server/ServerMain.h>
#include <msgkit/server/protocol.h>

namespace msgkit::test {

class KitTestServer : public SServer {
public:
    // Attaches `name`, with a reply buffer of `reply_size` bytes (0: the
    // generic server's).
    explicit KitTestServer(const char* name, int reply_size = 0)
        : name_(name), reply_size_(reply_size) {}

    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override {
        SServer::Initialization(argc, argv, path, flags, r_size, p_size);
        *path = name_;
        if (reply_size_ > 0) *p_size = reply_size_;
    }

    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len, ipc::_msg_info* info) final {
        msg_header_t header;
        memcpy(&header, msg, sizeof header);
        const int status = Serve(header.type, rcvid, msg, reply, reply_len, info);
        return status == kPassOn ? SServer::ProcessMsg(rcvid, msg, reply, reply_len, info) : status;
    }

protected:
    // What Serve returns for a message it leaves to the generic server: no
    // status of the kit.
    static constexpr int kPassOn = INT_MIN;

    // Serves a message of `type` as ProcessMsg would, or returns kPassOn.
    virtual int Serve(msg_type_t type, int rcvid, void* msg, void* reply, int* reply_len,
                      ipc::_msg_info* info) = 0;

    // Prints `line` at once: tests read the output while the server runs.
    static void Say(const char* line) {
        puts(line);
        fflush(stdout);
    }

private:
    const char* name_;
    int reply_size_;
};

}  // namespace msgkit::test
