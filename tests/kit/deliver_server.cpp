// kit-deliver-server: the generic server plus MSG_DELIVER, so that tests can
// make service code notify the registered client.
#include <stdlib.h>
#include <string.h>

#include <msgkit/server/SServer.h>
#include <msgkit/server/ServerMain.h>

#include "deliver_protocol.h"

namespace {

class SDeliver : public SServer {
public:
    // The base runs first, so the assignments after it have the last word on the name and the
    // reply size; the flags and the receive size stay as the base leaves them.
    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override {
        SServer::Initialization(argc, argv, path, flags, r_size, p_size);
        *path = kDeliverName;
        *p_size = sizeof(int);
    }

    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                   ipc::_msg_info* info) override {
        // The whole struct is copied before its type is known, so value counts only once the type
        // has matched.
        msg_deliver_t request;
        memcpy(&request, msg, sizeof request);
        if (request.type != MSG_DELIVER)
            return SServer::ProcessMsg(rcvid, msg, reply, reply_len, info);
        const int result = pp->DeliverEvent(request.value);
        memcpy(reply, &result, sizeof result);
        *reply_len = sizeof result;
        return STATUS_OK;
    }
};

}  // namespace

int main(int argc, char** argv) { return ServerMain<SDeliver>(argc, argv); }
