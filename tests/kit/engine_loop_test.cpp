// The engines' receive loop (shared by the class-based and the procedural
// engine) ends when its channel is destroyed, rather than warning about
// each failed receive forever.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include "engine_core.h"
#include "process.h"

namespace {

// Runs the loop on a channel that another thread destroys, in a process
// of its own (a loop that never ends is killed at the bound); its exit
// status, or -1 when it had to be killed.
int RunLoopOnDestroyedChannel() {
    const pid_t pid = fork();
    if (pid == 0) {
        const int chid = ipc::ChannelCreate(0);
        alignas(8) static char r_msg[256], p_msg[256];
        bool running = true;
        int messages = 0;
        std::thread destroyer([chid] { ipc::ChannelDestroy(chid); });
        engine_core::MainLoop(
            running, r_msg, p_msg, chid, static_cast<int>(sizeof r_msg),
            [&](int, void*, void*, int* reply_len, ipc::_msg_info*) {
                ++messages;
                *reply_len = 0;
                return 0;
            },
            [](ipc::_pulse*, ipc::_msg_info*) {});
        destroyer.join();
        _exit(messages == 0 ? 0 : 1);
    }
    int ws = 0;
    if (msgkit::test::WaitUntil([&] { return waitpid(pid, &ws, WNOHANG) == pid; }))
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(EngineLoop, EndsWhenItsChannelIsDestroyed) {
    EXPECT_EQ(RunLoopOnDestroyedChannel(), 0)
        << "the loop went on receiving on a destroyed channel";
}

}  // namespace
