// The start-up, loop and release shared by both engines (the class-based
// ServerFix and the procedural server_fix); each keeps its own state and
// hands its variables in.
#pragma once

#include <err.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <msgkit/ipc.h>

#include <msgkit/tools/name_directory.h>
#include <msgkit/tools/service_environment.h>

namespace engine_core {

// A receive or reply buffer of `size` bytes, starting on a page: large data
// copied between processes (MsgRead, MsgWrite) then meets a sender's
// page-aligned buffer at the same place in its page, where the kernel's
// copy runs at full speed (several times slower when the two are apart).
// Null (ENOMEM) when there is no such memory; free() releases it.
inline void* MessageBuffer(int size) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t align = page > 0 ? static_cast<size_t>(page) : 4096;
    if (size < 0 || static_cast<size_t>(size) > SIZE_MAX - align) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t bytes =
        size == 0 ? align : (static_cast<size_t>(size) + align - 1) / align * align;
    return aligned_alloc(align, bytes);
}

// Buffers, name, self connection.  Every result is stored in its place
// before it is tested, so the release is right at whatever point a failure
// ends the process (err exits with status 1).
inline void Prepare(const char* path, unsigned flags, int r_size, int p_size, void** r_msg,
                    void** p_msg, ipc::name_attach_t** attach, int* coid, int* chid) {
    *r_msg = MessageBuffer(r_size);
    if (*r_msg == nullptr) err(1, "Can not allocate memory for a message");
    *p_msg = MessageBuffer(p_size);
    if (*p_msg == nullptr) err(1, "Can not allocate memory for a message");
    ApplyServiceEnvironment();
    *attach = ipc::name_attach(nullptr, path, flags);
    if (*attach == nullptr) {
        // The platform's errno alone does not say which directory is wrong.
        char why[512];
        if (errno == EADDRNOTAVAIL)
            warnx(
                "the service manager passed the socket of '%s' in another scope's name directory: "
                "this server claims its names elsewhere (see MSGKIT_SCOPE, MSGKIT_NAME_DIR)",
                path);
        else if (NameDirectoryProblem(why, sizeof why, true))
            warnx("%s", why);
        err(1, "Can not attach the name '%s'", path);
    }
    *coid = ipc::ConnectAttach(0, 0, (*attach)->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    if (*coid == -1) err(1, "Can not establish a connection to self");
    *chid = (*attach)->chid;
    // Clients can connect now (they wait in the backlog for the first
    // receive): a service manager may send them.
    ipc::ServiceNotify("READY=1");
}

// Receive, dispatch, reply while `running` is set (tested before every
// receive).  A status of -1 from `process_msg` means the service replies
// later by itself.  A message shorter than the receive buffer leaves zeros
// after its end, so a short request reads zeros for its missing fields,
// never the bytes of an earlier client.
template <class ProcessMsg, class ProcessPulse>
void MainLoop(const bool& running, void* r_msg, void* p_msg, int chid, int r_size,
              ProcessMsg process_msg, ProcessPulse process_pulse) {
    ipc::_msg_info info;
    int reply_len;
    while (running) {
        const int rcvid = ipc::MsgReceive(chid, r_msg, r_size, &info);
        if (rcvid == -1) {
            // A destroyed channel (EBADF) or none (EINVAL) gives nothing
            // ever again: the loop ends, as a stop would end it.
            if (errno == EBADF) break;
            warn("MsgReceive error");
            if (errno == EINVAL) break;
            continue;
        }
        if (rcvid == 0) {
            process_pulse(static_cast<ipc::_pulse*>(r_msg), &info);
            continue;
        }
        if (info.msglen >= 0 && info.msglen < r_size)
            memset(static_cast<char*>(r_msg) + info.msglen, 0, r_size - info.msglen);
        const int status = process_msg(rcvid, r_msg, p_msg, &reply_len, &info);
        if (status == -1) continue;
        if (ipc::MsgReply(rcvid, status, p_msg, reply_len) == -1) warn("MsgReply error");
    }
}

// Releases what Prepare acquired, in order, ignoring every result; each
// variable goes back to empty, so a second call releases nothing.
inline void Release(unsigned flags, void** r_msg, void** p_msg, ipc::name_attach_t** attach,
                    int* coid) {
    if (*attach != nullptr) ipc::ServiceNotify("STOPPING=1");
    if (*coid != -1) ipc::ConnectDetach(*coid);
    *coid = -1;
    if (*attach != nullptr) ipc::name_detach(*attach, flags);
    *attach = nullptr;
    if (*p_msg != nullptr) free(*p_msg);
    *p_msg = nullptr;
    if (*r_msg != nullptr) free(*r_msg);
    *r_msg = nullptr;
}

}  // namespace engine_core
