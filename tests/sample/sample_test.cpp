// The sample server end to end: the real `sample` executable as a child
// process, driven through ISample (and raw sends where a request must be
// malformed) over the real platform layer.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <msgkit/sample/ISample.h>
#include <msgkit/sample/sample_protocol.h>

#include "process.h"
#include "tick_watch.h"

namespace {

using msgkit::test::Child;
using msgkit::test::kTimeout;
using msgkit::test::Millis;
using msgkit::test::Outcome;

using msgkit::test::TickWatch;

// Runs the sample server as a child process for a test, talks to it through one connected proxy,
// and judges it by reply values, errno and what it prints. Start spawns the server, waits for its
// name and opens the client, so it comes before any request. Stop fits tests that expect a clean
// end; those that provoke warnings, a signal or another kind of stop wait for the server
// themselves. With -f the server prints what it handles, and tests use that output to learn that a
// request or pulse has arrived. Tests of waiting or parallel clients run further proxies on
// threads and gather them with Collect.
class SampleTest : public msgkit::test::ProcessTest {
protected:
    // Starts `sample` with `args` and connects `client` to it.
    ::testing::AssertionResult Start(const std::vector<std::string>& args = {}) {
        // Returning an AssertionResult lets the test leave at its own ASSERT_TRUE. The order is
        // fixed: Open can find the server only once the name is attached.
        server = Spawn("sample", args);
        if (!server.started()) return ::testing::AssertionFailure() << "sample did not start";
        if (!WaitForName(SAMPLE_NAME, &server))
            return ::testing::AssertionFailure() << "sample did not attach: " << server.Wait();
        if (client.Open() == -1)
            return ::testing::AssertionFailure() << "open: " << strerror(errno);
        return ::testing::AssertionSuccess();
    }

    // Stops the server with the stop message and expects a clean end.
    Outcome Stop() {
        EXPECT_EQ(client.Complete(), 0);
        // The output is taken after the process has ended, so the returned Outcome also holds what
        // the server prints while closing, such as its counts.
        Outcome end = server.Wait();
        EXPECT_TRUE(end.Exited(0)) << end;
        // This is why a test that draws a warning cannot end with Stop.
        EXPECT_EQ(end.err, "") << end;
        return end;
    }

    // Waits until the server has printed `text` (with -f).
    bool WaitForOutput(const std::string& text, Millis timeout = kTimeout) {
        // Searches everything printed since the server started, so text that came before this call
        // counts at once. The condition is asked again after the wait because the wait also ends
        // when the server does.
        const auto printed = [&] { return server.Out().find(text) != std::string::npos; };
        // Ends early when the server does: what it printed is all there is.
        if (WaitFor([&] { return printed() || !server.Running(); }, timeout) && printed())
            return true;
        ADD_FAILURE() << "no \"" << text << "\" in: " << server.Out();
        return false;
    }

    // A raw request of `bytes` bytes from `msg`; no reply data.
    int Send(const void* msg, size_t bytes, void* reply = nullptr, size_t reply_bytes = 0) {
        // Uses the proxy's own connection, so it works only after Start. The result is the reply
        // status, or -1 with errno set.
        return ipc::MsgSend(client.coid, msg, bytes, reply, reply_bytes);
    }

    // Waits for futures run on other threads; if one hangs, the server is
    // killed so that its send fails and the thread can be joined.
    template <class T>
    std::vector<T> Collect(std::vector<std::future<T>>& futures) {
        // Results keep the order of the futures, so results[i] belongs to client i.
        std::vector<T> results;
        for (auto& f : futures) {
            if (f.wait_for(kTimeout) != std::future_status::ready) {
                ADD_FAILURE() << "a client is still waiting";
                server.Signal(SIGKILL);
            }
            results.push_back(f.get());
        }
        return results;
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    Child server;
    ISample client;
};

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A closing newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// Values: In, Out, InOut

struct ValueCase {
    // Without -p the server adds 100, so an empty list goes with 5 -> 105.
    std::vector<std::string> args;
    int32_t in;
    int32_t expected;  // InOut(in)
};

class ValueExchanges : public SampleTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueExchanges, InStoresOutFetchesInOutAddsP) {
    const ValueCase& c = GetParam();
    ASSERT_TRUE(Start(c.args));
    // Starts at a value the server should not send, so that the 0 below is known to come from the
    // reply.
    int out = -1;
    EXPECT_EQ(client.Out(&out), 0);
    EXPECT_EQ(out, 0) << "nothing stored yet";
    EXPECT_EQ(client.In(c.in), 0);
    EXPECT_EQ(client.Out(&out), 0);
    EXPECT_EQ(out, c.in);
    EXPECT_EQ(client.InOut(c.in, &out), 0);
    EXPECT_EQ(out, c.expected);
    // An InOut that stored its sum would show here: in the first case Out would fetch 105 instead
    // of 5.
    EXPECT_EQ(client.Out(&out), 0);
    EXPECT_EQ(out, c.in) << "InOut left the stored value alone";
    EXPECT_EQ(client.Cmd(), 0);
    EXPECT_EQ(client.rc, 0);
    Stop();
}

// In the last case 2147483647 + 7 passes the top of the 32-bit range and comes out as -2147483642,
// which is INT32_MIN + 6.
INSTANTIATE_TEST_SUITE_P(P, ValueExchanges,
                         ::testing::Values(ValueCase{{}, 5, 105}, ValueCase{{"-p", "7"}, 5, 12},
                                           ValueCase{{"-p", "-5"}, -3, -8},
                                           ValueCase{
                                               {"-p", "7"}, INT32_MAX, INT32_MIN + 6}));  // wraps

// A request shorter than its layout reads zeros for what is missing, not
// what an earlier request left in the server's buffer.
TEST_F(SampleTest, ShortRequestsReadZerosForMissingFields) {
    ASSERT_TRUE(Start({"-p", "7"}));
    // The longer vectors record carries In's and InOut's types here, to leave 1000 in the server's
    // buffer where a later, shorter request has no bytes of its own.
    const sample_vectors_msg_t full_in{MSG_IN, 0, 1000, 1000};
    const sample_vectors_msg_t full_in_out{MSG_IN_OUT, 0, 1000, 1000};
    const sample_msg_t in{MSG_IN};
    const sample_msg_t in_out{MSG_IN_OUT};
    const sample_msg_t vectors{MSG_VECTORS};
    int32_t reply = -1;

    ASSERT_EQ(Send(&full_in, sizeof full_in), 0);
    // Only the type is sent, so the stored value must become 0; a leftover would make Out fetch
    // 1000.
    EXPECT_EQ(Send(&in, sizeof in), 0);
    EXPECT_EQ(client.Out(&reply), 0);
    EXPECT_EQ(reply, 0);

    ASSERT_EQ(Send(&full_in_out, sizeof full_in_out, &reply, sizeof reply), 0);
    // The value reads as 0, and 0 + 7 gives 7; a leftover would give 1007.
    EXPECT_EQ(Send(&in_out, sizeof in_out, &reply, sizeof reply), 0);
    EXPECT_EQ(reply, 7);

    // length 0 and capacity 0, not the 1000s of the earlier request
    ASSERT_EQ(Send(&full_in_out, sizeof full_in_out, &reply, sizeof reply), 0);
    reply = -1;
    EXPECT_EQ(Send(&vectors, sizeof vectors, &reply, sizeof reply), 0);
    EXPECT_EQ(reply, 0);
    Stop();
}

// ---------------------------------------------------------------------------
// Delayed

TEST_F(SampleTest, DelayedIsAnsweredByTheNextTick) {
    ASSERT_TRUE(Start({"-f", "-p", "7"}));
    int out = -1;
    EXPECT_EQ(client.Delayed(5, &out), 0);
    EXPECT_EQ(out, 12);
    // The server prints each tick before the replies that it sends.
    std::vector<std::string> lines = Lines(server.Out());
    // Matches whole lines, so "Delayed 5 -> 12" (5 plus the 7 of -p) is not confused with the line
    // "Delayed 5" printed when the request is queued.
    auto reply = std::find(lines.begin(), lines.end(), "Delayed 5 -> 12");
    ASSERT_NE(reply, lines.end()) << server.Out();
    // std::prev below needs a line in front of the reply.
    ASSERT_NE(reply, lines.begin());
    EXPECT_EQ(std::prev(reply)->rfind("Timer ", 0), 0u) << server.Out();
    auto queued = std::find(lines.begin(), lines.end(), "Delayed 5");
    // If the queued line were absent, find would return end(), which is not before the reply, so
    // this check covers that case too.
    EXPECT_LT(queued, reply);
    Stop();
}

TEST_F(SampleTest, ManyDelayedClientsAreEachAnsweredOnce) {
    ASSERT_TRUE(Start({"-f"}));
    constexpr int kClients = 8;
    std::vector<std::future<std::pair<int, int>>> futures;
    for (int i = 0; i < kClients; ++i) {
        // std::launch::async gives each client its own thread. Delayed blocks until a tick, and
        // deferred calls would run one after another inside Collect.
        futures.push_back(std::async(std::launch::async, [i] {
            ISample other;
            // -2 keeps a failed open apart from the -1 of a failed send.
            if (other.Open() == -1) return std::make_pair(-2, 0);
            int out = -1;
            int rc = other.Delayed(i, &out);
            return std::make_pair(rc, out);
        }));
    }
    std::vector<std::pair<int, int>> results = Collect(futures);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(results[i].first, 0) << "client " << i;
        EXPECT_EQ(results[i].second, i + 100) << "client " << i;
    }
    // The arrow in the search text leaves out the queued lines, so a count of 1 means that no
    // later tick answered the same client again.
    const std::string out = server.Out();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(Count(out, "Delayed " + std::to_string(i) + " -> "), 1u) << out;
    Stop();
}

TEST_F(SampleTest, DelayedClientThatGoesAwayIsForgotten) {
    ASSERT_TRUE(Start({"-f"}));
    // A process of its own, because it has to be killed while its send is still blocked.
    Child waiting = Spawn("sample-client", {"delayed", "1"});
    // The newline keeps this from matching the answer line, so the client is known to be queued
    // before it is killed.
    ASSERT_TRUE(WaitForOutput("Delayed 1\n"));
    waiting.Signal(SIGKILL);
    waiting.Wait();
    // The tick tries to answer it and carries on.
    ASSERT_TRUE(WaitForOutput("Delayed 1 -> 101\n"));
    int out = -1;
    // This request is queued after the failed answer, so only a later tick can answer it: the
    // ticks go on, and 2 + 100 gives 102.
    EXPECT_EQ(client.Delayed(2, &out), 0);
    EXPECT_EQ(out, 102);
    Outcome end = Stop();
    // At least one more tick has passed by now, so a client kept in the queue would have been
    // printed twice.
    EXPECT_EQ(Count(end.out, "Delayed 1 -> "), 1u);
}

// A client still waiting when the server stops is not left blocked: it has
// its reply, if a tick came first, or its send fails.
TEST_F(SampleTest, DelayedClientsAreReleasedWhenTheServerStops) {
    ASSERT_TRUE(Start({"-f"}));
    std::vector<std::future<std::pair<int, int>>> waiting;
    waiting.push_back(std::async(std::launch::async, [] {
        ISample other;
        if (other.Open() == -1) return std::make_pair(-2, 0);
        int out = -1;
        int rc = other.Delayed(3, &out);
        return std::make_pair(rc, out);
    }));
    // Without this wait the stop message could overtake the request, and no client would be
    // waiting.
    ASSERT_TRUE(WaitForOutput("Delayed 3\n"));
    Stop();
    std::pair<int, int> result = Collect(waiting)[0];
    // Both ends are allowed, since a tick may fall between the queued line and the stop: the reply
    // 3 + 100, or a failed send.
    if (result.first == 0)
        EXPECT_EQ(result.second, 103);
    else
        EXPECT_EQ(result.first, -1);
}

// ---------------------------------------------------------------------------
// Vectors

std::vector<char> Pattern(size_t length) {
    // The fixed start value gives the same bytes on every run. The top byte is used because the
    // low bits of such a generator repeat quickly: the lowest byte has a period of 256, so data
    // shifted by a whole 64 KiB chunk would look right.
    std::vector<char> data(length);
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

struct VectorsCase {
    // Bytes sent, and reply room offered; either may be the larger.
    int length;
    int capacity;
};

class VectorsExchange : public SampleTest, public ::testing::WithParamInterface<VectorsCase> {};

// The reply is the data reversed, cut to the capacity; *size is the
// length, whatever the capacity; nothing past the reply data is touched.
TEST_P(VectorsExchange, RepliesTheDataReversedWithinTheCapacity) {
    const VectorsCase& c = GetParam();
    ASSERT_TRUE(Start());
    std::vector<char> data = Pattern(static_cast<size_t>(c.length));
    constexpr size_t kGuard = 64;
    constexpr char kUntouched = '\xA5';
    // The guard bytes past the capacity show any write beyond the room the client offered.
    std::vector<char> buffer(static_cast<size_t>(c.capacity) + kGuard, kUntouched);
    // Goes in as the capacity and comes back as the full length: with length 5 and capacity 2 it
    // ends as 5, though only 2 bytes arrive.
    int size = c.capacity;
    EXPECT_EQ(client.Vectors(data.data(), c.length, buffer.data(), &size), 0);
    EXPECT_EQ(size, c.length);

    // For data abcde and capacity 2, `back` is 2 and the expected bytes are "ed", followed by 64
    // untouched ones. The resize only ever adds bytes, as `back` is at most the capacity.
    const size_t back = static_cast<size_t>(std::min(c.length, c.capacity));
    std::vector<char> expected(data.rbegin(), data.rbegin() + static_cast<long>(back));
    expected.resize(buffer.size(), kUntouched);
    // The vectors are compared as a whole and the message gives the index of the first difference,
    // which helps more than the contents of a buffer of several MiB.
    EXPECT_TRUE(buffer == expected)
        << "first difference at "
        << std::mismatch(buffer.begin(), buffer.end(), expected.begin()).first - buffer.begin();
    Stop();
}

constexpr int kMiB = 1024 * 1024;

// Covers empty data, no room, equal sizes and either side larger, each in small and large sizes
// where it matters. The added 3 and 7 keep the large transfers from ending on a whole chunk.
INSTANTIATE_TEST_SUITE_P(
    Sizes, VectorsExchange,
    ::testing::Values(VectorsCase{0, 0}, VectorsCase{0, 16}, VectorsCase{5, 5}, VectorsCase{5, 2},
                      VectorsCase{5, 0}, VectorsCase{5, 100},
                      VectorsCase{64 * 1024 + 3, 64 * 1024 + 3},  // just over one chunk
                      VectorsCase{6 * kMiB + 7, 6 * kMiB + 7}, VectorsCase{6 * kMiB, 1000},
                      VectorsCase{1000, 6 * kMiB}),
    [](const ::testing::TestParamInfo<VectorsCase>& info) {
        // The name holds both numbers, as in length5_capacity2, so each instance has a distinct
        // and valid test name.
        return "length" + std::to_string(info.param.length) + "_capacity" +
               std::to_string(info.param.capacity);
    });

struct BadVectors {
    const char* what;
    // Length and capacity are what the header claims; `sent` is what really follows it, and the
    // cases set the two against each other.
    int32_t length;
    int32_t capacity;
    size_t sent;  // data bytes actually sent after the header
};

// Lengths and capacities that do not fit what the client sent fail its send
// with EINVAL; the server goes on serving.
TEST_F(SampleTest, InconsistentVectorsRequestsFailWithEinval) {
    const BadVectors cases[] = {
        {"negative length", -1, 16, 0},
        {"negative capacity", 4, -1, 4},
        {"most negative length", INT32_MIN, 0, 0},
        {"length beyond the data", 100, 100, 10},
        {"one byte beyond", 11, 100, 10},
        {"largest length, no data", INT32_MAX, 0, 0},
    };
    ASSERT_TRUE(Start({"-f"}));
    for (const BadVectors& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for the header and c.sent data bytes; the copy below puts the header over the first
        // 'x' bytes.
        std::vector<char> msg(sizeof(sample_vectors_msg_t) + c.sent, 'x');
        const sample_vectors_msg_t header{MSG_VECTORS, 0, c.length, c.capacity};
        memcpy(msg.data(), &header, sizeof header);
        char reply[4 + 128];
        // The reply would hold the size in bytes 0 to 3 and data from byte 4, so one filled byte
        // is checked in each part.
        memset(reply, 0x5A, sizeof reply);
        errno = 0;
        EXPECT_EQ(Send(msg.data(), msg.size(), reply, sizeof reply), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(reply[0], 0x5A) << "reply data was written";
        EXPECT_EQ(reply[4], 0x5A) << "reply data was written";
    }
    // An ordinary exchange after all the failed ones shows that the server still serves.
    int out = -1;
    EXPECT_EQ(client.InOut(1, &out), 0);
    EXPECT_EQ(out, 101);
    Stop();
}

// A capacity larger than the reply room the client really offers is cut to
// that room: nothing lands beyond it.
TEST_F(SampleTest, CapacityBeyondTheClientsRoomIsCut) {
    ASSERT_TRUE(Start());
    char msg[sizeof(sample_vectors_msg_t) + 10];
    const sample_vectors_msg_t header{MSG_VECTORS, 0, 10, INT32_MAX};
    memcpy(msg, &header, sizeof header);
    memcpy(msg + sizeof header, "0123456789", 10);
    // Only the first 7 bytes are offered to the send: 4 for the size and 3 for data. The other 16
    // are there to show an overrun.
    char room[4 + 3 + 16];
    memset(room, 0x5A, sizeof room);
    EXPECT_EQ(Send(msg, sizeof msg, room, 4 + 3), 0);
    int32_t size;
    memcpy(&size, room, sizeof size);
    // The size still tells the full length 10, while the data is the first three bytes of
    // "9876543210".
    EXPECT_EQ(size, 10);
    EXPECT_EQ(std::string(room + 4, 3), "987");
    for (size_t i = 4 + 3; i < sizeof room; ++i) EXPECT_EQ(room[i], 0x5A) << "at " << i;
    Stop();
}

TEST_F(SampleTest, ProxyRefusesNegativeSizesWithoutSending) {
    ASSERT_TRUE(Start({"-f"}));
    char data[4] = {1, 2, 3, 4};
    char buffer[4] = {};
    int size = 4;
    errno = 0;
    EXPECT_EQ(client.Vectors(data, -1, buffer, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(client.rc, -1);
    // The capacity is passed in through `size`, so a negative one is refused as well, and the
    // proxy sets it to 0.
    size = -1;
    errno = 0;
    EXPECT_EQ(client.Vectors(data, 4, buffer, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(size, 0);
    Outcome end = Stop();
    // The server runs with -f, so its output is searched for a sign that either call reached it.
    EXPECT_EQ(end.out.find("Vectors"), std::string::npos) << end;
}

// ---------------------------------------------------------------------------
// Pulses and commands

TEST_F(SampleTest, PulseValueReachesTheServer) {
    ASSERT_TRUE(Start({"-f"}));
    EXPECT_EQ(client.Pulse(42), 0);
    EXPECT_EQ(client.rc, 0);
    // A pulse has no reply, and the 0 above says only that it was sent. Waiting for the line makes
    // sure that Out reads the value after the server has stored it.
    ASSERT_TRUE(WaitForOutput("Pulse 42\n"));
    int out = -1;
    EXPECT_EQ(client.Out(&out), 0);
    EXPECT_EQ(out, 42) << "the pulse's value is stored as In stores one";
    EXPECT_EQ(client.Pulse(-7), 0);
    ASSERT_TRUE(WaitForOutput("Pulse -7\n"));
    Stop();
}

TEST_F(SampleTest, CountsArePrintedWhenTheServerEnds) {
    ASSERT_TRUE(Start({"-f"}));
    EXPECT_EQ(client.Cmd(), 0);
    EXPECT_EQ(client.Cmd(), 0);
    // The self pulses are handled apart from the commands that cause them, so a stop sent right
    // away could leave them out of the counts.
    ASSERT_TRUE(WaitForOutput("Self 2\n"));  // each Cmd sends the server a self pulse
    EXPECT_EQ(client.Pulse(1), 0);
    ASSERT_TRUE(WaitForOutput("Pulse 1\n"));
    Outcome end = Stop();
    // The number of ticks depends on how long the test took, so the comparison stops in front of
    // it.
    EXPECT_NE(end.out.find("commands 2, self pulses 2, pulses 1, ticks "), std::string::npos)
        << end;
}

TEST_F(SampleTest, QuietWithoutF) {
    ASSERT_TRUE(Start());
    int out;
    EXPECT_EQ(client.Cmd(), 0);
    EXPECT_EQ(client.InOut(1, &out), 0);
    // Answered by a tick, so at least one tick has passed as well, and it too must have printed
    // nothing.
    EXPECT_EQ(client.Delayed(1, &out), 0);
    EXPECT_EQ(Stop().out, "");
}

// Types next to the sample range are not the service's.
TEST_F(SampleTest, TypesOutsideTheRangeGetTheGenericWarning) {
    ASSERT_TRUE(Start());
    // The warnings print the types in decimal: 0x2FF is 767 and 0x306 is 774.
    for (msg_type_t type : {msg_type_t{0x2FF}, msg_type_t{0x306}}) {
        const sample_value_msg_t msg{type, 0, 0};
        EXPECT_EQ(Send(&msg, sizeof msg), 89) << type;
    }
    // Done by hand because Stop insists on an empty error output.
    EXPECT_EQ(client.Complete(), 0);
    Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_EQ(end.err,
              "sample: unsupported command type=767\nsample: unsupported command type=774\n");
}

TEST_F(SampleTest, StopPulseEndsTheServer) {
    ASSERT_TRUE(Start());
    // The 0 means only that the pulse was sent; the exit below shows that it was acted on.
    EXPECT_EQ(client.CompleteByPulse(), 0);
    Outcome end = server.Wait();
    EXPECT_TRUE(end.Exited(0)) << end;
    EXPECT_TRUE(WaitForNameGone(SAMPLE_NAME));
}

TEST_F(SampleTest, SignalEndsTheServerThroughItsExitHook) {
    ASSERT_TRUE(Start({"-f"}));
    EXPECT_EQ(client.Cmd(), 0);
    server.Signal(SIGTERM);
    Outcome end = server.Wait();
    // An exit status instead of death by signal shows that the server caught SIGTERM and ended
    // itself, which lets it print its counts and give up its name.
    EXPECT_TRUE(end.Exited(1)) << end;
    EXPECT_EQ(end.err, "sample: caught signal (15). Program terminated\n");
    EXPECT_NE(end.out.find("commands 1, "), std::string::npos) << end;
    EXPECT_TRUE(WaitForNameGone(SAMPLE_NAME));
}

// ---------------------------------------------------------------------------
// Ticks

TEST_F(SampleTest, TicksAboutOnceASecondWhileIdle) {
    ASSERT_TRUE(Start());
    TickWatch watch;
    ASSERT_TRUE(watch.ok());
    ASSERT_EQ(watch.Register(client), 0);
    // Waiting for one tick starts the window right after a tick and gives the number to count
    // from.
    int first = watch.Next();
    ASSERT_GT(first, 0);
    std::vector<int> ticks = watch.During(Millis(4000));
    // About 4 ticks fit into 4000 ms; the limits 2 and 7 leave room for a slow or busy machine.
    EXPECT_GE(ticks.size(), 2u);
    EXPECT_LE(ticks.size(), 7u);
    // The numbers must follow on without a gap or repeat: after a first tick of 3 come 4, 5, 6.
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], first + 1 + static_cast<int>(i));
    Stop();
}

TEST_F(SampleTest, TicksAboutOnceASecondWhileBusy) {
    ASSERT_TRUE(Start());
    TickWatch watch;
    ASSERT_TRUE(watch.ok());
    ASSERT_EQ(watch.Register(client), 0);
    ASSERT_GT(watch.Next(), 0);

    std::atomic<bool> busy{true};
    std::vector<std::future<int>> workers;
    for (int w = 0; w < 4; ++w) {
        workers.push_back(std::async(std::launch::async, [&busy, w] {
            // Each worker has its own connection; even ones send short InOut requests, odd ones
            // move 256 KiB each way.
            ISample other;
            if (other.Open() == -1) return -1;
            std::vector<char> data(256 * 1024, 'x');
            std::vector<char> buffer(data.size());
            int failures = 0;
            while (busy) {
                int out;
                // Set anew each round, since Vectors overwrites it with the length.
                int size = static_cast<int>(buffer.size());
                int rc = w % 2 == 0 ? other.InOut(w, &out)
                                    : other.Vectors(data.data(), static_cast<int>(data.size()),
                                                    buffer.data(), &size);
                // Failures are counted and returned so that the main thread judges them; a failed
                // open returns -1, which also differs from the expected 0.
                if (rc != 0) ++failures;
            }
            return failures;
        }));
    }
    std::vector<int> ticks = watch.During(Millis(4000));
    // Has to be cleared before Collect, which waits for the workers to leave their loops.
    busy = false;
    for (int failures : Collect(workers)) EXPECT_EQ(failures, 0);
    // The same limits as in the idle test: steady load may neither starve the ticks nor speed them
    // up.
    EXPECT_GE(ticks.size(), 2u);
    EXPECT_LE(ticks.size(), 7u);
    Stop();
}

// ---------------------------------------------------------------------------
// The executables' command lines and the demo client

std::string UsageText(const std::string& file, const std::string& command) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string usage = text.str();
    // The search resumes where the text was replaced, so `command` must not contain "%C" itself,
    // or the loop would not end.
    for (size_t at = usage.find("%C"); at != std::string::npos; at = usage.find("%C", at))
        usage.replace(at, 2, command);
    return usage;
}

TEST_F(SampleTest, BadCommandLinesShowTheUsageText) {
    const std::string usage = UsageText(SAMPLE_USAGE_FILE, "sample");
    // A usage file that cannot be read gives an empty string, and the comparisons below would then
    // prove nothing.
    ASSERT_NE(usage, "");
    const std::vector<std::vector<std::string>> bad = {
        {"-x"}, {"x"}, {"--", "x"}, {"-p"}, {"-f", "x", "-p", "1"}};
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0]);
        Outcome end = Run("sample", args);
        EXPECT_TRUE(end.Exited(1)) << end;
        EXPECT_EQ(end.out, usage);
        EXPECT_EQ(end.err, "");
    }
    // No refused start may leave a name attached.
    EXPECT_TRUE(WaitForNameGone(SAMPLE_NAME));
}

TEST_F(SampleTest, DemoClientDrivesEveryExchange) {
    ASSERT_TRUE(Start({"-p", "7"}));
    Outcome demo = Run("sample-client");
    EXPECT_TRUE(demo.Exited(0)) << demo;
    std::vector<std::string> lines = Lines(demo.out);
    // With -p 7 both inout 5 and delayed 5 give 12, and the second out fetches the 7 that the
    // pulse stored.
    const std::vector<std::string> expected = {
        "cmd: status 0",
        "in 42: status 0",
        "out: status 0, value 42",
        "inout 5: status 0, value 12",
        "delayed 5: status 0, value 12",
        "vectors \"hello, sample\" capacity 13: status 0, size 13, data \"elpmas ,olleh\"",
        "pulse 7: status 0",
        "out: status 0, value 7",
        "watch 2: status 0",
    };
    // "watch 2" adds two tick lines. Their numbers depend on how long the server has run, so only
    // the start of each is compared.
    ASSERT_EQ(lines.size(), expected.size() + 2) << demo;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    EXPECT_EQ(lines[expected.size()].rfind("tick ", 0), 0u);
    EXPECT_EQ(lines[expected.size() + 1].rfind("tick ", 0), 0u);

    // Exchanges can also be named as arguments and run in order: "abc" reversed is "cba", cut to 2
    // gives "cb", while the size stays 3.
    Outcome stop = Run("sample-client", {"vectors", "abc", "2", "stop"});
    EXPECT_TRUE(stop.Exited(0)) << stop;
    EXPECT_EQ(stop.out,
              "vectors \"abc\" capacity 2: status 0, size 3, data \"cb\"\nstop: status 0\n");
    // The client's own stop command has ended the server, so Stop is not used here.
    EXPECT_TRUE(server.Wait().Exited(0));

    // "in" without its value is refused with the usage text; the server has already ended by then.
    Outcome usage = Run("sample-client", {"in"});
    EXPECT_TRUE(usage.Exited(1)) << usage;
    EXPECT_EQ(usage.out, UsageText(SAMPLE_CLIENT_USAGE_FILE, "sample-client"));
}

}  // namespace
