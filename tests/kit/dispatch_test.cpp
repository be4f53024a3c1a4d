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

TEST(GenericPulseDispatch, EveryCodeStopsPassesOrWarns) {
    for (int code = -128; code <= 127; ++code) {
        ipc::_pulse pulse{};
        pulse.code = static_cast<int8_t>(code);
        pulse.scoid = -1;  // -33 detaches it: nothing to release here
        int stops = 0;
        const std::string err =
            StderrOf([&] { DispatchGenericPulse(&pulse, [&] { ++stops; }); });
        EXPECT_EQ(stops, code == PULSE_COMPLETE ? 1 : 0) << "code " << code;
        const bool platform_code = code >= ipc::_PULSE_CODE_NET_DETACH &&
                                   code <= ipc::_PULSE_CODE_UNBLOCK;
        if (code == PULSE_COMPLETE || platform_code)
            EXPECT_EQ(err, "") << "code " << code;
        else
            EXPECT_EQ(err, std::string(program_invocation_short_name) +
                               ": unsupported pulse code=" + std::to_string(code) + "\n");
    }
}

}  // namespace
