// sample-client: drives the sample server through every exchange of ISample
// and prints what came back.
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "ISample.h"
#include "Tools.h"

namespace {

constexpr int kTickCode = 1;     // the event the server delivers at each tick
constexpr int kTimeoutCode = 2;  // our own timer: no tick came in time
constexpr int kTickTimeoutSeconds = 5;

bool failed = false;

// Prints the outcome of one exchange; `detail` only when it succeeded.
void Report(const std::string& what, int rc, const std::string& detail = "") {
    if (rc == -1) {
        printf("%s: failed: %s\n", what.c_str(), strerror(errno));
        failed = true;
    } else {
        printf("%s: status %d%s\n", what.c_str(), rc, detail.c_str());
    }
}

std::string Value(int value) { return ", value " + std::to_string(value); }

void Vectors(ISample& sample, const std::string& text, int capacity) {
    std::vector<char> data(text.begin(), text.end());
    std::vector<char> buffer(static_cast<size_t>(capacity > 0 ? capacity : 0));
    int size = capacity;
    int rc = sample.Vectors(data.data(), static_cast<int>(data.size()), buffer.data(), &size);
    int shown = size < capacity ? size : capacity;
    if (shown < 0) shown = 0;
    Report("vectors \"" + text + "\" capacity " + std::to_string(capacity), rc,
           ", size " + std::to_string(size) + ", data \"" +
               std::string(buffer.data(), static_cast<size_t>(shown)) + "\"");
}

// Registers for the server's tick event and prints the next `count` ticks.
void Watch(ISample& sample, int count) {
    int chid = ipc::ChannelCreate(0);
    if (chid == -1) err(1, "Can not create a channel");
    int coid = ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
    if (coid == -1) err(1, "Can not connect to the own channel");
    ipc::sigevent tick;
    ipc::SIGEV_PULSE_INIT(&tick, coid, -1, kTickCode, 0);
    ipc::sigevent timeout;
    ipc::SIGEV_PULSE_INIT(&timeout, coid, -1, kTimeoutCode, 0);
    ipc::timer_t timer;
    if (ipc::timer_create(CLOCK_MONOTONIC, &timeout, &timer) == -1) err(1, "Can not create timer");

    int rc = sample.EventForDelivering(tick);
    Report("watch " + std::to_string(count), rc);
    for (int seen = 0; rc != -1 && seen < count;) {
        struct itimerspec setting = {};
        setting.it_value.tv_sec = kTickTimeoutSeconds;
        ipc::timer_settime(timer, 0, &setting, nullptr);
        ipc::_pulse pulse;
        if (ipc::MsgReceive(chid, &pulse, sizeof pulse, nullptr) != 0) continue;
        if (pulse.code == kTimeoutCode) {
            printf("watch: no tick within %d s\n", kTickTimeoutSeconds);
            failed = true;
            break;
        }
        if (pulse.code == kTickCode) {
            printf("tick %d\n", pulse.value.sival_int);
            ++seen;
        }
    }
    ipc::timer_delete(timer);
    ipc::ConnectDetach(coid);
    ipc::ChannelDestroy(chid);
}

[[noreturn]] void Usage() {
    Tools().Usage();
    exit(1);
}

bool IsNumber(const char* text) {
    char* end;
    errno = 0;
    long value = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
}

int Number(char** argv, int& i, int argc) {
    if (i + 1 >= argc || !IsNumber(argv[i + 1])) Usage();
    return atoi(argv[++i]);
}

}  // namespace

int main(int argc, char** argv) {
    const char* demo[] = {"sample-client", "cmd",     "in",    "42",      "out",   "inout",
                          "5",             "delayed", "5",     "vectors", "hello, sample",
                          "pulse",         "7",       "out",   "watch",   "2",     nullptr};
    if (argc < 2) {
        argv = const_cast<char**>(demo);
        argc = static_cast<int>(sizeof demo / sizeof demo[0]) - 1;
    }

    ISample sample;
    if (sample.Open() == -1) err(1, "Can not open '%s'", sample.name);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    for (int i = 1; i < argc; ++i) {
        std::string command = argv[i];
        int out = 0;
        if (command == "cmd") {
            Report("cmd", sample.Cmd());
        } else if (command == "in") {
            int v = Number(argv, i, argc);
            Report("in " + std::to_string(v), sample.In(v));
        } else if (command == "out") {
            int rc = sample.Out(&out);
            Report("out", rc, Value(out));
        } else if (command == "inout") {
            int v = Number(argv, i, argc);
            int rc = sample.InOut(v, &out);
            Report("inout " + std::to_string(v), rc, Value(out));
        } else if (command == "delayed") {
            int v = Number(argv, i, argc);
            int rc = sample.Delayed(v, &out);
            Report("delayed " + std::to_string(v), rc, Value(out));
        } else if (command == "vectors") {
            if (i + 1 >= argc) Usage();
            std::string text = argv[++i];
            int capacity = static_cast<int>(text.size());
            if (i + 1 < argc && IsNumber(argv[i + 1])) capacity = atoi(argv[++i]);
            Vectors(sample, text, capacity);
        } else if (command == "pulse") {
            int v = Number(argv, i, argc);
            int rc = sample.Pulse(v);
            Report("pulse " + std::to_string(v), rc);
        } else if (command == "watch") {
            Watch(sample, Number(argv, i, argc));
        } else if (command == "stop") {
            Report("stop", sample.Complete());
        } else {
            Usage();
        }
    }
    return failed ? 1 : 0;
}
