// Start-up failures end the process through err with status 1; the usage
// text is shown whatever the executable's path holds.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include "kit_test.h"

namespace kit {
namespace {

class StartUp : public KitTest, public ::testing::WithParamInterface<Flavour> {};

TEST_P(StartUp, NameHeldByALiveServer) {
    const Flavour& flavour = GetParam();
    msgkit::test::Child first;
    ASSERT_TRUE(StartServer(flavour, &first));
    const msgkit::test::Outcome second = Run(flavour.exe);
    EXPECT_TRUE(second.Exited(1)) << second;
    EXPECT_EQ(second.err, Warning(flavour.exe, std::string("Can not attach the name '") +
                                                   flavour.name + "': " + strerror(EEXIST)));
    EXPECT_EQ(second.out, "");
    // The first one keeps its name and serves on.
    const int coid = OpenName(flavour.name);
    ASSERT_NE(coid, -1);
    StopAndExpectCleanEnd(coid, &first, flavour.name);
    ipc::name_close(coid);
}

TEST_P(StartUp, UnusableNameDirectoryIsNamedWithItsReason) {
    const Flavour& flavour = GetParam();
    const std::string open_dir = scratch_dir() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);  // writable by others: refused
    const std::string file = scratch_dir() + "/file";
    std::ofstream(file) << "not a directory";
    const std::string link = scratch_dir() + "/link";
    const std::string real = scratch_dir() + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // Another user's directory, where this user may hand it over (root).
    const std::string foreign = scratch_dir() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    const bool can_give_away = chown(foreign.c_str(), getuid() + 1, getgid()) == 0;

    struct Case {
        std::string dir;
        int error;
        std::string reason;  // a word the explanation must hold
    };
    std::vector<Case> cases = {
        {open_dir, EACCES, "0777"}, {file, ENOTDIR, "not a directory"}, {link, ENOTDIR, "link"}};
    if (can_give_away) cases.push_back({foreign, EACCES, std::to_string(getuid() + 1)});
    for (const Case& c : cases) {
        const msgkit::test::Outcome end = Run(flavour.exe, {}, {{"MSGKIT_NAME_DIR=" + c.dir}, {}});
        EXPECT_TRUE(end.Exited(1)) << c.dir << ": " << end;
        // The reason with the directory and the way out, then the engine's
        // own message as always.
        const std::string last = Warning(flavour.exe, std::string("Can not attach the name '") +
                                                          flavour.name + "': " + strerror(c.error));
        const size_t split = end.err.find('\n') + 1;
        const std::string first = end.err.substr(0, split);
        EXPECT_EQ(end.err.substr(split), last) << c.dir;
        EXPECT_EQ(first.rfind(flavour.exe + std::string(": ") + c.dir + " ", 0), 0u) << first;
        EXPECT_NE(first.find(c.reason), std::string::npos) << first;
        EXPECT_NE(first.find("; set MSGKIT_NAME_DIR to a private directory\n"), std::string::npos)
            << first;
    }
}

TEST_P(StartUp, UsageUtilityBesideTheExecutableComesFirst) {
    const Flavour& flavour = GetParam();
    // A `use` on PATH that is not the kit's, and a copy of the executable
    // with no `use` beside it.
    const std::string fake = scratch_dir() + "/fake";
    const std::string empty = scratch_dir() + "/empty";
    const std::string alone = scratch_dir() + "/alone";
    for (const std::string& dir : {fake, empty, alone})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno);
    std::ofstream(fake + "/use") << "#!/bin/sh\necho fake use\n";
    ASSERT_EQ(chmod((fake + "/use").c_str(), 0700), 0);
    const std::string copy = alone + "/" + flavour.exe;
    {
        std::ifstream in(BinPath(flavour.exe), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(copy.c_str(), 0700), 0);

    const struct {
        std::string exe;
        std::string path;  // PATH
        std::string out;
    } cases[] = {
        {BinPath(flavour.exe), empty, ShownUsage(flavour)},  // not on PATH: beside
        {BinPath(flavour.exe), fake, ShownUsage(flavour)},   // beside before PATH
        {copy, fake, "fake use\n"},                          // nothing beside: PATH
        {copy, empty, ""},  // nowhere: nothing shown, and the exit is the same
    };
    for (const auto& c : cases) {
        const msgkit::test::Outcome end = Run(c.exe, {"-x"}, {{"PATH=" + c.path}, {}});
        EXPECT_TRUE(end.Exited(1)) << c.exe << " with PATH " << c.path << ": " << end;
        EXPECT_EQ(end.out, c.out) << c.exe << " with PATH " << c.path;
        EXPECT_EQ(end.err, "");
    }
}

TEST_P(StartUp, UsageFromAPathWithBlanksAndShellCharacters) {
    const Flavour& flavour = GetParam();
    // Each of these would split or change the path if a shell saw it, and
    // `use` would then not find the file.
    const std::string weird = "a b;c&d|e$(x)`y` 'h'\"i\"*?\\<>";
    const std::string dir = scratch_dir() + "/" + weird;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno);
    for (const std::string& name : {std::string(flavour.exe), weird}) {
        const std::string copy = dir + "/" + name;
        {
            std::ifstream in(BinPath(flavour.exe), std::ios::binary);
            std::ofstream out(copy, std::ios::binary);
            out << in.rdbuf();
        }
        ASSERT_EQ(chmod(copy.c_str(), 0700), 0);

        const msgkit::test::Outcome end = Run(copy, {"-x"});
        EXPECT_TRUE(end.Exited(1)) << end;
        EXPECT_EQ(end.out, ShownUsage(flavour, name));
        EXPECT_EQ(end.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Flavours, StartUp, ::testing::ValuesIn(kFlavours), FlavourName);

}  // namespace
}  // namespace kit
