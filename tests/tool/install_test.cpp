// `cmake --install` of this build tree into a fresh prefix per test, then
// programs built from outside the tree against what it installed, from the
// prefix alone: the user's "twice" service (examples/twice) as a class-based
// server, a procedural server with its usage text and a client, through
// find_package(msgkit COMPONENTS ...) and through pkg-config; the
// example client of the installed `program`; and the unit files, made for
// the prefix installed to.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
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

// The files of a directory, with their paths, sorted.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where the dissector goes for Wireshark, for this install's prefix.
std::string WiresharkPluginDir(const std::string& prefix) {
    const std::string dir = WIRESHARK_PLUGIN_DIR;
    return dir.rfind('/', 0) == 0 ? dir : prefix + "/" + dir;
}

class InstallTest : public msgkit::test::ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        prefix_ = scratch_dir() + "/prefix";
        bin_ = prefix_ + "/" INSTALL_BINDIR "/";
        include_ = prefix_ + "/" INSTALL_INCLUDEDIR "/";
        lib_ = prefix_ + "/" INSTALL_LIBDIR "/";
        const Outcome install = Run(
            CMAKE_COMMAND_PATH, {"--install", BUILD_DIR, "--prefix", prefix_}, {}, kBuildTimeout);
        ASSERT_TRUE(install.Exited(0)) << install;
    }

    // Configures and builds the CMake project in `source` against the prefix.
    void BuildWithCMake(const std::string& source, const std::string& build) {
        const Outcome configure =
            Run(CMAKE_COMMAND_PATH,
                {"-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix_,
                 "-DCMAKE_CXX_COMPILER=" CXX_COMPILER, "-DCMAKE_CXX_FLAGS=" CLIENT_FLAGS,
                 "-DCMAKE_EXE_LINKER_FLAGS=" CLIENT_FLAGS},
                {}, kBuildTimeout);
        ASSERT_TRUE(configure.Exited(0)) << configure;
        const Outcome built = Run(CMAKE_COMMAND_PATH, {"--build", build}, {}, kBuildTimeout);
        ASSERT_TRUE(built.Exited(0)) << built;
    }

    // Compiles `sources` into `exe` with the flags pkg-config gives for
    // `package`.
    void BuildWithPkgConfig(const std::string& package, const std::vector<std::string>& sources,
                            const std::string& exe) {
        ASSERT_STRNE(PKG_CONFIG_COMMAND, "") << "pkg-config was not found when configuring";
        const Outcome flags = Run(PKG_CONFIG_COMMAND, {"--cflags", "--libs", package},
                                  {{"PKG_CONFIG_PATH=" + lib_ + "pkgconfig"}});
        ASSERT_TRUE(flags.Exited(0)) << flags;
        std::vector<std::string> compile = {"-std=c++17"};
        compile.insert(compile.end(), sources.begin(), sources.end());
        // Shared libraries are found where they were installed.
        compile.insert(compile.end(), {"-o", exe, "-Wl,-rpath," + lib_});
        for (const std::string& w : Words(CLIENT_FLAGS)) compile.push_back(w);
        for (const std::string& w : Words(flags.out)) compile.push_back(w);
        const Outcome compiled = Run(CXX_COMPILER, compile, {}, kBuildTimeout);
        ASSERT_TRUE(compiled.Exited(0)) << compiled;
    }

    // Runs `server` and asks it through `client` for twice 21, which also
    // stops it.
    void ExpectTwice(const std::string& server, const std::string& client) {
        SCOPED_TRACE(server);
        Child twice = Spawn(server);
        ASSERT_TRUE(WaitForName("twice", &twice));
        const Outcome asked = Run(client, {"21"});
        EXPECT_TRUE(asked.Exited(0)) << asked;
        EXPECT_EQ(asked.out, "twice 21 is 42\n");
        EXPECT_TRUE(twice.Wait().Exited(0));
    }

    // What the installed bash completion offers for `line`, the cursor at
    // its end, as one line.
    std::string Complete(const std::string& line) {
        const std::string script =
            prefix_ + "/" INSTALL_DATADIR "/bash-completion/completions/msgkit";
        // The words as bash splits them, the cursor in the last one.
        const std::string program = "source '" + script +
                                    "'\n"
                                    "line='" +
                                    line +
                                    "'\n"
                                    "read -ra COMP_WORDS <<< \"$line\"\n"
                                    "[[ $line == *' ' ]] && COMP_WORDS+=('')\n"
                                    "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                    "_msgkit\n"
                                    "echo \"${COMPREPLY[*]}\"\n";
        const Outcome completed =
            Run("/bin/bash", {"-c", program}, {{"PATH=" + bin_ + ":/usr/bin:/bin"}});
        EXPECT_TRUE(completed.Exited(0)) << completed;
        return completed.out;
    }

    std::string prefix_, bin_, include_, lib_;
};

TEST_F(InstallTest, InstallsEveryPartAndNoPrivateHeader) {
    std::vector<std::string> files = {
        "server", "program",       "procedural-server", "procedural-program",
        "sample", "sample-client", "program-client",    "procedural-program-client",
        "use",    "msgkit",        "msgkit-interface"};
    for (std::string& file : files) file = bin_ + file;
    for (const char* header :
         {"ipc.h", "version.h", "server/IServer.h", "server/protocol.h", "server/procedural_main.h",
          "program/IProgram.h", "sample/ISample.h", "engine/ServerFix.h", "tools/Tools.h"})
        files.push_back(include_ + "msgkit/" + header);
    for (const char* file :
         {"cmake/msgkit/msgkitConfig.cmake", "cmake/msgkit/msgkitConfigVersion.cmake",
          "cmake/msgkit/MsgkitUsage.cmake", "cmake/msgkit/MsgkitInterface.cmake",
          "pkgconfig/msgkit.pc", "pkgconfig/msgkit-procedural.pc", "pkgconfig/msgkit-protocol.pc",
          "pkgconfig/msgkit-program-client.pc", "pkgconfig/msgkit-sample-client.pc"})
        files.push_back(lib_ + file);
    // The libraries behind the headers, among them the procedural entry.
    for (const char* part : {"platform", "procedural_main", "server_fix", "server_ser", "sserver",
                             "iprogram", "isample", "program_lib", "sample_ser"})
        files.push_back(lib_ + "libmsgkit_" + part + (SHARED_LIBS ? ".so." SOVERSION : ".a"));
    files.push_back(prefix_ + "/" INSTALL_DATADIR "/msgkit/wireshark/msgkit.lua");
    files.push_back(WiresharkPluginDir(prefix_) + "/msgkit.lua");
    for (const char* description : {"server", "program", "sample"})
        files.push_back(prefix_ + "/" INSTALL_DATADIR "/msgkit/interfaces/" + description +
                        ".interface");
    for (const std::string& file : files) EXPECT_TRUE(Exists(file)) << file;

    for (const char* header : {"engine/engine_core.h", "server/generic_dispatch.h"})
        EXPECT_FALSE(Exists(include_ + "msgkit/" + header)) << header;
}

TEST_F(InstallTest, EveryInstalledHeaderCompilesOnItsOwn) {
    const Outcome found = Run("/usr/bin/find", {include_ + "msgkit", "-name", "*.h"});
    ASSERT_TRUE(found.Exited(0)) << found;
    const std::vector<std::string> headers = Words(found.out);
    ASSERT_GT(headers.size(), 20u);
    for (const std::string& header : headers) {
        // Included into an empty file, as a user's first include.
        const Outcome compiled =
            Run(CXX_COMPILER, {"-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                               "-I" + include_, "-include", header, "-x", "c++", "/dev/null"});
        EXPECT_TRUE(compiled.Exited(0)) << header << "\n" << compiled;
    }
}

TEST_F(InstallTest, VersionHeaderSaysTheProjectsVersion) {
    EXPECT_NE(
        Read(include_ + "msgkit/version.h").find("#define MSGKIT_VERSION \"" PROJECT_VERSION "\""),
        std::string::npos);
    const Outcome version = Run(bin_ + "msgkit", {"--version"});
    EXPECT_TRUE(version.Exited(0)) << version;
    EXPECT_EQ(version.out, "msgkit " PROJECT_VERSION "\n");
}

TEST_F(InstallTest, UserServersAndClientBuildWithFindPackage) {
    const std::string build = scratch_dir() + "/twice";
    ASSERT_NO_FATAL_FAILURE(BuildWithCMake(TWICE_DIR, build));
    ExpectTwice(build + "/twice-server", build + "/twice-client");
    ExpectTwice(build + "/twice-procedural", build + "/twice-client");

    // The procedural server carries its own usage text, which `use` prints
    // and a bad command line shows.
    const std::string usage = Read(TWICE_DIR "/twice-procedural.usage");
    const Outcome use = Run(bin_ + "use", {build + "/twice-procedural"});
    EXPECT_TRUE(use.Exited(0)) << use;
    EXPECT_EQ(use.out.rfind("twice-procedural - doubles a number", 0), 0u) << use.out;
    const Outcome bad =
        Run(build + "/twice-procedural", {"-x"}, {{"PATH=" + bin_ + ":/usr/bin:/bin"}});
    EXPECT_TRUE(bad.Exited(1)) << bad;
    EXPECT_NE((bad.out + bad.err).find("doubles a number"), std::string::npos) << bad;
}

// The user's service publishes the description its build checked against
// protocol.h, with the installed tool and the kit's own description it
// extends: the operator's tool describes it and calls it by field name.
TEST_F(InstallTest, UserServiceBuiltWithFindPackageIsDescribedAndCalledByFieldName) {
    const std::string build = scratch_dir() + "/twice";
    ASSERT_NO_FATAL_FAILURE(BuildWithCMake(TWICE_DIR, build));
    Child twice = Spawn(build + "/twice-server");
    ASSERT_TRUE(WaitForName("twice", &twice));
    const Outcome described = Run(bin_ + "msgkit", {"describe", "twice"});
    EXPECT_TRUE(described.Exited(0)) << described;
    for (const char* line : {"interface twice -- doubles a number", "extends server",
                             "message 0x300 Twice = MSG_TWICE", "interface server"})
        EXPECT_NE(described.out.find(line), std::string::npos) << line << "\n" << described.out;
    const Outcome called = Run(bin_ + "msgkit", {"call", "twice", "Twice", "value=21"});
    EXPECT_TRUE(called.Exited(0)) << called;
    EXPECT_EQ(called.out, "value: 42\n");
    // The range check comes from the description too.
    const Outcome out_of_range =
        Run(bin_ + "msgkit", {"call", "twice", "Twice", "value=4294967296"});
    EXPECT_TRUE(out_of_range.Exited(2)) << out_of_range;
    EXPECT_TRUE(Run(bin_ + "msgkit", {"call", "twice", "Complete"}).Exited(0));
    EXPECT_TRUE(twice.Wait().Exited(0));
}

// A description that drifts from the header fails the user's build, with
// the file, line and field named.
TEST_F(InstallTest, UserServiceWhoseDescriptionDriftsFailsToBuild) {
    const std::string source = scratch_dir() + "/drifted";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    for (const char* file : {"CMakeLists.txt", "protocol.h", "twice_server.cpp",
                             "twice_procedural.cpp", "twice_client.cpp", "twice-procedural.usage"})
        std::ofstream(source + "/" + file) << Read(std::string(TWICE_DIR "/") + file);
    std::string description = Read(TWICE_DIR "/twice.interface");
    const std::string field = "    i32 value -- the number to double";
    ASSERT_NE(description.find(field), std::string::npos);
    description.replace(description.find(field), field.size(),
                        "    u32 value -- the number to double");
    std::ofstream(source + "/twice.interface") << description;
    const std::string build = scratch_dir() + "/drifted-build";
    const Outcome configure = Run(CMAKE_COMMAND_PATH,
                                  {"-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix_,
                                   "-DCMAKE_CXX_COMPILER=" CXX_COMPILER},
                                  {}, kBuildTimeout);
    ASSERT_TRUE(configure.Exited(0)) << configure;
    const Outcome built =
        Run(CMAKE_COMMAND_PATH, {"--build", build, "--target", "twice-server"}, {}, kBuildTimeout);
    EXPECT_FALSE(built.Exited(0)) << built;
    EXPECT_NE((built.out + built.err).find("twice.interface:9: Twice request field 'value'"),
              std::string::npos)
        << built;
}

TEST_F(InstallTest, UserServersAndClientBuildWithPkgConfig) {
    const std::string dir = scratch_dir() + "/";
    ASSERT_NO_FATAL_FAILURE(
        BuildWithPkgConfig("msgkit", {TWICE_DIR "/twice_server.cpp"}, dir + "twice-server"));
    ASSERT_NO_FATAL_FAILURE(BuildWithPkgConfig(
        "msgkit-procedural", {TWICE_DIR "/twice_procedural.cpp"}, dir + "twice-procedural"));
    ASSERT_NO_FATAL_FAILURE(
        BuildWithPkgConfig("msgkit", {TWICE_DIR "/twice_client.cpp"}, dir + "twice-client"));
    ExpectTwice(dir + "twice-server", dir + "twice-client");
    ExpectTwice(dir + "twice-procedural", dir + "twice-client");
}

// Where the package goes, for this install's prefix.
std::string PythonDir(const std::string& prefix) {
    const std::string dir = INSTALL_PYTHONDIR;
    return dir.rfind('/', 0) == 0 ? dir : prefix + "/" + dir;
}

TEST_F(InstallTest, PythonModuleImportsFromThePrefix) {
    if (std::string(PYTHON_COMMAND).empty())
        GTEST_SKIP() << "no Python module, or one the interpreter cannot load (sanitizers)";
    const std::string dir = PythonDir(prefix_);
    for (const char* file : {"__init__.py", "server.py", "aio.py", "__init__.pyi", "py.typed"})
        EXPECT_TRUE(Exists(dir + "/msgkit/" + file)) << dir << " " << file;
    // The package, with its Python half, from the prefix alone.
    const Outcome imported =
        Run(PYTHON_COMMAND,
            {"-c",
             "import msgkit; print(msgkit.attached('nobody'), msgkit.Server.__name__, "
             "msgkit.__file__.startswith('" +
                 dir + "/'))"},
            {{"PYTHONPATH=" + dir}});
    EXPECT_TRUE(imported.Exited(0)) << imported;
    EXPECT_EQ(imported.out, "False Server True\n");
}

// Installed to the prefix this build was configured for, the package lies
// where the interpreter looks: no PYTHONPATH needed.
TEST_F(InstallTest, PythonDirIsWhereTheInterpreterLooksForTheConfiguredPrefix) {
    if (std::string(PYTHON_COMMAND).empty())
        GTEST_SKIP() << "no Python module, or one the interpreter cannot load (sanitizers)";
    if (std::string(INSTALL_PYTHONDIR).rfind('/', 0) == 0)
        GTEST_SKIP() << "MSGKIT_PYTHON_DIR names a directory of its own";
    // An interpreter of its own prefix (a pyenv's) looks in none under
    // this one; configure said so and how to reach the package.
    if (!PYTHON_LOOKS_THERE)
        GTEST_SKIP() << PYTHON_COMMAND " looks in no directory under " CONFIGURED_PREFIX;
    const std::string dir = PythonDir(CONFIGURED_PREFIX);
    const Outcome looked = Run(PYTHON_COMMAND,
                               {"-c", "import os, sys; print(os.path.normpath('" + dir +
                                          "') in map(os.path.normpath, sys.path))"},
                               {{"PYTHONPATH="}});
    EXPECT_TRUE(looked.Exited(0)) << looked;
    EXPECT_EQ(looked.out, "True\n") << dir;
}

// Configure serves the python3 that comes first on PATH, which a user's
// `python3` runs, and says which one and where its package goes.
class ConfigureTest : public msgkit::test::ProcessTest {};

TEST_F(ConfigureTest, ServesThePython3FirstOnPathAndSaysWhich) {
    if (std::string(PYTHON_COMMAND).empty()) GTEST_SKIP() << "no Python module in this build";
    const std::string first = scratch_dir() + "/first";
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    // The real interpreter under a path of its own, ahead of the system's.
    const Outcome real = Run(PYTHON_COMMAND, {"-c", "import sys; print(sys.executable)"});
    ASSERT_TRUE(real.Exited(0)) << real;
    ASSERT_EQ(
        symlink(real.out.substr(0, real.out.find('\n')).c_str(), (first + "/python3").c_str()), 0);
    const Outcome configure =
        Run(CMAKE_COMMAND_PATH,
            {"-S", SOURCE_DIR, "-B", scratch_dir() + "/build", "-DMSGKIT_BUILD_TESTS=OFF",
             "-DMSGKIT_BUILD_BENCHMARKS=OFF", "-DCMAKE_CXX_COMPILER=" CXX_COMPILER},
            {{"PATH=" + first + ":/usr/local/bin:/usr/bin:/bin"}}, kBuildTimeout);
    ASSERT_TRUE(configure.Exited(0)) << configure;
    EXPECT_NE(configure.out.find("-- Python package for " + first + "/python3 ("),
              std::string::npos)
        << configure.out;
    EXPECT_NE(configure.out.find(", installed to /"), std::string::npos) << configure.out;
}

TEST_F(InstallTest, ManPagesRender) {
    if (!MAN_PAGES) GTEST_SKIP() << "scdoc was not found when configuring: no man pages";
    ASSERT_STRNE(MAN_COMMAND, "") << "man was not found when configuring";
    for (const char* page : {"msgkit", "use", "server", "program", "sample"}) {
        const std::string path = prefix_ + "/" INSTALL_MANDIR "/man1/" + page + ".1";
        const Outcome man = Run(MAN_COMMAND, {"-l", path}, {{"MANPAGER=cat", "MANWIDTH=80"}});
        EXPECT_TRUE(man.Exited(0)) << path << "\n" << man;
        EXPECT_NE(man.out.find("NAME"), std::string::npos) << man.out;
        EXPECT_NE(man.out.find(page), std::string::npos) << man.out;
    }
}

TEST_F(InstallTest, CompletionOffersCommandsOptionsAndLiveNames) {
    Child server = Spawn(bin_ + "server");
    ASSERT_TRUE(WaitForName("server", &server));
    const struct {
        std::string line;  // what was typed; the last word is completed
        std::string offered;
    } cases[] = {
        {"msgkit ",
         "list send stop pulse watch ping describe call monitor capture status wait help"},
        {"msgkit st", "stop status"},
        {"msgkit --j", "--json"},
        {"msgkit --u", "--user"},
        {"msgkit --sy", "--system"},
        {"msgkit --timeout 5 p", "pulse ping"},
        {"msgkit help w", "watch wait"},
        {"msgkit stop ", "server"},
        {"msgkit stop se", "server"},
        {"msgkit status ", "server"},
        {"msgkit wait se", "server"},
        {"msgkit --json send --reply-size 4 ", "server"},
        {"msgkit send server ", ""},
        {"msgkit stop --p", "--pulse"},
        {"msgkit monitor ", "server"},
        {"msgkit capture --s", "--snaplen"},
        {"msgkit ping -", "--help -n --type"},
        // call: the messages and request fields of the server's description.
        {"msgkit call server ", "Connect Close Complete EventForDelivering"},
        {"msgkit call server C", "Connect Close Complete"},
        {"msgkit call server Close ", "combine_len="},
        {"msgkit --json call server EventForDelivering event.sigev_c",
         "event.sigev_coid= event.sigev_code="},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Complete(test.line), test.offered + "\n") << "'" << test.line << "'";
    const Outcome stop = Run(bin_ + "msgkit", {"stop", "server"});
    EXPECT_TRUE(stop.Exited(0)) << stop;
    EXPECT_TRUE(server.Wait().Exited(0));
}

// With --user or --system on the line, NAME is one of that scope's names.
TEST_F(InstallTest, CompletionOffersTheNamesOfTheChosenScope) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the system scope takes root's names only";
    Child server = Spawn(bin_ + "server");
    ASSERT_TRUE(WaitForName("server", &server));
    Child sample = Spawn(bin_ + "sample", {}, {{"MSGKIT_SCOPE=system"}, {}});
    ASSERT_TRUE(WaitForSystemName("sample", &sample));
    const struct {
        std::string line;
        std::string offered;
    } cases[] = {
        {"msgkit stop ", "sample server"},
        {"msgkit --user stop ", "server"},
        {"msgkit --system stop ", "sample"},
        {"msgkit stop --system ", "sample"},
        {"msgkit --system --timeout 5 send --reply-size 4 s", "sample"},
        {"msgkit --user ping sa", ""},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Complete(test.line), test.offered + "\n") << "'" << test.line << "'";
    EXPECT_TRUE(Run(bin_ + "msgkit", {"--user", "stop", "server"}).Exited(0));
    EXPECT_TRUE(Run(bin_ + "msgkit", {"--system", "stop", "sample"}).Exited(0));
    EXPECT_TRUE(server.Wait().Exited(0));
    EXPECT_TRUE(sample.Wait().Exited(0));
}

// The units name the executables where this install put them, and systemd
// takes them as they are.  Each system service is exposed to little of the
// system, as systemd rates it from the unit alone.
TEST_F(InstallTest, UnitsRunTheInstalledExecutablesAndPassSystemdAnalyze) {
    const std::string dir = prefix_ + "/" INSTALL_DATADIR "/msgkit/systemd/";
    std::vector<std::string> units = Files(dir + "system");
    for (const std::string& unit : Files(dir + "user")) units.push_back(unit);
    ASSERT_EQ(units.size(), 4u) << dir;
    // The system services' user, and their name directory.
    for (const char* entry : {"sysusers.d/msgkit.conf", "tmpfiles.d/msgkit.conf"})
        EXPECT_TRUE(Exists(dir + entry)) << dir << entry;
    for (const std::string& unit : units) {
        std::istringstream lines(Read(unit));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("ExecStart=", 0) != 0 && line.rfind("ExecStop=", 0) != 0) continue;
            const std::string exe = Words(line.substr(line.find('=') + 1)).at(0);
            EXPECT_EQ(exe.rfind(bin_, 0), 0u) << unit << ": " << line;
            EXPECT_TRUE(Exists(exe)) << unit << ": " << line;
        }
    }
    if (!Run("/bin/sh", {"-c", "exec systemd-analyze --version"}).Exited(0))
        GTEST_SKIP() << "systemd-analyze is not installed: the unit files are not verified";
    for (const std::string& unit : units) {
        const Outcome verified = Run("/bin/sh", {"-c", "exec systemd-analyze verify \"$0\"", unit});
        EXPECT_TRUE(verified.Exited(0)) << unit << ": " << verified;
        EXPECT_EQ(verified.err, "") << unit << ": a warning";
    }
    for (const std::string& unit : Files(dir + "system")) {
        if (unit.size() < 8 || unit.compare(unit.size() - 8, 8, ".service") != 0) continue;
        const Outcome rated =
            Run("/bin/sh", {"-c", "exec systemd-analyze security --offline=true \"$0\"", unit});
        EXPECT_TRUE(rated.Exited(0)) << unit << ": " << rated;
        const std::string mark = "Overall exposure level for ";
        const size_t at = rated.out.find(mark);
        ASSERT_NE(at, std::string::npos) << unit << ": " << rated;
        const std::string verdict = rated.out.substr(at, rated.out.find('\n', at) - at);
        std::cout << verdict << "\n";
        RecordProperty(unit.substr(unit.rfind('/') + 1), verdict);
        // The rating depends on the unit alone: at most "OK" (4.0 or less
        // out of 10), sandboxed the way a message server can live with.
        const double exposure = atof(verdict.substr(verdict.find(": ") + 2).c_str());
        EXPECT_GT(exposure, 0.0) << verdict;
        EXPECT_LE(exposure, 4.0) << verdict;
    }
}

// The installed dissector, where tshark looks for plugins (a user's own
// plugin folder stands in for the system's), reads a capture of the
// installed sample by name, the file alone: no -X, no server.
TEST_F(InstallTest, InstalledDissectorNamesTheMessagesOfACapture) {
    if (std::string(TSHARK_COMMAND).empty()) GTEST_SKIP() << "tshark is not installed";
    const std::string home = scratch_dir() + "/home";
    const std::string plugins = home + "/.local/lib/wireshark/plugins";
    ASSERT_TRUE(Run("/bin/mkdir", {"-p", plugins}).Exited(0));
    ASSERT_TRUE(Run("/bin/cp", {WiresharkPluginDir(prefix_) + "/msgkit.lua", plugins}).Exited(0));
    Child sample = Spawn(bin_ + "sample");
    ASSERT_TRUE(WaitForName("sample", &sample));
    const std::string file = scratch_dir() + "/run.pcapng";
    Child capture = Spawn(bin_ + "msgkit", {"capture", "-w", file, "sample"});
    struct stat st {};
    ASSERT_TRUE(WaitFor([&] {
        return (stat(file.c_str(), &st) == 0 && st.st_size > 0) || !capture.Running();
    })) << capture.Wait();
    ASSERT_TRUE(Run(bin_ + "sample-client", {"inout", "5"}).Exited(0));
    auto names = [&] {
        return Run(TSHARK_COMMAND, {"-r", file, "-T", "fields", "-e", "msgkit.name"},
                   {{"HOME=" + home}});
    };
    ASSERT_TRUE(WaitFor([&] { return names().out.find("Close\n") != std::string::npos; }))
        << names();
    capture.Signal(SIGINT);
    EXPECT_TRUE(capture.Wait().Exited(0));
    EXPECT_TRUE(Run(bin_ + "msgkit", {"stop", "sample"}).Exited(0));
    EXPECT_TRUE(sample.Wait().Exited(0));
    EXPECT_NE(names().out.find("InOut\nInOut\n"), std::string::npos) << names();
}

// The threaded client example: threads of one client, each on a connection
// of its own, against the installed sample; every answer is checked.
TEST_F(InstallTest, ThreadedClientExampleCallsTheInstalledSampleFromEveryThread) {
    const std::string build = scratch_dir() + "/threads";
    ASSERT_NO_FATAL_FAILURE(BuildWithCMake(THREADS_DIR, build));
    Child sample = Spawn(bin_ + "sample");
    ASSERT_TRUE(WaitForName("sample", &sample));
    const Outcome ran = Run(build + "/threaded-client", {"8", "50"});
    EXPECT_TRUE(ran.Exited(0)) << ran;
    EXPECT_EQ(ran.out, "8 threads made 50 calls each and one delayed call: every answer right\n");
    EXPECT_TRUE(Run(bin_ + "msgkit", {"stop", "sample"}).Exited(0));
    EXPECT_TRUE(sample.Wait().Exited(0));
}

TEST_F(InstallTest, ExampleClientsCallTheInstalledProgram) {
    const std::string build = scratch_dir() + "/example";
    ASSERT_NO_FATAL_FAILURE(BuildWithCMake(EXAMPLE_DIR, build));
    const std::string source = scratch_dir() + "/one.cpp";
    std::ofstream(source)
        << "#include <msgkit/program/IProgram.h>\n"
           "int main() { IProgram p; return p.Open() == 0 && p.Func() == 0 ? 0 : 1; }\n";
    ASSERT_NO_FATAL_FAILURE(
        BuildWithPkgConfig("msgkit-program-client", {source}, scratch_dir() + "/one"));

    // Everything from the prefix, talking to each other.
    Child program = Spawn(bin_ + "program");
    ASSERT_TRUE(WaitForName("program", &program));
    const Outcome example = Run(build + "/example-client");
    EXPECT_TRUE(example.Exited(0)) << example;
    EXPECT_EQ(example.out, "Func returned 0\n");
    const Outcome oneliner = Run(scratch_dir() + "/one");
    EXPECT_TRUE(oneliner.Exited(0)) << oneliner;
    const Outcome usage = Run(bin_ + "use", {bin_ + "msgkit"});
    EXPECT_TRUE(usage.Exited(0)) << usage;
    EXPECT_EQ(usage.out.rfind("msgkit - ", 0), 0u) << usage.out;
    const Outcome stop = Run(bin_ + "msgkit", {"stop", "program"});
    EXPECT_TRUE(stop.Exited(0)) << stop;
    EXPECT_TRUE(program.Wait().Exited(0));
}

}  // namespace
}  // namespace tool
