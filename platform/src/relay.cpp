// The gateway's calls (see relay.h) that are not about sending or
// receiving.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <msgkit/relay.h>

#include "names.h"
#include "state.h"

namespace ipc {
using namespace detail;

namespace {

int CopyOut(const std::string& text, char* out, size_t size) {
    if (out == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (text.size() >= size) {
        errno = ERANGE;
        return -1;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

}  // namespace

int relay_target(int rcvid, char* out, size_t size) {
    std::string target;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        auto c = FindRcvid(rcvid);
        if (!c) {
            errno = ESRCH;
            return -1;
        }
        target = c->routed_to;
    }
    if (target.empty()) {
        errno = ENOENT;
        return -1;
    }
    return CopyOut(target, out, size);
}

int relay_publish_names(const relay_name* names, size_t count) {
    if (names == nullptr && count > 0) {
        errno = EFAULT;
        return -1;
    }
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const std::string node(names[i].node, strnlen(names[i].node, sizeof names[i].node));
        const std::string name(names[i].name, strnlen(names[i].name, sizeof names[i].name));
        if (node.size() == sizeof names[i].node || name.size() == sizeof names[i].name ||
            names::ValidateRemote((node + "/" + name).c_str()) == -1)
            continue;
        text += node + "\t" + name + "\t" + (names[i].global ? "1" : "0") + "\n";
    }
    State& s = St();
    names::Claim claim;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto ch = s.gateway_chid != 0 ? FindChannel(s.gateway_chid) : nullptr;
        if (!ch || ch->destroyed) {
            errno = EPERM;
            return -1;
        }
        claim.socket_path = ch->claim.socket_path;
    }
    return names::PublishRemote(claim, text);
}

int node_name(uint32_t nd, char* out, size_t size) {
    std::string node;
    if (nd == 0) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == -1) return -1;
        node = host;
    } else {
        std::lock_guard<std::mutex> lock(St().mu);
        if (nd > St().nodes.size()) {
            errno = ENOENT;
            return -1;
        }
        node = St().nodes[nd - 1];
    }
    return CopyOut(node, out, size);
}

}  // namespace ipc
