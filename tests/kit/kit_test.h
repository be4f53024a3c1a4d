// Shared pieces of the kit's end-to-end tests: the table of server
// executables (flavours) that the parameterised suites run against, and a
// fixture with the few exchanges every suite needs.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <msgkit/server/protocol.h>

#include "busy_protocol.h"
#include "process.h"

namespace kit {

using msgkit::test::BinPath;

// One server executable that speaks the generic protocol.
struct Flavour {
    const char* exe;       // executable in the bin directory
    const char* name;      // the name it attaches
    uint16_t unsupported;  // a service type it does not handle
    const char* usage;     // its usage text, %C standing for the command name
};

// Every row must behave alike in the generic suites; new server flavours
// are added here.
inline const Flavour kFlavours[] = {
    {"server", "server", 0x300, "%C - minimal server\n"},
    {"program", "program", 0x301, "%C - \n\n%C &\nOptions:\n\nExamples:\n%C &\n"},
    {"procedural-server", "server", 0x300, "%C - minimal server (procedural)\n"},
    {"procedural-program", "program", 0x301,
     "%C - program service (procedural)\n\n%C &\nOptions:\n\nExamples:\n%C &\n"},
};

// The busy servers of busy_protocol.h, one per flavour.  Test servers carry
// no usage text.
inline const Flavour kBusyFlavours[] = {
    {"kit-busy-server", kBusyName, 0x300, ""},
    {"kit-procedural-busy-server", kBusyName, 0x300, ""},
};

// gtest prints parameters with this.
inline void PrintTo(const Flavour& flavour, std::ostream* os) { *os << flavour.exe; }

// The executable's name as a test name allows it.
inline std::string TestName(const Flavour& flavour) {
    std::string name = flavour.exe;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

inline std::string FlavourName(const ::testing::TestParamInfo<Flavour>& info) {
    return TestName(info.param);
}

// The usage text as `use` shows it for `command` (by default the
// executable's own name).
inline std::string ShownUsage(const Flavour& flavour, std::string command = "") {
    if (command.empty()) command = flavour.exe;
    std::string text = flavour.usage;
    for (size_t at = text.find("%C"); at != std::string::npos;
         at = text.find("%C", at + command.size()))
        text.replace(at, 2, command);
    return text;
}

// A warning line as the servers print it.
inline std::string Warning(const std::string& exe, const std::string& text) {
    return exe + ": " + text + "\n";
}

class KitTest : public msgkit::test::ProcessTest {
protected:
    // Starts `exe` and waits until it has attached `name`.
    ::testing::AssertionResult StartServer(const std::string& exe, const std::string& name,
                                           msgkit::test::Child* server,
                                           const msgkit::test::SpawnOptions& options = {});
    ::testing::AssertionResult StartServer(const Flavour& flavour, msgkit::test::Child* server) {
        return StartServer(flavour.exe, flavour.name, server);
    }

    // Sends a message of `bytes` bytes (at least the 2-byte header) that
    // begins with `type`; no reply data is expected.  Returns the send's
    // result.
    static int SendType(int coid, msg_type_t type, size_t bytes = sizeof(msg_type_t));

    // Stops the server behind `coid` with MSG_COMPLETE and expects a clean
    // end: reply 0, exit status 0, nothing printed, the name released.
    void StopAndExpectCleanEnd(int coid, msgkit::test::Child* server, const std::string& name);
};

// A server of the flavour the test is given, running, with a connection.
class FlavourServerTest : public KitTest, public ::testing::WithParamInterface<Flavour> {
protected:
    void SetUp() override {
        KitTest::SetUp();
        ASSERT_TRUE(StartServer(GetParam(), &server));
        coid = OpenName(GetParam().name);
        ASSERT_NE(coid, -1) << strerror(errno);
    }
    void TearDown() override {
        if (coid != -1) ipc::name_close(coid);
        KitTest::TearDown();
    }

    msgkit::test::Child server;
    int coid = -1;
};

}  // namespace kit
