// The generic pulse dispatch that both flavours of the generic server share,
// in process: the platform never lets a peer send the codes it keeps for
// itself (-38..-32), so only here can every code be fed in.  The real
// unblock and disconnect pulses are in protocol_test.cpp.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <msgkit/server/generic_dispatch.h>
#include <msgkit/server/protocol.h>

namespace {

// What `run` writes to standard error.
template <class Run>
std::string StderrOf(Run run) {
    fflush(stderr);
    FILE* capture = tmpfile();
    if (capture == nullptr) return "<no capture: " + std::string(strerror(errno)) + ">";
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    run();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    rewind(capture);
    for (int c; (c = fgetc(capture)) != EOF;) text += static_cast<char>(c);
    fclose(capture);
    return text;
}

// What the platform tells of a sender: `admin` sets MSG_INFO_ADMIN.
ipc::_msg_info From(pid_t pid, uid_t uid, bool admin) {
    ipc::_msg_info info{};
    info.pid = pid;
    info.uid = uid;
    info.gid = uid;
    info.flags = admin ? ipc::MSG_INFO_ADMIN : 0;
    return info;
}

TEST(GenericPulseDispatch, EveryCodeStopsPassesOrWarns) {
    const ipc::_msg_info admin = From(getpid(), geteuid(), true);
    for (int code = -128; code <= 127; ++code) {
        ipc::_pulse pulse{};
        pulse.code = static_cast<int8_t>(code);
        pulse.scoid = -1;  // -33 detaches it: nothing to release here
        int stops = 0;
        const std::string err =
            StderrOf([&] { DispatchGenericPulse(&pulse, &admin, [&] { ++stops; }); });
        EXPECT_EQ(stops, code == PULSE_COMPLETE ? 1 : 0) << "code " << code;
        const bool platform_code =
            code >= ipc::_PULSE_CODE_NET_DETACH && code <= ipc::_PULSE_CODE_UNBLOCK;
        if (code == PULSE_COMPLETE || platform_code)
            EXPECT_EQ(err, "") << "code " << code;
        else
            EXPECT_EQ(err, std::string(program_invocation_short_name) +
                               ": unsupported pulse code=" + std::to_string(code) + "\n");
    }
}

// The stop message and the stop pulse stop the server only when an
// administrator sent them; every other one is refused (the message with
// EPERM, which needs a live sender to reach: here nobody) and named on
// standard error once per sender process and kind.  Each case is its own
// sender process, as the guard is the process's.
TEST(GenericGuard, OnlyAdministratorsStop) {
    const struct {
        const char* what;
        pid_t pid;
        bool admin;
        bool pulse;
        const char* told;  // the line, after the program's name; null for none
    } cases[] = {
        {"message of an administrator", 910001, true, false, nullptr},
        {"pulse of an administrator", 910002, true, true, nullptr},
        {"message of another user", 910003, false, false,
         "refused a stop message from pid 910003 (uid 4321, gid 4321): not an administrator of "
         "this server\n"},
        {"pulse of another user", 910004, false, true,
         "dropped a stop pulse from pid 910004 (uid 4321, gid 4321): not an administrator of this "
         "server\n"},
    };
    for (const auto& c : cases) {
        const ipc::_msg_info info = From(c.pid, c.admin ? 0 : 4321, c.admin);
        int stops = 0;
        std::string err;
        for (int i = 0; i < 3; ++i) {
            err += StderrOf([&] {
                if (c.pulse) {
                    ipc::_pulse pulse{};
                    pulse.code = PULSE_COMPLETE;
                    DispatchGenericPulse(&pulse, &info, [&] { ++stops; });
                    return;
                }
                msg_header_t msg{MSG_COMPLETE};
                int reply_len = -1;
                const int status = DispatchGenericMsg(
                    123456, &msg, &info, &reply_len,
                    [&] {
                        ++stops;
                        return STATUS_OK;
                    },
                    [](int, ipc::sigevent*) { return STATUS_OK; });
                EXPECT_EQ(status, c.admin ? STATUS_OK : STATUS_NO_REPLY) << c.what;
                EXPECT_EQ(reply_len, 0) << c.what;
            });
        }
        EXPECT_EQ(stops, c.admin ? 3 : 0) << c.what;
        EXPECT_EQ(err, c.told ? std::string(program_invocation_short_name) + ": " + c.told : "")
            << c.what;
    }
}

// Without MSG_INFO_ADMIN, the rest of the generic protocol is served as
// before; a registration is refused only while another user's client holds
// a live one, which no receive id of this process is.
TEST(GenericGuard, OthersAreServedTheRest) {
    const ipc::_msg_info first = From(920001, 4321, false);
    const ipc::_msg_info second = From(920002, 4322, false);
    int registered = 0;
    const auto registration = [&](int rcvid, const ipc::_msg_info& info) {
        msg_event_for_delivering_t msg{};
        msg.type = MSG_EVENT_FOR_DELIVERING;
        int reply_len = -1;
        return DispatchGenericMsg(
            rcvid, &msg, &info, &reply_len, [] { return STATUS_OK; },
            [&](int, ipc::sigevent*) {
                ++registered;
                return STATUS_OK;
            });
    };
    std::string err = StderrOf([&] {
        for (msg_type_t type : {MSG_IO_CONNECT, MSG_IO_CLOSE}) {
            int reply_len = -1;
            EXPECT_EQ(DispatchGenericMsg(
                          1, &type, &first, &reply_len, [] { return STATUS_OK; },
                          [](int, ipc::sigevent*) { return STATUS_OK; }),
                      STATUS_OK)
                << type;
        }
        EXPECT_EQ(registration(930001, first), STATUS_OK);
        // The first one's receive id is no live client: taken.
        EXPECT_EQ(registration(930002, second), STATUS_OK);
    });
    EXPECT_EQ(registered, 2);
    EXPECT_EQ(err, "");
}

}  // namespace
