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

#include <msgkit/sample/ISample.h>
#include <msgkit/tools/Tools.h>

namespace {

constexpr int kTickCode = 1;     // the event the server delivers at each tick
constexpr int kTimeoutCode = 2;  // our own timer: no tick came in time
constexpr int kTickTimeoutSeconds = 5;

// Set by Report and Watch and not cleared again, so one failed exchange makes main return 1 even
// if later steps succeed.
bool failed = false;

// Prints the outcome of one exchange; `detail` only when it succeeded.
void Report(const std::string& what, int rc, const std::string& detail = "") {
    // Only -1 is a failure. Another nonzero status is printed as a plain result and leaves the
    // exit code alone.
    if (rc == -1) {
        printf("%s: failed: %s\n", what.c_str(), strerror(errno));
        failed = true;
    } else {
        printf("%s: status %d%s\n", what.c_str(), rc, detail.c_str());
    }
}

std::string Value(int value) { return ", value " + std::to_string(value); }

// `size` carries the capacity into the call and is read back afterwards. The text goes out without
// a terminating zero. A negative capacity gives an empty buffer but is still passed on unchanged.
void Vectors(ISample& sample, const std::string& text, int capacity) {
    std::vector<char> data(text.begin(), text.end());
    std::vector<char> buffer(static_cast<size_t>(capacity > 0 ? capacity : 0));
    int size = capacity;
    int rc = sample.Vectors(data.data(), static_cast<int>(data.size()), buffer.data(), &size);
    // Bounds what is read from the buffer, whatever size came back: with capacity 5 and a returned
    // size of 13, five bytes are shown while 13 is printed as the size. A negative result is
    // raised to 0.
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
    // Both events are pulses through this connection to our own channel, so the single MsgReceive
    // below waits for ticks and for the timeout alike; the code tells them apart.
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
    // After a failed registration, or with a count of 0 or less, nothing is waited for, but the
    // cleanup below still runs.
    for (int seen = 0; rc != -1 && seen < count;) {
        // The interval stays zero, so the timer fires once per arming. Each pass arms it afresh,
        // which makes the limit apply to each wait and not to the whole watch.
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

// Rejects empty text, trailing characters ("12x") and values that do not fit an int, so the later
// atoi on the same text cannot overflow.
bool IsNumber(const char* text) {
    char* end;
    errno = 0;
    long value = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
}

// One exchange of the command line: its name and its arguments.
struct Step {
    std::string command;
    std::string text;  // vectors
    int number = 0;    // the value, the capacity of vectors, or the count of watch
};

// The whole command line is checked before anything is sent.
std::vector<Step> Parse(int argc, char** argv) {
    std::vector<Step> steps;
    for (int i = 1; i < argc; ++i) {
        Step step{argv[i]};
        const std::string& c = step.command;
        if (c == "in" || c == "inout" || c == "delayed" || c == "pulse" || c == "watch") {
            // Usage does not return, so argv[i + 1] is known to exist below. The ++i there
            // consumes the argument, and the loop goes on with the next command.
            if (i + 1 >= argc || !IsNumber(argv[i + 1])) Usage();
            step.number = atoi(argv[++i]);
        } else if (c == "vectors") {
            if (i + 1 >= argc) Usage();
            step.text = argv[++i];
            // The capacity defaults to the length of the text. A number right after the text
            // replaces it: `vectors hello 2` offers two bytes. No command name is a number, so the
            // two cannot be confused.
            step.number = static_cast<int>(step.text.size());
            if (i + 1 < argc && IsNumber(argv[i + 1])) step.number = atoi(argv[++i]);
        } else if (c != "cmd" && c != "out" && c != "stop") {
            Usage();
        }
        steps.push_back(step);
    }
    return steps;
}

void Carry(ISample& sample, const Step& step) {
    const std::string& c = step.command;
    const int v = step.number;
    const std::string what = c + " " + std::to_string(v);
    int out = 0;
    if (c == "cmd") {
        Report(c, sample.Cmd());
    } else if (c == "in") {
        Report(what, sample.In(v));
    } else if (c == "out") {
        // The call stands in its own statement because the evaluation order of arguments is
        // unspecified: inside Report's argument list, Value(out) might run before `out` is filled.
        int rc = sample.Out(&out);
        Report(c, rc, Value(out));
    } else if (c == "inout") {
        int rc = sample.InOut(v, &out);
        Report(what, rc, Value(out));
    } else if (c == "delayed") {
        int rc = sample.Delayed(v, &out);
        Report(what, rc, Value(out));
    } else if (c == "vectors") {
        Vectors(sample, step.text, v);
    } else if (c == "pulse") {
        Report(what, sample.Pulse(v));
    } else if (c == "watch") {
        Watch(sample, v);
    } else if (c == "stop") {
        Report(c, sample.Complete());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (Tools::PrintVersion(argc, argv)) return 0;
    const char* demo[] = {
        "sample-client", "cmd",           "in",    "42", "out", "inout", "5", "delayed", "5",
        "vectors",       "hello, sample", "pulse", "7",  "out", "watch", "2", nullptr};
    if (argc < 2) {
        argv = const_cast<char**>(demo);
        // Leaves out the closing nullptr, as a real argc does.
        argc = static_cast<int>(sizeof demo / sizeof demo[0]) - 1;
    }
    std::vector<Step> steps = Parse(argc, argv);

    ISample sample;
    if (sample.Open() == -1) err(1, "Can not open '%s'", sample.name);
    // Line buffering makes each tick show up as it arrives, even when the output goes to a pipe or
    // a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const Step& step : steps) Carry(sample, step);
    return failed ? 1 : 0;
}
