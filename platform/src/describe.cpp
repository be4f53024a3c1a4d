// name_describe: the description a server published for its name, read
// here or asked of the gateway for another node's.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "client.h"
#include "names.h"

namespace ipc {
using namespace detail;

namespace {

// Asks the gateway for the description of "NODE/NAME" on a connection of
// its own, which serves that one question and is dropped.
int DescribeRemote(const char* name, std::string* text) {
    names::Address to;
    if (names::Route(name, &to) == -1) return -1;
    Introduction intro;
    intro.role = wire::kHelloRouted;
    intro.text = to.target;
    intro.request = RELAY_DESCRIBE;
    intro.reply = text;
    const int coid = Open(to, intro, 0, [](int) { return 0; });
    if (coid == -1) return -1;
    ConnectDetach(coid);
    if (text->empty()) {
        errno = ENODATA;
        return -1;
    }
    return 0;
}

}  // namespace

ssize_t name_describe(const char* name, char* out, size_t size) {
    if (out == nullptr && size > 0) {
        errno = EFAULT;
        return -1;
    }
    std::string text;
    const bool remote = name != nullptr && strchr(name, '/') != nullptr;
    if ((remote ? DescribeRemote(name, &text) : names::ReadInterface(name, &text)) == -1) {
        // A global name that no server here holds: the gateway asks a node
        // that serves it.
        names::Entry global;
        if (remote || errno != ENOENT || !names::FindGlobal(name, &global) ||
            DescribeRemote(name, &text) == -1)
            return -1;
    }
    const size_t n = std::min(size, text.size());
    if (n > 0) memcpy(out, text.data(), n);
    if (n < size) out[n] = '\0';
    return static_cast<ssize_t>(text.size());
}

}  // namespace ipc
