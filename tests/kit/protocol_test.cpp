// The generic protocol against every server flavour: messages get their
// status, unsupported types and pulse codes a warning, and nothing stops the
// server but the stop request.
#include <errno.h>
#include <string.h>

#include <string>

#include <msgkit/ipc.h>

#include "kit_test.h"
#include "program_protocol.h"

namespace kit {
namespace {

class GenericProtocol : public KitTest, public ::testing::WithParamInterface<Flavour> {
protected:
    void SetUp() override {
        KitTest::SetUp();
        ASSERT_TRUE(StartServer(GetParam(), &server));
        coid = OpenName(GetParam().name);
        ASSERT_NE(coid, -1) << strerror(errno);
    }
    void TearDown() override {
        if (coid != -1) ipc::name_close(coid);
        KitTest::TearDown();
    }

    // A pulse has no reply: a message sent after it on the same connection
    // is answered only once the pulse has been handled.
    void SendPulseAndSync(int code) {
        ASSERT_EQ(ipc::MsgSendPulse(coid, -1, code, 0), 0) << strerror(errno);
        ASSERT_EQ(SendType(coid, MSG_IO_CONNECT), 0) << "server gone after pulse " << code;
    }

    msgkit::test::Child server;
    int coid = -1;
};

TEST_P(GenericProtocol, MessagesGetTheirStatus) {
    struct MessageCase {
        msg_type_t type;
        size_t bytes;  // only the header is read, whatever the length
        int status;
        bool warned;   // "unsupported command type=<type>"
    };
    const msg_type_t unsupported = GetParam().unsupported;
    const MessageCase cases[] = {
        {MSG_IO_CONNECT, 2, STATUS_OK, false},
        {MSG_IO_CLOSE, 4, STATUS_OK, false},
        {MSG_EVENT_FOR_DELIVERING, sizeof(msg_event_for_delivering_t), STATUS_OK, false},
        {unsupported, 2, STATUS_NOT_SUPPORTED, true},
        {unsupported, 64, STATUS_NOT_SUPPORTED, true},  // longer than the receive buffer
        {0xFFFF, 2, STATUS_NOT_SUPPORTED, true},         // printed as 65535, never negative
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
    const PulseCase cases[] = {
        {ipc::_PULSE_CODE_UNBLOCK, false},    {ipc::_PULSE_CODE_THREADDEATH, false},
        {ipc::_PULSE_CODE_COIDDEATH, false},  {ipc::_PULSE_CODE_NET_ACK, false},
        {ipc::_PULSE_CODE_NET_UNBLOCK, false}, {ipc::_PULSE_CODE_NET_DETACH, false},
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

TEST_P(GenericProtocol, DisconnectPulseDetachesItsSenderAndServes) {
    // The pulse carries the sender's own server-side connection, so the
    // server drops this process's connections and goes on serving.
    ASSERT_EQ(ipc::MsgSendPulse(coid, -1, ipc::_PULSE_CODE_DISCONNECT, 0), 0);
    EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), -1) << "the connection was not detached";
    ipc::name_close(coid);
    coid = OpenName(GetParam().name);
    ASSERT_NE(coid, -1) << strerror(errno);
    EXPECT_EQ(SendType(coid, MSG_IO_CONNECT), 0);
    EXPECT_EQ(server.Err(), "");
    StopAndExpectCleanEnd(coid, &server, GetParam().name);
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
