// A client cannot tell the flavours apart: the class-based and the
// procedural server of each service answer the same requests with the same
// statuses and reply bytes, print the same warnings and end the same way.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include <msgkit/server/protocol.h>

#include "process.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Type(uint16_t type, size_t size = sizeof(uint16_t)) {
    Bytes msg(size, 0xEE);
    memcpy(msg.data(), &type, std::min(size, sizeof type));
    return msg;
}

Bytes Registration(size_t size) {
    msg_event_for_delivering_t record{};
    record.type = MSG_EVENT_FOR_DELIVERING;
    ipc::SIGEV_PULSE_INIT(&record.event, 1, -1, 5, 0);
    Bytes msg(sizeof record);
    memcpy(msg.data(), &record, sizeof record);
    msg.resize(size);
    return msg;
}

struct Step {
    Bytes msg;  // a message to send, when `pulse` is false
    bool pulse;
    int code;
};

Step Msg(Bytes msg) { return {std::move(msg), false, 0}; }
Step Pulse(int code) { return {{}, true, code}; }

// Service types, generic types, odd sizes (whose missing bytes the server
// reads as zeros), and pulse codes of every kind a client may send.
// The stop message comes last.
const std::vector<Step>& Script() {
    static const std::vector<Step> script = {
        Msg(Type(0x300)),
        Msg(Type(0x300, 64)),
        Msg(Type(0x301)),
        Msg(Type(0x2FF)),
        Msg(Type(0xFFFF)),
        Msg(Type(0x0000)),
        Msg(Type(MSG_IO_CONNECT)),
        Msg(Type(MSG_IO_CLOSE, 4)),
        Msg(Type(0x0001, 1)),
        Msg(Registration(20)),
        Msg(Registration(6)),
        Pulse(1),
        Pulse(127),
        Pulse(-1),
        Pulse(-31),
        Pulse(-39),
        Pulse(-128),
        Msg(Type(0x300)),
        Msg(Type(MSG_COMPLETE)),
    };
    return script;
}

std::string Hex(const uint8_t* data, size_t size) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(byte, sizeof byte, "%02x", data[i]);
        text += byte;
    }
    return text;
}

// Lines of `text` with the program's name replaced, sorted: pulses and
// messages travel separately, so only the set of warnings is compared.
std::vector<std::string> Warnings(const std::string& text, const std::string& exe) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(exe + ": ", 0) == 0) line = "<server>" + line.substr(exe.size());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Transcript {
    std::vector<std::string> answers;
    std::vector<std::string> warnings;
    std::string end;
};

struct Pair {
    const char* classic;
    const char* procedural;
    const char* name;
};

class SameAnswers : public msgkit::test::ProcessTest, public ::testing::WithParamInterface<Pair> {
protected:
    Transcript Play(const std::string& exe, const std::string& name) {
        Transcript transcript;
        msgkit::test::Child server = Spawn(exe);
        if (!WaitForName(name, &server)) {
            ADD_FAILURE() << exe << " did not attach " << name << ": " << server.Wait();
            return transcript;
        }
        const int coid = OpenName(name);
        EXPECT_NE(coid, -1) << strerror(errno);
        for (const Step& step : Script()) {
            if (step.pulse) {
                EXPECT_EQ(ipc::MsgSendPulse(coid, -1, step.code, 0), 0) << strerror(errno);
                continue;
            }
            uint8_t reply[8];
            memset(reply, 0x5A, sizeof reply);
            errno = 0;
            const int status =
                ipc::MsgSend(coid, step.msg.data(), step.msg.size(), reply, sizeof reply);
            transcript.answers.push_back(Hex(step.msg.data(), step.msg.size()) + " -> " +
                                         std::to_string(status) + " errno " +
                                         std::to_string(status == -1 ? errno : 0) + " reply " +
                                         Hex(reply, sizeof reply));
        }
        const msgkit::test::Outcome end = server.Wait();
        ipc::name_close(coid);
        std::ostringstream how;
        how << (end.exited ? "exit " : "signal ") << (end.exited ? end.status : end.signal)
            << ", stdout \"" << end.out << "\"";
        transcript.end = how.str();
        transcript.warnings = Warnings(end.err, exe);
        return transcript;
    }
};

TEST_P(SameAnswers, ByteForByte) {
    const Pair& pair = GetParam();
    const Transcript classic = Play(pair.classic, pair.name);
    const Transcript procedural = Play(pair.procedural, pair.name);
    ASSERT_EQ(classic.answers.size(), procedural.answers.size());
    for (size_t i = 0; i < classic.answers.size(); ++i)
        EXPECT_EQ(classic.answers[i], procedural.answers[i]) << "request " << i;
    EXPECT_EQ(classic.warnings, procedural.warnings);
    EXPECT_EQ(classic.end, procedural.end);
    // Not vacuous: the script draws warnings, and the server stops cleanly.
    EXPECT_FALSE(classic.warnings.empty());
    EXPECT_EQ(classic.end, "exit 0, stdout \"\"");
    // The procedural servers have a reply buffer of size 0: no reply carries
    // data, the client's buffer keeps its filling.
    const std::string untouched = "reply 5a5a5a5a5a5a5a5a";
    for (const std::string& answer : procedural.answers)
        EXPECT_EQ(answer.substr(answer.size() - untouched.size()), untouched) << answer;
}

INSTANTIATE_TEST_SUITE_P(Services, SameAnswers,
                         ::testing::Values(Pair{"server", "procedural-server", "server"},
                                           Pair{"program", "procedural-program", "program"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
