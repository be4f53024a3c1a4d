// The engines' receive and reply buffers start on a page, whatever their
// size: a client's page-aligned data then lies at the same place in its
// page as the buffer it is copied into, where the kernel copies fastest.
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <msgkit/ipc.h>

#include "engine_core.h"
#include "process.h"

namespace {

class EngineBuffers : public msgkit::test::ProcessTest {};

bool OnAPage(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) == 0;
}

// Starts an engine with these buffer sizes in a process of its own; its
// exit status: 0 both buffers on a page and writable to their end, 1 not.
int StartAndLook(int r_size, int p_size) {
    const pid_t pid = fork();
    if (pid == 0) {
        void *r_msg = nullptr, *p_msg = nullptr;
        ipc::name_attach_t* attach = nullptr;
        int coid = -1, chid = -1;
        engine_core::Prepare("buffers", 0, r_size, p_size, &r_msg, &p_msg, &attach, &coid, &chid);
        const bool ok = OnAPage(r_msg) && OnAPage(p_msg);
        memset(r_msg, 1, static_cast<size_t>(r_size));
        memset(p_msg, 2, static_cast<size_t>(p_size));
        engine_core::Release(0, &r_msg, &p_msg, &attach, &coid);
        _exit(ok ? 0 : 1);
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) == -1) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST_F(EngineBuffers, StartOnAPageWhateverTheirSize) {
    // Small ones come from the heap, large ones from pages of their own
    // (16 bytes into them, from a plain malloc).
    const struct {
        int r_size, p_size;
    } cases[] = {{1, 1}, {0, 100}, {4096, 4096}, {4097, 65536 + 16}, {1 << 20, 3 << 20}};
    for (const auto& c : cases)
        EXPECT_EQ(StartAndLook(c.r_size, c.p_size), 0)
            << "receive " << c.r_size << ", reply " << c.p_size << " bytes";
}

}  // namespace
