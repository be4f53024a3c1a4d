// The generic protocol's dispatch, shared by both flavours of the generic
// server: they differ only in who carries out a stop or a registration.
#pragma once

#include <err.h>
#include <errno.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include <msgkit/ipc.h>

#include <msgkit/server/protocol.h>

// Who may use the generic protocol's control messages in a server that
// other users reach.  The platform marks each message and pulse of an
// administrator of the server (its own user, root, and whom MSGKIT_ADMIN
// names) with ipc::MSG_INFO_ADMIN; in a server of one user every peer is
// one, and nothing is ever refused.
//
//   - MSG_COMPLETE and PULSE_COMPLETE stop the server only when an
//     administrator sent them;
//   - a registration (MSG_EVENT_FOR_DELIVERING) replaces a live one of
//     another user only when an administrator sent it.
//
// Each refusal is told on standard error once per sender process and kind.
// One per process, as the engine is.
class GenericGuard {
public:
    static GenericGuard& Get() {
        static GenericGuard guard;
        return guard;
    }

    static bool FromAdministrator(const ipc::_msg_info* info) {
        return info != nullptr && (info->flags & ipc::MSG_INFO_ADMIN) != 0;
    }

    // Whether the sender may register an event now: an administrator, a
    // sender of the user whose registration stands, or anyone when that
    // registration's client is gone.
    bool MayRegister(const ipc::_msg_info* info) const {
        if (registered_ == 0 || FromAdministrator(info)) return true;
        if (info != nullptr && info->uid == registered_uid_) return true;
        ipc::sigevent probe;
        ipc::SIGEV_NONE_INIT(&probe);
        return ipc::MsgDeliverEvent(registered_, &probe) == -1;  // ESRCH: the client is gone
    }

    // The registration of `rcvid` was taken.
    void Registered(int rcvid, const ipc::_msg_info* info) {
        registered_ = rcvid;
        registered_uid_ = info != nullptr ? info->uid : 0;
    }

    enum Kind { kStopMessage, kStopPulse, kRegistration };

    // Tells the log, once per sender process and kind, what was refused.
    void Refused(Kind kind, const ipc::_msg_info* info) {
        const pid_t pid = info != nullptr ? info->pid : 0;
        const uid_t uid = info != nullptr ? info->uid : 0;
        const gid_t gid = info != nullptr ? info->gid : 0;
        const auto who = std::make_tuple(kind, pid, uid);
        if (std::find(told_.begin(), told_.end(), who) != told_.end()) return;
        // Bounded: a flood of short-lived senders costs a line each, not memory.
        if (told_.size() >= 256) told_.erase(told_.begin());
        told_.push_back(who);
        if (kind == kRegistration) {
            warnx(
                "refused an event registration from pid %d (uid %u, gid %u): the client of uid %u "
                "holds it",
                static_cast<int>(pid), static_cast<unsigned>(uid), static_cast<unsigned>(gid),
                static_cast<unsigned>(registered_uid_));
            return;
        }
        warnx("%s from pid %d (uid %u, gid %u): not an administrator of this server",
              kind == kStopMessage ? "refused a stop message" : "dropped a stop pulse",
              static_cast<int>(pid), static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    }

private:
    int registered_ = 0;  // receive id of the registration that stands; 0: none
    uid_t registered_uid_ = 0;
    std::vector<std::tuple<Kind, pid_t, uid_t>> told_;
};

// Handles a generic message: connect and close get 0, MSG_COMPLETE calls
// `complete()`, MSG_EVENT_FOR_DELIVERING calls `register_event(rcvid,
// event)`, anything else is warned about and gets STATUS_NOT_SUPPORTED.  No
// reply carries data.  What GenericGuard refuses is answered here with an
// error and returns STATUS_NO_REPLY: a stop with EPERM, a registration
// with EBUSY.
template <class Complete, class RegisterEvent>
int DispatchGenericMsg(int rcvid, void* msg, const ipc::_msg_info* info, int* reply_len,
                       Complete complete, RegisterEvent register_event) {
    msg_type_t type;
    memcpy(&type, msg, sizeof type);
    *reply_len = 0;
    GenericGuard& guard = GenericGuard::Get();
    switch (type) {
    case MSG_IO_CONNECT:
    case MSG_IO_CLOSE: return STATUS_OK;
    case MSG_COMPLETE:
        if (!GenericGuard::FromAdministrator(info)) {
            guard.Refused(GenericGuard::kStopMessage, info);
            ipc::MsgError(rcvid, EPERM);
            return STATUS_NO_REPLY;
        }
        return complete();
    case MSG_EVENT_FOR_DELIVERING: {
        if (!guard.MayRegister(info)) {
            guard.Refused(GenericGuard::kRegistration, info);
            ipc::MsgError(rcvid, EBUSY);
            return STATUS_NO_REPLY;
        }
        const int status =
            register_event(rcvid, &static_cast<msg_event_for_delivering_t*>(msg)->event);
        if (status == STATUS_OK) guard.Registered(rcvid, info);
        return status;
    }
    default:
        warnx("unsupported command type=%d", type);  // unsigned 16 bits: never negative
        return STATUS_NOT_SUPPORTED;
    }
}

// Handles a generic pulse: the stop pulse calls `complete_by_pulse()` (one
// of a sender that is no administrator is dropped), a disconnect releases
// the client's scoid, the platform's other codes are ignored, anything else
// is warned about.
template <class CompleteByPulse>
void DispatchGenericPulse(const ipc::_pulse* pulse, const ipc::_msg_info* info,
                          CompleteByPulse complete_by_pulse) {
    const int code = pulse->code;
    switch (code) {
    case PULSE_COMPLETE:
        if (!GenericGuard::FromAdministrator(info)) {
            GenericGuard::Get().Refused(GenericGuard::kStopPulse, info);
            break;
        }
        complete_by_pulse();
        break;
    case ipc::_PULSE_CODE_DISCONNECT:
        ipc::ConnectDetach(pulse->scoid);  // the client is gone; nothing to report
        break;
    case ipc::_PULSE_CODE_UNBLOCK:
    case ipc::_PULSE_CODE_THREADDEATH:
    case ipc::_PULSE_CODE_COIDDEATH:
    case ipc::_PULSE_CODE_NET_ACK:
    case ipc::_PULSE_CODE_NET_UNBLOCK:
    case ipc::_PULSE_CODE_NET_DETACH: break;
    default: warnx("unsupported pulse code=%d", code); break;
    }
}
