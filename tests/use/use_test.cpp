// The real `use` run as a child process on executables built here, and the
// section that msgkit_attach_usage leaves in them, read with readelf.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;

// Runs the use program as a child process and compares its exit status, stdout and stderr with
// exact expectations. One test locates the usage section in the probe executable with readelf and
// compares its bytes with the source text file. The others are driven by two tables, one of texts
// shown and one of failures: each entry's setup function puts files into the test's scratch
// directory, may set PATH for the child, and returns the arguments, after which the test body
// starts the child. Setup has to come before the run, since the child depends on both the files
// and the options.
std::string Slurp(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a child process reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The probe's usage text as `use` shows it for the command `name`.
std::string ProbeText(const std::string& name) {
    // For the name tool the third line reads "100% sure, %c stays, %tool": only a percent sign
    // followed by a capital C is replaced. The text ends with the name and no newline, so an added
    // line end would show up as a difference.
    return name + " - probe for the usage utility\n\n" + name + " [-x] FILE\n" +
           "100% sure, %c stays, %" + name + "\n" + name;
}

std::string CopyExecutable(const std::string& from, const std::string& to) {
    // Creates the missing parent directories first, because copy_file does not.
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Sets the execute bit explicitly, which a search along PATH requires.
    fs::permissions(to, fs::perms::owner_all);
    return to;
}

class UseTest : public msgkit::test::ProcessTest {
protected:
    Outcome Use(const std::vector<std::string>& args, const SpawnOptions& options = {}) {
        return Run(USE_PATH, args, options);
    }
    std::string Scratch(const std::string& name) const { return scratch_dir() + "/" + name; }
};

// --- the section itself ---------------------------------------------------

TEST_F(UseTest, SectionHoldsExactlyTheUsageFileBytes) {
    // An empty path means that no readelf is available; the test is then skipped rather than
    // failed.
    if (std::string(READELF_PATH).empty()) GTEST_SKIP() << "readelf not found";
    // The -W option keeps each section on a single line, which the parsing below depends on.
    Outcome listing = Run(READELF_PATH, {"-S", "-W", PROBE_PATH});
    ASSERT_TRUE(listing.Exited(0)) << listing;

    // "[Nr] QNX_usage PROGBITS <addr> <offset> <size> <es> <flags> ..."
    std::istringstream lines(listing.out);
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(lines, line)) {
        // Splitting starts after the bracket because a one-digit index is padded, as in "[ 1]",
        // and would otherwise count as two words and shift the columns.
        std::size_t close = line.find(']');
        if (close == std::string::npos) continue;
        std::istringstream words(line.substr(close + 1));
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (!w.empty() && w[0] == "QNX_usage") {
            // Collects the one matching line and stops if a second section has the same name.
            ASSERT_TRUE(fields.empty()) << "two QNX_usage sections:\n" << listing.out;
            fields = w;
        }
    }
    ASSERT_GE(fields.size(), 6u) << listing.out;
    EXPECT_EQ(fields[1], "PROGBITS");
    // Not loaded: no address and no 'A' among the flags (if any are shown).
    EXPECT_EQ(std::stoull(fields[2], nullptr, 16), 0u);
    // The flags column is blank when no flag is set, and the seventh word is then the number from
    // the next column. A leading digit tells the two apart.
    if (fields.size() > 6 && !std::isdigit(static_cast<unsigned char>(fields[6][0]))) {
        EXPECT_EQ(fields[6].find('A'), std::string::npos) << fields[6];
    }

    // readelf prints offset and size in hexadecimal without a prefix, hence the explicit base 16.
    std::uint64_t offset = std::stoull(fields[3], nullptr, 16);
    std::uint64_t size = std::stoull(fields[4], nullptr, 16);
    std::string usage = Slurp(PROBE_USAGE);
    ASSERT_EQ(usage.back(), 'C');  // the file itself ends without a zero
    ASSERT_EQ(size, usage.size()) << "the section must not add a terminating zero";
    std::string exe = Slurp(PROBE_PATH);
    // Checked before substr, which would throw for an offset past the end and silently shorten a
    // range that runs over it.
    ASSERT_LE(offset + size, exe.size());
    EXPECT_EQ(exe.substr(offset, size), usage);
}

// --- texts shown ----------------------------------------------------------

struct ShowCase {
    const char* name;
    // Prepares the test's files; returns the argument for `use` and sets
    // the child's options (PATH).
    std::function<std::string(UseTest&, const std::string& scratch, SpawnOptions*)> setup;
    // Expected to be the last component of the name given to use, whatever the executable was
    // called when it was built.
    std::string command;  // what %C becomes
};

void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

// The setup functions run inside the test body, not when this table is built, so the scratch
// directory exists by then.
const ShowCase kShowCases[] = {
    {"FullPath",
     [](UseTest&, const std::string&, SpawnOptions*) { return std::string(PROBE_PATH); },
     "msgkit_use_probe"},
    {"RelativePathKeepsItsBaseName",
     [](UseTest&, const std::string& scratch, SpawnOptions*) {
         // The copy gets a new name so that the output shows whether the text uses the name of the
         // file or one fixed at build time.
         CopyExecutable(PROBE_PATH, scratch + "/sub/renamed");
         // Relative to the child's working directory, which is the test's.
         return fs::relative(scratch + "/sub/renamed").string();
     },
     "renamed"},
    {"BareNameOnPath",
     [](UseTest&, const std::string& scratch, SpawnOptions* options) {
         CopyExecutable(PROBE_PATH, scratch + "/bin/msgkit_use_probe");
         // The search has to get past a directory that does not exist and an empty entry, made by
         // the two colons, before it reaches the copy.
         options->env.push_back("PATH=/nonexistent::" + scratch + "/bin");
         return std::string("msgkit_use_probe");
     },
     "msgkit_use_probe"},
    {"BareNameSkipsNonExecutableOnPath",
     [](UseTest&, const std::string& scratch, SpawnOptions* options) {
         fs::create_directories(scratch + "/first");
         Spit(scratch + "/first/tool", "not this one\n");
         // Readable and writable but not executable, so the search must pass over it and go on.
         fs::permissions(scratch + "/first/tool", fs::perms::owner_read | fs::perms::owner_write);
         // A directory usually has its execute bits set, so a check of permissions alone would
         // stop at this one instead of reaching the copy in second.
         fs::create_directories(scratch + "/dirs/tool");  // searchable, not a file
         CopyExecutable(PROBE_PATH, scratch + "/second/tool");
         options->env.push_back("PATH=" + scratch + "/first:" + scratch + "/dirs:" + scratch +
                                "/second");
         return std::string("tool");
     },
     "tool"},
    {"PathWithBlanksAndShellCharacters",
     [](UseTest&, const std::string& scratch, SpawnOptions*) {
         // Blanks, quotes and shell characters appear in both the directory and the file name; the
         // path works only if it is taken literally. The expected command is what follows the last
         // slash.
         return CopyExecutable(PROBE_PATH, scratch + "/a b;$(x)'c/p r\"o`be *");
     },
     "p r\"o`be *"},
};

class ShowTest : public UseTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ShowTest, PrintsTextWithCommandName) {
    SpawnOptions options;
    std::string arg = GetParam().setup(*this, scratch_dir(), &options);
    Outcome end = Use({arg}, options);
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.out, ProbeText(GetParam().command));
    EXPECT_EQ(end.err, "");
}

INSTANTIATE_TEST_SUITE_P(Use, ShowTest, ::testing::ValuesIn(kShowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UseTest, ShowsItsOwnText) {
    // The fixture puts the bin directory, where `use` lives, on PATH.
    Outcome end = Use({"use"});
    EXPECT_TRUE(end.Exited(0)) << end;
    // rfind with position 0 can match only at the start, so this compares the beginning of the
    // output and leaves the rest of the text open.
    EXPECT_EQ(end.out.rfind("use - print the usage text carried in an executable\n\nuse FILE\n", 0),
              0u)
        << end.out;
}

// --- failures -------------------------------------------------------------

struct FailCase {
    const char* name;
    // Returns the arguments for `use`.
    std::function<std::vector<std::string>(const std::string& scratch, SpawnOptions*)> setup;
    // The whole of stderr; "@" stands for the one argument.
    std::string err;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const FailCase kFailCases[] = {
    {"MissingFile",
     [](const std::string& s, SpawnOptions*) { return std::vector<std::string>{s + "/missing"}; },
     "use: @: No such file or directory\n"},
    {"EmptyName", [](const std::string&, SpawnOptions*) { return std::vector<std::string>{""}; },
     "use: @: No such file or directory\n"},
    {"TextFile",
     [](const std::string& s, SpawnOptions*) {
         // The contents look like a usage text, yet the file must be refused for its format.
         Spit(s + "/notes.txt", "%C - looks like usage\n");
         return std::vector<std::string>{s + "/notes.txt"};
     },
     "use: @: not an ELF file\n"},
    {"EmptyFile",
     [](const std::string& s, SpawnOptions*) {
         Spit(s + "/empty", "");
         return std::vector<std::string>{s + "/empty"};
     },
     "use: @: not an ELF file\n"},
    {"TruncatedElf",
     [](const std::string& s, SpawnOptions*) {
         // 200 bytes keep the whole ELF header, which is 64 bytes at most, so the file is
         // recognized as ELF while most of what the header refers to is gone.
         Spit(s + "/cut", Slurp(PROBE_PATH).substr(0, 200));
         return std::vector<std::string>{s + "/cut"};
     },
     "use: @: malformed or truncated ELF file\n"},
    {"ElfWithoutSection",
     [](const std::string&, SpawnOptions*) { return std::vector<std::string>{BARE_PATH}; },
     "use: @: no usage text (no QNX_usage section)\n"},
    {"Directory", [](const std::string& s, SpawnOptions*) { return std::vector<std::string>{s}; },
     "use: @: Is a directory\n"},
    {"Fifo",
     [](const std::string& s, SpawnOptions*) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
         mkfifo((s + "/fifo").c_str(), 0600);  // opening it must not block
         return std::vector<std::string>{s + "/fifo"};
     },
     "use: @: not a regular file\n"},
    {"BareNameNotOnPath",
     [](const std::string& s, SpawnOptions* options) {
         // The executable exists, but one level below the only directory on PATH; subdirectories
         // must not be searched.
         CopyExecutable(PROBE_PATH, s + "/elsewhere/msgkit_use_probe");
         options->env.push_back("PATH=" + s);
         return std::vector<std::string>{"msgkit_use_probe"};
     },
     "use: @: not found on PATH\n"},
    {"NoArgument", [](const std::string&, SpawnOptions*) { return std::vector<std::string>{}; },
     "usage: use FILE\n"},
    {"TwoArguments",
     [](const std::string&, SpawnOptions*) {
         return std::vector<std::string>{PROBE_PATH, PROBE_PATH};
     },
     "usage: use FILE\n"},
};

class FailTest : public UseTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailTest, ExplainsOnStderrAndExitsOne) {
    SpawnOptions options;
    std::vector<std::string> args = GetParam().setup(scratch_dir(), &options);
    std::string err = GetParam().err;
    // Replaces just the first marker, so an @ inside the path itself does no harm. The usage
    // messages contain no marker, which keeps at(0) from being reached with an empty argument
    // list.
    if (std::size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, args.at(0));
    Outcome end = Use(args, options);
    EXPECT_TRUE(end.Exited(1)) << end;
    // Nothing may reach stdout on failure, so that a caller reading the output never takes an
    // error message for usage text.
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, err);
}

INSTANTIATE_TEST_SUITE_P(Use, FailTest, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
