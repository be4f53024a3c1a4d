// Delivery of the registered event by the procedural generic processing
// part, driven through probe-deliver: a client registers an event that sends
// a pulse to a channel of its own; the probe's extra request has DeliverEvent
// notify that client.
#include <string.h>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include <msgkit/server/protocol.h>

#include "probe.h"
#include "probe_deliver.h"
#include "process.h"

namespace {

using msgkit::test::Child;

constexpr int kEventCode = 5;
constexpr int kTimeoutCode = 6;

// A channel of the test process, where delivered events arrive as pulses.
class Inbox {
public:
    Inbox()
        : chid_(ipc::ChannelCreate(0)),
          coid_(ipc::ConnectAttach(0, 0, chid_, ipc::_NTO_SIDE_CHANNEL, 0)) {}
    ~Inbox() {
        ipc::ConnectDetach(coid_);
        ipc::ChannelDestroy(chid_);
    }
    bool ok() const { return chid_ != -1 && coid_ != -1; }

    ipc::sigevent Event() const {
        ipc::sigevent event;
        ipc::SIGEV_PULSE_INIT(&event, coid_, -1, kEventCode, 0);
        return event;
    }

    // Waits for the next pulse; a timer pulse of our own ends the wait.
    ::testing::AssertionResult Next(ipc::_pulse* pulse) {
        ipc::sigevent alarm;
        ipc::SIGEV_PULSE_INIT(&alarm, coid_, -1, kTimeoutCode, 0);
        ipc::timer_t timer;
        if (ipc::timer_create(CLOCK_REALTIME, &alarm, &timer) == -1)
            return ::testing::AssertionFailure() << "timer_create: " << strerror(errno);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(msgkit::test::kTimeout);
        itimerspec when{};
        when.it_value.tv_sec = seconds.count();
        ipc::timer_settime(timer, 0, &when, nullptr);
        const int rcvid = ipc::MsgReceive(chid_, pulse, sizeof *pulse, nullptr);
        ipc::timer_delete(timer);
        if (rcvid != 0) return ::testing::AssertionFailure() << "MsgReceive returned " << rcvid;
        if (pulse->code == kTimeoutCode)
            return ::testing::AssertionFailure() << "no event within the timeout";
        return ::testing::AssertionSuccess();
    }

private:
    int chid_;
    int coid_;
};

class DeliverEvent : public msgkit::test::ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        probe_ = Spawn(ProbePath("probe-deliver"));
        ASSERT_TRUE(WaitForName("server", &probe_)) << probe_.Wait();
        control_ = OpenName("server");
        ASSERT_NE(control_, -1) << strerror(errno);
    }
    void TearDown() override {
        if (control_ != -1) {
            msg_header_t stop{MSG_COMPLETE};
            EXPECT_EQ(ipc::MsgSend(control_, &stop, sizeof stop, nullptr, 0), 0);
            const msgkit::test::Outcome end = probe_.Wait();
            EXPECT_TRUE(end.Exited(0)) << end;
            EXPECT_EQ(end.err, "");
            ipc::name_close(control_);
        }
        ProcessTest::TearDown();
    }

    static int Register(int coid, const Inbox& inbox) {
        msg_event_for_delivering_t msg{};
        msg.type = MSG_EVENT_FOR_DELIVERING;
        msg.event = inbox.Event();
        return ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
    }

    // Has the probe deliver the registered event with `value`.
    int Deliver(int value) {
        probe_deliver_t msg{PROBE_DELIVER, 0, value};
        return ipc::MsgSend(control_, &msg, sizeof msg, nullptr, 0);
    }

    Child probe_;
    int control_ = -1;
};

TEST_F(DeliverEvent, WithoutRegistrationReturns3) { EXPECT_EQ(Deliver(1), STATUS_NOT_REGISTERED); }

TEST_F(DeliverEvent, NotifiesTheRegisteredClientWithTheValueEveryTime) {
    Inbox inbox;
    ASSERT_TRUE(inbox.ok());
    const int coid = OpenName("server");
    ASSERT_EQ(Register(coid, inbox), 0) << strerror(errno);

    for (int value : {42, -7}) {
        EXPECT_EQ(Deliver(value), 0) << strerror(errno);
        ipc::_pulse pulse{};
        ASSERT_TRUE(inbox.Next(&pulse));
        EXPECT_EQ(pulse.code, kEventCode);
        EXPECT_EQ(pulse.value.sival_int, value);
    }
    ipc::name_close(coid);
}

TEST_F(DeliverEvent, LatestRegistrationWins) {
    Inbox first_inbox;
    Inbox second_inbox;
    ASSERT_TRUE(first_inbox.ok() && second_inbox.ok());
    const int first = OpenName("server");
    const int second = OpenName("server");
    ASSERT_EQ(Register(first, first_inbox), 0);
    ASSERT_EQ(Register(second, second_inbox), 0);

    ASSERT_EQ(Deliver(1), 0);
    ipc::_pulse pulse{};
    ASSERT_TRUE(second_inbox.Next(&pulse));
    EXPECT_EQ(pulse.value.sival_int, 1);

    // Had the first client been notified too, value 1 would come first here.
    ASSERT_EQ(Register(first, first_inbox), 0);
    ASSERT_EQ(Deliver(2), 0);
    ASSERT_TRUE(first_inbox.Next(&pulse));
    EXPECT_EQ(pulse.value.sival_int, 2);

    ipc::name_close(second);
    ipc::name_close(first);
}

}  // namespace
