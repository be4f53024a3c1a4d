// The procedural engine refuses to run with a callback pointer left null:
// it ends the process before any callback runs and before anything is
// allocated or attached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe.h"
#include "process.h"

namespace {

using msgkit::test::Outcome;

class EngineTest : public msgkit::test::ProcessTest {};

class NullCallback : public msgkit::test::ProcessTest,
                     public ::testing::WithParamInterface<const char*> {};

TEST_P(NullCallback, EndsRunBeforeAnythingHappens) {
    const Outcome end = Run(ProbePath("probe-null"), {GetParam()});
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_THAT(end.err, ::testing::StartsWith("probe-null: Callback is not implemented"));
    EXPECT_EQ(end.out, "") << "a callback ran";
    EXPECT_TRUE(ListNames(name_dir()).empty()) << "a name was attached";
}

INSTANTIATE_TEST_SUITE_P(EachPointer, NullCallback,
                         ::testing::Values("Initialization", "Completing", "ChannelDepended",
                                           "ProcessMsg", "ProcessPulse"));

// The control case: with all five set, the same probe starts up, calls
// Initialization and ChannelDepended, attaches its name and returns from Run
// (Initialization cleared the running flag, so nothing is received).
TEST_F(EngineTest, AllCallbacksSetRunsThrough) {
    const Outcome end = Run(ProbePath("probe-null"), {"none"});
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.out, "Initialization\nChannelDepended\nRun returned\n");
    EXPECT_EQ(end.err, "");
    // The probe releases nothing, so its name is left behind.
    EXPECT_EQ(ListNames(name_dir()), std::vector<std::string>{"probe"});
}

}  // namespace
