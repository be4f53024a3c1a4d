// The sample server's timer, in process: sa_ChannelDepended creates and arms
// it on the connection it is given, and sa_Completing deletes it and closes
// the processing module.  A real channel of this process stands in for the
// server's own.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include <msgkit/sample/sample_proc.h>
#include <msgkit/sample/sample_protocol.h>
#include <msgkit/sample/sample_ser.h>
#include <msgkit/server/server_ser.h>

namespace {

constexpr int kTimeoutCode = 99;
constexpr int kTimeoutSeconds = 10;

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        chid = ipc::ChannelCreate(0);
        ASSERT_NE(chid, -1);
        coid = ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
        ASSERT_NE(coid, -1);
        // Every receive below ends at the latest with this pulse.
        ipc::sigevent event;
        ipc::SIGEV_PULSE_INIT(&event, coid, -1, kTimeoutCode, 0);
        ASSERT_EQ(ipc::timer_create(CLOCK_MONOTONIC, &event, &guard), 0);
        struct itimerspec setting = {};
        setting.it_value.tv_sec = kTimeoutSeconds;
        ASSERT_EQ(ipc::timer_settime(guard, 0, &setting, nullptr), 0);
    }
    void TearDown() override {
        ipc::timer_delete(guard);
        ipc::ConnectDetach(coid);
        ipc::ChannelDestroy(chid);
    }
    ipc::_pulse Receive() {
        ipc::_pulse pulse{};
        EXPECT_EQ(ipc::MsgReceive(chid, &pulse, sizeof pulse, nullptr), 0);
        return pulse;
    }

    int chid = -1;
    int coid = -1;
    ipc::timer_t guard = -1;
};

TEST_F(TimerTest, TicksOnTheGivenConnectionAndIsDeletedAtCompletion) {
    InitSample(1, 100);  // -f: CloseSample prints the counts
    ASSERT_TRUE(pp);

    sa_ChannelDepended(coid);
    EXPECT_EQ(coid_copy, coid);
    // The first tick is due at once.
    ipc::_pulse tick = Receive();
    EXPECT_EQ(tick.code, PULSE_TIMER);
    EXPECT_EQ(tick.value.sival_int, 0);

    ::testing::internal::CaptureStdout();
    sa_Completing();
    std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("commands 0, self pulses 0, pulses 0, ticks 0"), std::string::npos)
        << shown;
    EXPECT_FALSE(pp);
    EXPECT_EQ(ipc::timer_delete(timer), -1) << "the timer was still there";
}

}  // namespace
