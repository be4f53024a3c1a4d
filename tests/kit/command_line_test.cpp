// The servers take no options and no operands: an empty command line (or
// "--" alone) starts them; anything else shows the usage text through `use`
// and exits with status 1 before anything is attached.
#include <dirent.h>

#include <string>
#include <tuple>
#include <vector>

#include "kit_test.h"

namespace kit {
namespace {

using Args = std::vector<std::string>;

std::string Join(const Args& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

// Entries of a directory, "." and ".." left out.
std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> entries;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") entries.push_back(name);
        }
        closedir(d);
    }
    return entries;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Flavour, Args>>& info) {
    return TestName(std::get<0>(info.param)) + "_" + std::to_string(info.index);
}

class CommandLineStarts : public KitTest,
                          public ::testing::WithParamInterface<std::tuple<Flavour, Args>> {};

TEST_P(CommandLineStarts, AttachesAndServes) {
    const auto& [flavour, args] = GetParam();
    msgkit::test::Child server = Spawn(flavour.exe, args);
    ASSERT_TRUE(WaitForName(flavour.name, &server)) << Join(args) << ": " << server.Wait();
    const int coid = OpenName(flavour.name);
    ASSERT_NE(coid, -1);
    StopAndExpectCleanEnd(coid, &server, flavour.name);
    ipc::name_close(coid);
}

INSTANTIATE_TEST_SUITE_P(Flavours, CommandLineStarts,
                         ::testing::Combine(::testing::ValuesIn(kFlavours),
                                            ::testing::Values(Args{}, Args{"--"})),
                         CaseName);

class CommandLineRefused : public KitTest,
                           public ::testing::WithParamInterface<std::tuple<Flavour, Args>> {};

TEST_P(CommandLineRefused, ShowsUsageAndExits1) {
    const auto& [flavour, args] = GetParam();
    const msgkit::test::Outcome end = Run(flavour.exe, args);
    EXPECT_TRUE(end.Exited(1)) << Join(args) << ": " << end;
    EXPECT_EQ(end.out, ShownUsage(flavour)) << Join(args);
    // The end of `use` must not reach the signal handler.
    EXPECT_EQ(end.err, "") << Join(args);
    EXPECT_TRUE(List(name_dir()).empty()) << "something was attached";
}

INSTANTIATE_TEST_SUITE_P(
    Flavours, CommandLineRefused,
    ::testing::Combine(::testing::ValuesIn(kFlavours),
                       ::testing::Values(Args{"-x"}, Args{"x"}, Args{"--", "x"}, Args{"-"},
                                         Args{"x", "-x"}, Args{"--x"}, Args{"-x", "--"})),
    CaseName);

}  // namespace
}  // namespace kit
