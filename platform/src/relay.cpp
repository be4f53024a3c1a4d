// The gateway's calls (see relay.h).
#include <errno.h>

#include <msgkit/relay.h>

namespace ipc {

name_attach_t* relay_attach(unsigned) {
    errno = ENOSYS;
    return nullptr;
}

int relay_target(int, char*, size_t) {
    errno = ENOSYS;
    return -1;
}

int relay_open(const char*, const char*, int, relay_event_fn, void*) {
    errno = ENOSYS;
    return -1;
}

size_t relay_reply_length() { return 0; }

int relay_publish_names(const relay_name*, size_t) {
    errno = ENOSYS;
    return -1;
}

int node_name(uint32_t, char*, size_t) {
    errno = ENOSYS;
    return -1;
}

}  // namespace ipc
