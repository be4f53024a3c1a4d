// `cmake --install` of this build tree into a fresh prefix, then clients
// built from outside the tree against what it installed: the example client
// through find_package(msgkit), and a one-file client through pkg-config.
// Both run against the installed `program`, which the installed `msgkit`
// then stops.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace tool {
namespace {

using msgkit::test::Child;
using msgkit::test::Millis;
using msgkit::test::Outcome;

// Configuring and building take a while on a loaded machine.
constexpr Millis kBuildTimeout{240000};

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

class InstallTest : public msgkit::test::ProcessTest {};

TEST_F(InstallTest, ClientsBuildAgainstTheInstalledKit) {
    const std::string prefix = scratch_dir() + "/prefix";
    const Outcome install =
        Run(CMAKE_COMMAND_PATH, {"--install", BUILD_DIR, "--prefix", prefix}, {}, kBuildTimeout);
    ASSERT_TRUE(install.Exited(0)) << install;

    const std::string bin = prefix + "/" INSTALL_BINDIR "/";
    const std::string include = prefix + "/" INSTALL_INCLUDEDIR "/";
    const std::string lib = prefix + "/" INSTALL_LIBDIR "/";
    for (const std::string& file : {bin + "server",
                                    bin + "program",
                                    bin + "procedural-server",
                                    bin + "procedural-program",
                                    bin + "sample",
                                    bin + "sample-client",
                                    bin + "program-client",
                                    bin + "procedural-program-client",
                                    bin + "use",
                                    bin + "msgkit",
                                    include + "msgkit/ipc.h",
                                    include + "msgkit/server/IServer.h",
                                    include + "msgkit/server/protocol.h",
                                    include + "msgkit/program/IProgram.h",
                                    include + "msgkit/sample/ISample.h",
                                    include + "msgkit/engine/ServerFix.h",
                                    include + "msgkit/tools/Tools.h",
                                    lib + "libmsgkit_platform.a",
                                    lib + "libmsgkit_iprogram.a",
                                    lib + "cmake/msgkit/msgkitConfig.cmake",
                                    lib + "cmake/msgkit/msgkitConfigVersion.cmake",
                                    lib + "pkgconfig/msgkit.pc"})
        EXPECT_TRUE(Exists(file)) << file;

    // The example client, through the CMake package.
    const std::string build = scratch_dir() + "/example";
    const Outcome configure =
        Run(CMAKE_COMMAND_PATH,
            {"-S", EXAMPLE_DIR, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
             "-DCMAKE_CXX_COMPILER=" CXX_COMPILER, "-DCMAKE_CXX_FLAGS=" CLIENT_FLAGS,
             "-DCMAKE_EXE_LINKER_FLAGS=" CLIENT_FLAGS},
            {}, kBuildTimeout);
    ASSERT_TRUE(configure.Exited(0)) << configure;
    const Outcome built = Run(CMAKE_COMMAND_PATH, {"--build", build}, {}, kBuildTimeout);
    ASSERT_TRUE(built.Exited(0)) << built;

    // A one-file client, through pkg-config.
    ASSERT_STRNE(PKG_CONFIG_COMMAND, "") << "pkg-config was not found when configuring";
    const Outcome flags = Run(PKG_CONFIG_COMMAND, {"--cflags", "--libs", "msgkit"},
                              {{"PKG_CONFIG_PATH=" + lib + "pkgconfig"}});
    ASSERT_TRUE(flags.Exited(0)) << flags;
    const std::string source = scratch_dir() + "/one.cpp";
    std::ofstream(source)
        << "#include <msgkit/program/IProgram.h>\n"
           "int main() { IProgram p; return p.Open() == 0 && p.Func() == 0 ? 0 : 1; }\n";
    const std::string one = scratch_dir() + "/one";
    std::vector<std::string> compile = {"-std=c++17", source, "-o", one};
    for (const std::string& w : Words(CLIENT_FLAGS)) compile.push_back(w);
    for (const std::string& w : Words(flags.out)) compile.push_back(w);
    const Outcome compiled = Run(CXX_COMPILER, compile, {}, kBuildTimeout);
    ASSERT_TRUE(compiled.Exited(0)) << compiled;

    // Everything from the prefix, talking to each other.
    Child program = Spawn(bin + "program");
    ASSERT_TRUE(WaitForName("program", &program));
    const Outcome example = Run(build + "/example-client");
    EXPECT_TRUE(example.Exited(0)) << example;
    EXPECT_EQ(example.out, "Func returned 0\n");
    const Outcome oneliner = Run(one);
    EXPECT_TRUE(oneliner.Exited(0)) << oneliner;
    const Outcome usage = Run(bin + "use", {bin + "msgkit"});
    EXPECT_TRUE(usage.Exited(0)) << usage;
    EXPECT_EQ(usage.out.rfind("msgkit - ", 0), 0u) << usage.out;
    const Outcome stop = Run(bin + "msgkit", {"stop", "program"});
    EXPECT_TRUE(stop.Exited(0)) << stop;
    EXPECT_TRUE(program.Wait().Exited(0));
}

}  // namespace
}  // namespace tool
