// The generic protocol against every server flavour: messages get their
// status, unsupported types and pulse codes a warning, and nothing stops the
// server but the stop request.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include <msgkit/ipc.h>

#include <msgkit/program/program_protocol.h>

#include "kit_test.h"

namespace kit {
namespace {

// How often `line` occurs as a whole line of `text`.
int CountOf(const std::string& text, const std::string& line) {
    int count = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos;
         at = text.find(line + "\n", at + 1))
        if (at == 0 || text[at - 1] == '\n') ++count;
    return count;
}

class GenericProtocol : public FlavourServerTest {
protected:
    // A pulse has no reply: a message sent after it on the same connection
    // is answered only once the pulse has been handled.
    void SendPulseAndSync(int code) {
        ASSERT_EQ(ipc::MsgSendPulse(coid, -1, code, 0), 0) << strerror(errno);
        ASSERT_EQ(SendType(coid, MSG_IO_CONNECT), 0) << "server gone after pulse " << code;
    }
};

TEST_P(GenericProtocol, MessagesGetTheirStatus) {
    struct MessageCase {
        msg_type_t type;
        size_t bytes;  // only the header is read, whatever the length
        int status;
        bool warned;  // "unsupported command type=<type>"
    };
    const msg_type_t unsupported = GetParam().unsupported;
    const MessageCase cases[] = {
        {MSG_IO_CONNECT, 2, STATUS_OK, false},
        {MSG_IO_CLOSE, 4, STATUS_OK, false},
        {MSG_EVENT_FOR_DELIVERING, sizeof(msg_event_for_delivering_t), STATUS_OK, false},
        {unsupported, 2, STATUS_NOT_SUPPORTED, true},
        {unsupported, 64, STATUS_NOT_SUPPORTED, true},  // longer than the receive buffer
        {0xFFFF, 2, STATUS_NOT_SUPPORTED, true},        // printed as 65535, never negative
        {0x8000, 2, STATUS_NOT_SUPPORTED, true},
        {0x0000, 2, STATUS_NOT_SUPPORTED, true},
        {0x0202, 2, STATUS_NOT_SUPPORTED, true},
    };
    std::string expected_err;
    for (const MessageCase& c : cases) {
        EXPECT_EQ(SendType(coid, c.type, c.bytes), c.status) << "type " << c.type;
        if (c.warned)
            expected_err +=
                Warning(GetParam().exe, "unsupported command type=" + std::to_string(c.type));
        EXPECT_EQ(server.Err(), expected_err) << "after type " << c.type;
    }
    EXPECT_EQ(server.Out(), "");
    EXPECT_TRUE(server.Running());
}

TEST_P(GenericProtocol, ShortMessagesReadZerosPastTheirEnd) {
    // Each short message follows a longer one on the same server: what it
    // leaves out must not be read from the earlier one.
    msg_event_for_delivering_t registration{};
    registration.type = MSG_EVENT_FOR_DELIVERING;
    const msg_header_t connect{MSG_IO_CONNECT};
    const struct {
        const void* earlier;
        size_t earlier_bytes;
        std::string bytes;  // the short message
        int shown_type;     // as the warning shows it
    } cases[] = {
        {&registration, sizeof registration, "", 0},
        {&connect, sizeof connect, "\x05", 5},
    };
    std::string expected_err;
    for (const auto& c : cases) {
        ASSERT_EQ(ipc::MsgSend(coid, c.earlier, c.earlier_bytes, nullptr, 0), 0);
        EXPECT_EQ(ipc::MsgSend(coid, c.bytes.data(), c.bytes.size(), nullptr, 0),
                  STATUS_NOT_SUPPORTED)
            << c.bytes.size() << " bytes";
        expected_err +=
            Warning(GetParam().exe, "unsupported command type=" + std::to_string(c.shown_type));
        EXPECT_EQ(server.Err(), expected_err);
    }
}

TEST_P(GenericProtocol, PulseCodes) {
    struct PulseCase {
        int code;
        bool warned;
    };
    // The platform's own codes (-38..-32) cannot come from a peer: the
    // real events below and dispatch_test.cpp cover them.
    const PulseCase cases[] = {
        {-39, true}, {-31, true}, {-1, true}, {1, true}, {16, true}, {127, true}, {-128, true},
    };
    std::string expected_err;
    for (const PulseCase& c : cases) {
        SendPulseAndSync(c.code);
        if (c.warned)
            expected_err +=
                Warning(GetParam().exe, "unsupported pulse code=" + std::to_string(c.code));
        EXPECT_EQ(server.Err(), expected_err) << "after pulse " << c.code;
    }
    EXPECT_EQ(server.Out(), "");
    EXPECT_TRUE(server.Running());
}

TEST_P(GenericProtocol, ClientsComingAndGoing) {
    // With no other connection of this process open, every close brings a
    // disconnect pulse; none of them disturbs the server or prints anything.
    ipc::name_close(coid);
    coid = -1;
    for (int i = 0; i < 20; ++i) {
        const int c = OpenName(GetParam().name);
        ASSERT_NE(c, -1) << strerror(errno);
        EXPECT_EQ(SendType(c, MSG_IO_CONNECT), 0);
        EXPECT_EQ(ipc::name_close(c), 0);
    }
    coid = OpenName(GetParam().name);
    ASSERT_NE(coid, -1) << strerror(errno);
    EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), 0);
    EXPECT_EQ(server.Err(), "");
    EXPECT_TRUE(server.Running());
}

INSTANTIATE_TEST_SUITE_P(Flavours, GenericProtocol, ::testing::ValuesIn(kFlavours), FlavourName);

// The platform's own pulses, from real events, against the busy servers
// (which hold a message on request and show each pulse they handled).
class PlatformPulses : public FlavourServerTest {
protected:
    bool Shown(const std::string& line) {
        return WaitFor([&] { return server.Out().find(line + "\n") != std::string::npos; });
    }
};

void Interrupted(int) {}

TEST_P(PlatformPulses, UnblockOfAnInterruptedClientIsIgnored) {
    // A signal to a client whose message the server holds leaves the client
    // waiting and brings the server an unblock pulse.
    struct sigaction action = {};
    struct sigaction previous;
    action.sa_handler = Interrupted;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> returned{false};
    std::thread client([&] {
        const msg_header_t hold{MSG_HOLD};
        ipc::MsgSend(coid, &hold, sizeof hold, nullptr, 0);
        returned = true;
    });
    EXPECT_TRUE(Shown("held")) << server.Out();
    pthread_kill(client.native_handle(), SIGUSR1);
    EXPECT_TRUE(Shown("pulse " + std::to_string(ipc::_PULSE_CODE_UNBLOCK))) << server.Out();
    EXPECT_EQ(server.Err(), "");
    EXPECT_FALSE(returned) << "the held client was answered";

    // Stopped from a second connection; the held client is let go with it.
    const int other = ipc::name_open(GetParam().name, 0);
    EXPECT_NE(other, -1) << strerror(errno);
    EXPECT_EQ(SendType(other, MSG_COMPLETE), 0);
    client.join();
    sigaction(SIGUSR1, &previous, nullptr);
    const msgkit::test::Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.err, "");
    ipc::name_close(other);
}

TEST_P(PlatformPulses, DisconnectOfAClientThatLeftIsQuiet) {
    // This process's last connection closes: the server gets the disconnect
    // pulse, releases the client's connection and serves on.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ipc::name_close(coid), 0);
        coid = -1;
        EXPECT_TRUE(WaitFor([&] {
            return CountOf(server.Out(), "pulse " + std::to_string(ipc::_PULSE_CODE_DISCONNECT)) ==
                   i + 1;
        })) << server.Out();
        coid = OpenName(GetParam().name);
        ASSERT_NE(coid, -1) << strerror(errno);
        EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), 0);
    }
    EXPECT_EQ(server.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Flavours, PlatformPulses, ::testing::ValuesIn(kBusyFlavours), FlavourName);

// The program service's own request.
class ProgramProtocol : public KitTest {};

TEST_F(ProgramProtocol, FuncIsAnsweredWithZeroWhateverFollowsTheType) {
    msgkit::test::Child server;
    ASSERT_TRUE(StartServer("program", "program", &server));
    const int coid = OpenName("program");
    ASSERT_NE(coid, -1);
    for (size_t bytes : {size_t{2}, size_t{3}, size_t{20}, size_t{100}}) {
        EXPECT_EQ(SendType(coid, MSG_FUNC, bytes), 0) << bytes << " bytes";
    }
    // A reply buffer is left untouched: the reply carries no data.
    msg_header_t request{MSG_FUNC};
    char reply[8];
    memset(reply, 'r', sizeof reply);
    EXPECT_EQ(ipc::MsgSend(coid, &request, sizeof request, reply, sizeof reply), 0);
    EXPECT_EQ(std::string(reply, sizeof reply), std::string(sizeof reply, 'r'));
    EXPECT_EQ(server.Err(), "");
    StopAndExpectCleanEnd(coid, &server, "program");
    ipc::name_close(coid);
}

}  // namespace
}  // namespace kit
