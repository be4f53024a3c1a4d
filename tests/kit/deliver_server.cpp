// kit-deliver-server: the generic server plus MSG_DELIVER, so that tests can
// make service code notify the registered client.
#include <string.h>

#include "deliver_protocol.h"
#include "kit_test_server.h"

namespace {

class SDeliver : public msgkit::test::KitTestServer {
public:
    SDeliver() : KitTestServer(kDeliverName, sizeof(int)) {}

protected:
    int Serve(msg_type_t type, int, void* msg, void* reply, int* reply_len,
              ipc::_msg_info*) override {
        if (type != MSG_DELIVER) return kPassOn;
        msg_deliver_t request;
        memcpy(&request, msg, sizeof request);
        const int result = pp->DeliverEvent(request.value);
        memcpy(reply, &result, sizeof result);
        *reply_len = sizeof result;
        return STATUS_OK;
    }
};

}  // namespace

int main(int argc, char** argv) { return ServerMain<SDeliver>(argc, argv); }
