#include "harness.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace msgkit::test {

int RawConnect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

int RunTestServer(const char* name, std::function<void(const ipc::_pulse&)> on_pulse) {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, name, 0);
    if (attach == nullptr) return 10;
    alignas(8) char buf[256];
    ipc::_msg_info info;
    ipc::sigevent kept{};
    int kept_rcvid = 0;
    int held = 0;  // a message answered later
    for (;;) {
        const int rcvid = ipc::MsgReceive(attach->chid, buf, sizeof buf, &info);
        if (rcvid == -1) continue;
        if (rcvid == 0) {
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            if (on_pulse) on_pulse(p);
            if (p.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(p.scoid);
            continue;
        }
        uint16_t type;
        memcpy(&type, buf, sizeof type);
        if (type == ipc::_IO_CONNECT || type == ipc::_IO_CLOSE) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            continue;
        }
        if (held != 0) {
            ipc::MsgReply(held, 1, nullptr, 0);
            held = 0;
        }
        Request rq{};
        memcpy(&rq, buf, info.msglen < static_cast<int>(sizeof rq) ? static_cast<size_t>(info.msglen) : sizeof rq);
        switch (rq.op) {
        case kEcho:
            ipc::MsgReply(rcvid, rq.value, buf + sizeof rq,
                          info.msglen > static_cast<int>(sizeof rq) ? static_cast<size_t>(info.msglen) - sizeof rq : 0);
            break;
        case kReplyBytes: {
            std::vector<unsigned char> out(static_cast<size_t>(rq.value));
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
            ipc::MsgReply(rcvid, 0, out.data(), out.size());
            break;
        }
        case kReadAll: {
            std::vector<unsigned char> piece(64 * 1024);
            uint64_t sum = 0;
            size_t offset = 0;
            for (;;) {
                const ssize_t n = ipc::MsgRead(rcvid, piece.data(), piece.size(), offset);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) sum += piece[static_cast<size_t>(i)];
                offset += static_cast<size_t>(n);
            }
            const int status = offset == static_cast<size_t>(info.srcmsglen) ? 0 : -2;
            ipc::MsgReply(rcvid, status, &sum, sizeof sum);
            break;
        }
        case kReadWhole: {
            std::vector<unsigned char> whole(static_cast<size_t>(info.srcmsglen));
            const ssize_t n = ipc::MsgRead(rcvid, whole.data(), whole.size(), 0);
            uint64_t sum = 0;
            for (unsigned char c : whole) sum += c;
            ipc::MsgReply(rcvid, n == info.srcmsglen ? 0 : -2, &sum, sizeof sum);
            break;
        }
        case kReadAt: {
            char out[8] = {};
            const ssize_t n = ipc::MsgRead(rcvid, out, sizeof out, static_cast<size_t>(rq.value));
            ipc::MsgReply(rcvid, static_cast<int>(n), out, sizeof out);
            break;
        }
        case kWriteThenReply:
            ipc::MsgWrite(rcvid, "WXYZ", 4, static_cast<size_t>(rq.value));
            ipc::MsgReply(rcvid, 0, "ab", 2);
            break;
        case kError:
            ipc::MsgError(rcvid, rq.value);
            break;
        case kInfo:
            ipc::MsgReply(rcvid, 0, &info, sizeof info);
            break;
        case kRegister:
            memcpy(&kept, buf + sizeof rq, sizeof kept);
            kept_rcvid = rcvid;
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            break;
        case kDeliver: {
            kept.sigev_value.sival_int = rq.value;
            const int r = ipc::MsgDeliverEvent(kept_rcvid, &kept);
            const int result[2] = {r, r == -1 ? errno : 0};
            ipc::MsgReply(rcvid, 0, result, sizeof result);
            break;
        }
        case kNoReply:
            held = rcvid;
            break;
        case kQuit:
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            ipc::name_detach(attach, 0);
            return 0;
        default:
            ipc::MsgError(rcvid, ENOSYS);
        }
    }
}

}  // namespace msgkit::test
