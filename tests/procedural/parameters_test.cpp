// What the procedural Initialization callbacks report to the engine, and the
// pp flag around them.  Both run in-process with the processing parts of
// probe_parts.cpp, which print their calls.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <msgkit/program/program_ser.h>
#include <msgkit/server/server_ser.h>

namespace {

struct Callbacks {
    const char* label;
    void (*initialization)(int, char**, const char**, unsigned*, int*, int*);
    void (*completing)();
    const char* path;
    const char* calls;  // what the processing part was asked to do
};

const Callbacks kCallbacks[] = {
    {"server", se_Initialization, se_Completing, "server", "InitServer\nCloseServer\n"},
    {"program", pr_Initialization, pr_Completing, "program", "InitProgram\nCloseProgram\n"},
};

class Parameters : public ::testing::TestWithParam<Callbacks> {};

TEST_P(Parameters, NameSizesAndPp) {
    const Callbacks& c = GetParam();
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    const char* path = nullptr;
    unsigned flags = 99;
    int r_size = -5;
    int p_size = -5;

    ::testing::internal::CaptureStdout();
    c.initialization(1, argv, &path, &flags, &r_size, &p_size);
    const bool pp_after_init = pp;
    c.completing();
    const std::string calls = ::testing::internal::GetCapturedStdout();

    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(r_size, 20);
    EXPECT_EQ(p_size, 0) << "no reply carries data";
    EXPECT_TRUE(pp_after_init);
    EXPECT_FALSE(pp);
    EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Flavours, Parameters, ::testing::ValuesIn(kCallbacks),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
