// A description and its C++ protocol header that drift apart fail the
// build, with a message naming the field; the two in agreement build.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using msgkit::test::Millis;
using msgkit::test::Outcome;

// EXTRA stands where a test can put one more field and must be replaced before the header
// compiles. With it removed, `value` is at offset 4 and `flags` at 8, as in kDescription; an
// int32_t put there moves them to 8 and 12.
const char kHeader[] = R"(#pragma once
#include <stdint.h>
constexpr uint16_t MSG_SET = 0x301;
struct set_msg_t {
    uint16_t type;
    uint16_t padding;
EXTRA    int32_t value;
    uint32_t flags;
};
)";

const char kDescription[] = R"(interface drift
header drift_protocol.h
message 0x301 Set = MSG_SET
  request set_msg_t
    i32 value
    u32 flags
  reply
)";

// Changes the first occurrence only. A text without `from` comes back unchanged, so the patterns
// in the cases must match the two constants to the letter.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class DriftTest : public msgkit::test::ProcessTest {
protected:
    // Configures and builds the project with this header and description.
    Outcome Build(const std::string& header, const std::string& description) {
        const std::string dir = scratch_dir() + "/protocol";
        const std::string build = scratch_dir() + "/build";
        EXPECT_EQ(Run("/bin/mkdir", {"-p", dir}).status, 0);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before CMake starts.
        std::ofstream(dir + "/drift_protocol.h") << header;
        std::ofstream(dir + "/drift.interface") << description;
        const Outcome configured =
            Run(CMAKE_COMMAND_PATH,
                {"-S", DRIFT_PROJECT_DIR, "-B", build, "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
                 "-DMSGKIT_SOURCE_DIR=" MSGKIT_SOURCE_DIR, "-DPROTOCOL_DIR=" + dir,
                 "-DMSGKIT_INTERFACE_COMMAND=" + msgkit::test::BinPath("msgkit-interface")},
                {}, Millis(120000));
        // A failed configuration is returned as the result, so its output reaches the test's
        // failure message.
        if (!configured.Exited(0)) return configured;
        return Run(CMAKE_COMMAND_PATH, {"--build", build}, {}, Millis(120000));
    }
};

TEST_F(DriftTest, TheBuildFailsNamingTheFieldThatDrifted) {
    const std::string header = Replace(kHeader, "EXTRA", "");
    const struct {
        const char* what;
        std::string header;
        std::string description;
        std::string named;  // in the build's output; "" when it builds
    } cases[] = {
        {"in agreement", header, kDescription, ""},
        {"a field's type changed in the description", header,
         Replace(kDescription, "i32 value", "i16 value"), "Set request field 'value'"},
        {"a field's signedness changed in the description", header,
         Replace(kDescription, "u32 flags", "i32 flags"), "Set request field 'flags'"},
        {"a field added to the header", Replace(kHeader, "EXTRA", "int32_t extra;\n"), kDescription,
         "Set request field 'value'"},
        {"the message's number changed in the header", Replace(header, "0x301", "0x302"),
         kDescription, "message Set is 769"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome built = Build(c.header, c.description);
        if (c.named.empty()) {
            EXPECT_TRUE(built.Exited(0)) << built;
            continue;
        }
        EXPECT_TRUE(built.exited && built.status != 0) << built;
        EXPECT_NE((built.out + built.err).find(c.named), std::string::npos) << built;
        EXPECT_NE((built.out + built.err).find("drift.interface:"), std::string::npos) << built;
    }
}

}  // namespace
