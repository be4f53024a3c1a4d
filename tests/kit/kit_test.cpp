/*
 * Starts a server and waits for its name, sends it bare typed messages, and stops it while
 * checking that it ends without output and gives up its name.
 */
#include "kit_test.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

namespace kit {

::testing::AssertionResult KitTest::StartServer(const std::string& exe, const std::string& name,
                                                msgkit::test::Child* server,
                                                const msgkit::test::SpawnOptions& options) {
    *server = Spawn(exe, {}, options);
    if (!server->started()) return ::testing::AssertionFailure() << exe << " did not start";
    if (!WaitForName(name, server)) {
        // Wait collects how the process ended, so the failure text carries its outcome.
        return ::testing::AssertionFailure()
               << exe << " did not attach '" << name << "': " << server->Wait();
    }
    return ::testing::AssertionSuccess();
}

int KitTest::SendType(int coid, msg_type_t type, size_t bytes) {
    // Never shorter than the type, which keeps the memcpy in bounds: 0 bytes become 2, and 64 give
    // the type followed by 62 'x'.
    std::vector<char> msg(bytes < sizeof type ? sizeof type : bytes, 'x');
    memcpy(msg.data(), &type, sizeof type);
    return ipc::MsgSend(coid, msg.data(), msg.size(), nullptr, 0);
}

void KitTest::StopAndExpectCleanEnd(int coid, msgkit::test::Child* server,
                                    const std::string& name) {
    EXPECT_EQ(SendType(coid, MSG_COMPLETE), 0) << strerror(errno);
    // The name is looked up only after the process has ended.
    const msgkit::test::Outcome end = server->Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "");
    EXPECT_FALSE(HasNameEntry(name)) << "the name was not detached";
}

}  // namespace kit
