// The twice service, class-based.
#include <string.h>

#include <msgkit/server/SServer.h>
#include <msgkit/server/ServerMain.h>

#include "protocol.h"

class STwice : public SServer {
public:
    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override {
        // The base runs first, so the name and sizes set below replace whatever it stores through
        // the same pointers.
        SServer::Initialization(argc, argv, path, flags, r_size, p_size);
        *path = kTwiceName;
        *r_size =
            sizeof(twice_msg_t) > GENERIC_RECEIVE_SIZE ? sizeof(twice_msg_t) : GENERIC_RECEIVE_SIZE;
        *p_size = sizeof(int32_t);
    }
    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                   ipc::_msg_info* info) override {
        msg_type_t type;
        memcpy(&type, msg, sizeof type);
        if (type != MSG_TWICE) return SServer::ProcessMsg(rcvid, msg, reply, reply_len, info);
        twice_msg_t m{};
        // Copies no more than arrived and no more than m holds; bytes a short message lacks stay
        // zero from the initializer, so a missing value is answered with 0.
        memcpy(&m, msg, info->msglen < int(sizeof m) ? info->msglen : sizeof m);
        const int32_t twice = 2 * m.value;
        // Fills exactly the four bytes Initialization sets in *p_size; a larger reply needs that
        // raised too.
        memcpy(reply, &twice, sizeof twice);
        *reply_len = sizeof twice;
        return STATUS_OK;
    }
};

int main(int argc, char** argv) { return ServerMain<STwice>(argc, argv); }
