// Event registration and delivery: a client registers a pulse event on a
// connection to its own channel; service code (here kit-deliver-server)
// delivers it later to the latest client that registered.
#include <errno.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <msgkit/ipc.h>

#include <msgkit/server/IServer.h>

#include "deliver_protocol.h"
#include "kit_test.h"

namespace kit {
namespace {

// Code of the pulse a receiver sends itself to end a wait.
constexpr int kSentinel = 99;

// A client's own channel, where delivered pulses arrive.
class PulseReceiver {
public:
    PulseReceiver() {
        chid = ipc::ChannelCreate(0);
        self = chid == -1 ? -1 : ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
    }
    ~PulseReceiver() {
        if (self != -1) ipc::ConnectDetach(self);
        if (chid != -1) ipc::ChannelDestroy(chid);
    }

    ipc::sigevent Event(int code) const {
        ipc::sigevent event;
        ipc::SIGEV_PULSE_INIT(&event, self, -1, code, 0);
        return event;
    }

    // The next pulse on the channel.  A watchdog sends the sentinel if
    // nothing comes within the timeout, so the wait never hangs.
    ipc::_pulse Receive(msgkit::test::Millis timeout = msgkit::test::kTimeout) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, timeout, [&] { return done; }))
                ipc::MsgSendPulse(self, -1, kSentinel, 0);
        });
        ipc::_pulse pulse{};
        const int rcvid = ipc::MsgReceive(chid, &pulse, sizeof pulse, nullptr);
        EXPECT_EQ(rcvid, 0) << strerror(errno);
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_one();
        watchdog.join();
        return pulse;
    }

    // True when nothing was waiting on the channel: the first pulse is the
    // sentinel sent now.
    bool Empty() {
        ipc::MsgSendPulse(self, -1, kSentinel, 0);
        return Receive().code == kSentinel;
    }

    int chid = -1;
    int self = -1;
};

class EventDelivery : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        ASSERT_TRUE(StartServer("kit-deliver-server", kDeliverName, &server));
        trigger = OpenName(kDeliverName);
        ASSERT_NE(trigger, -1);
    }
    void TearDown() override {
        if (trigger != -1) StopAndExpectCleanEnd(trigger, &server, kDeliverName);
        KitTest::TearDown();
    }

    // Makes the server call DeliverEvent(value); returns its result.
    int Deliver(int value) {
        msg_deliver_t request{MSG_DELIVER, 0, value};
        int result = -2;
        EXPECT_EQ(ipc::MsgSend(trigger, &request, sizeof request, &result, sizeof result), 0);
        return result;
    }

    msgkit::test::Child server;
    int trigger = -1;
};

TEST_F(EventDelivery, NothingRegisteredGives3) {
    EXPECT_EQ(Deliver(1), STATUS_NOT_REGISTERED);
    EXPECT_EQ(Deliver(2), STATUS_NOT_REGISTERED);
}

TEST_F(EventDelivery, ReachesOnlyTheLatestClientAndStays) {
    PulseReceiver first_channel;
    PulseReceiver second_channel;
    ASSERT_NE(first_channel.self, -1);
    ASSERT_NE(second_channel.self, -1);
    IServer first;
    IServer second;
    first.name = second.name = kDeliverName;
    ASSERT_EQ(first.Open(), 0);
    ASSERT_EQ(second.Open(), 0);
    EXPECT_EQ(first.EventForDelivering(first_channel.Event(5)), 0);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(second.EventForDelivering(second_channel.Event(6)), 0);

    for (int value : {42, -7, 0}) {
        EXPECT_EQ(Deliver(value), 0);
        const ipc::_pulse pulse = second_channel.Receive();
        EXPECT_EQ(pulse.code, 6);
        EXPECT_EQ(pulse.value.sival_int, value);
    }
    EXPECT_TRUE(first_channel.Empty()) << "the replaced registration was delivered";
    EXPECT_EQ(server.Err(), "");
}

TEST_F(EventDelivery, AGoneClientIsRefusedAndStaysRegistered) {
    PulseReceiver channel;
    IServer client;
    client.name = kDeliverName;
    ASSERT_EQ(client.Open(), 0);
    ASSERT_EQ(client.EventForDelivering(channel.Event(7)), 0);
    EXPECT_EQ(Deliver(1), 0);
    EXPECT_EQ(channel.Receive().code, 7);

    client.Close();
    EXPECT_EQ(Deliver(2), -1);
    EXPECT_EQ(Deliver(3), -1);  // not back to "nothing registered"
    EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace kit
