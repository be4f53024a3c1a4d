// How soon `msgkit wait NAME` returns after a server attaches NAME: the
// real executable, started and left waiting first, then the attach, then
// its end as waitpid sees it; and the same for name_wait in a thread of
// this process.  A private name directory; prints two lines:
//
//   msgkit wait: ended X ms after the attach (median), p99 Y ms, max Z ms, N rounds
//   name_wait:   returned X ms after the attach (median), p99 Y ms, max Z ms, N rounds
//
//   wait_bench [--rounds=50] [--msgkit=PATH]   (default: msgkit beside this program)
#include <dirent.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <msgkit/ipc.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Watching(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        if (readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            strcmp(target, "anon_inode:inotify") == 0)
            found = true;
    }
    closedir(d);
    return found;
}

void Report(const char* what, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    printf("%s ended %.2f ms after the attach (median), p99 %.2f ms, max %.2f ms, %zu rounds\n",
           what, ms[n / 2], ms[(99 * n + 99) / 100 - 1], ms.back(), n);
}

// Attaches `name` and returns the moment the attach returned.
Clock::time_point Attach(const std::string& name, ipc::name_attach_t** attach) {
    *attach = ipc::name_attach(nullptr, name.c_str(), 0);
    const auto at = Clock::now();
    if (*attach == nullptr) {
        perror("name_attach");
        exit(1);
    }
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 50;
    char self[4096] = {};
    std::string msgkit;
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0)
        msgkit = std::string(self, strrchr(self, '/')) + "/msgkit";
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, atoi(argv[i] + 9));
        else if (strncmp(argv[i], "--msgkit=", 9) == 0)
            msgkit = argv[i] + 9;
        else {
            fprintf(stderr, "usage: wait_bench [--rounds=N] [--msgkit=PATH]\n");
            return 2;
        }
    }
    char dir[] = "/tmp/msgkit-wait-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("MSGKIT_NAME_DIR", dir, 1);
    setenv("MSGKIT_SYSTEM_DIR", (std::string(dir) + "/no-system").c_str(), 1);

    std::vector<double> tool, call;
    for (int i = 0; i < rounds; ++i) {
        const std::string name = "bench" + std::to_string(i);
        const char* args[] = {msgkit.c_str(), "--quiet",    "--timeout", "10000",
                              "wait",         name.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, msgkit.c_str(), nullptr, nullptr, const_cast<char**>(args),
                        environ) != 0) {
            fprintf(stderr, "cannot start %s\n", msgkit.c_str());
            return 1;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!Watching(pid) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ipc::name_attach_t* attach = nullptr;
        const auto attached = Attach(name, &attach);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            tool.push_back(Ms(Clock::now() - attached));
        ipc::name_detach(attach, 0);
    }
    for (int i = 0; i < rounds; ++i) {
        const std::string name = "call" + std::to_string(i);
        Clock::time_point returned;
        std::thread waiter([&] {
            if (ipc::name_wait(name.c_str(), 10000) == 0) returned = Clock::now();
        });
        // Time for the waiter to be in its wait; it returns promptly either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ipc::name_attach_t* attach = nullptr;
        const auto attached = Attach(name, &attach);
        waiter.join();
        if (returned != Clock::time_point{}) call.push_back(Ms(returned - attached));
        ipc::name_detach(attach, 0);
    }
    Report("msgkit wait:", tool);
    Report("name_wait:  ", call);
    rmdir((std::string(dir) + "/no-system").c_str());
    rmdir(dir);
    return tool.size() == static_cast<size_t>(rounds) && call.size() == static_cast<size_t>(rounds)
               ? 0
               : 1;
}
