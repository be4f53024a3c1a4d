// What servers publish about their names (name_status), and waiting for a
// name to be served (name_wait).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "harness.h"

namespace msgkit::test {
namespace {

// Checks what the status of a name reports through the life of its server, and how a wait for a
// name ends, against servers forked as Peer processes. One test follows a single name from a live
// server through its death to a successor, reusing one status struct and comparing attach times
// with clock readings. Two of the wait tests have the child hold back its attach until the parent
// is seen waiting, so that the wait has to be woken.
class NameStatus : public ProcessTest {};

// Real time, to be comparable with attached_ns. The cast comes before the multiplication so that
// it is done in 64 bits: 2 s and 5 ns give 2000000005.
int64_t RealNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A failed query gives -2, apart from the -1 that the status of a dead server carries as its
// count.
int Connections(const char* name) {
    ipc::name_status_t st;
    return ipc::name_status(name, ipc::NAME_SCOPE_ANY, &st) == 0 ? st.connections : -2;
}

TEST_F(NameStatus, TellsTheServerItsUserItsAttachAndItsConnections) {
    const int64_t before = RealNs();
    Peer server([] { return RunTestServer("svc"); });
    const int first = OpenName("svc");
    ASSERT_NE(first, -1) << strerror(errno);
    // The open needs an attached server, so the attach lies between the two readings. This one is
    // later the lower bound for the successor's attach.
    const int64_t after = RealNs();

    ipc::name_status_t st;
    ASSERT_EQ(ipc::name_status("svc", ipc::NAME_SCOPE_ANY, &st), 0) << strerror(errno);
    EXPECT_STREQ(st.entry.name, "svc");
    EXPECT_EQ(st.entry.pid, server.pid());
    EXPECT_EQ(st.entry.live, 1);
    EXPECT_EQ(st.entry.scope, ipc::NAME_SCOPE_USER);
    EXPECT_EQ(st.uid, geteuid());
    EXPECT_GE(st.attached_ns, before);
    EXPECT_LE(st.attached_ns, after);
    EXPECT_TRUE(WaitUntil([] { return Connections("svc") == 1; })) << Connections("svc");

    const int second = OpenName("svc");
    ASSERT_NE(second, -1);
    EXPECT_TRUE(WaitUntil([] { return Connections("svc") == 2; })) << Connections("svc");
    ipc::name_close(second);
    EXPECT_TRUE(WaitUntil([] { return Connections("svc") == 1; })) << Connections("svc");

    // A server that died tells who left the name and when, not its count.
    server.Kill();
    ipc::name_close(first);
    ASSERT_EQ(ipc::name_status("svc", ipc::NAME_SCOPE_USER, &st), 0);
    EXPECT_EQ(st.entry.live, 0);
    EXPECT_EQ(st.uid, geteuid());
    EXPECT_GE(st.attached_ns, before);
    EXPECT_EQ(st.connections, -1);

    // A new server's record is its own, from zero.
    Peer next([] { return RunTestServer("svc"); });
    // The dead server's record can still answer for the name, so success alone is not enough: the
    // record must also be live and carry the new pid. The last try leaves in st what the checks
    // below read.
    ASSERT_TRUE(WaitUntil([&] {
        return ipc::name_status("svc", ipc::NAME_SCOPE_ANY, &st) == 0 && st.entry.live &&
               st.entry.pid == next.pid();
    }));
    EXPECT_GE(st.attached_ns, after);
    EXPECT_EQ(st.connections, 0);
}

TEST_F(NameStatus, RefusesWhatIsNoName) {
    ipc::name_status_t st;
    // One slash is an accepted form that is merely not found; two slashes, a leading dot or an
    // unknown scope are refused as malformed.
    const struct {
        const char* name;
        int scope;
        int err;
    } cases[] = {
        {"svc", ipc::NAME_SCOPE_ANY, ENOENT},
        {"svc", ipc::NAME_SCOPE_SYSTEM, ENOENT},
        {"a/b/c", ipc::NAME_SCOPE_ANY, EINVAL},
        {".svc", ipc::NAME_SCOPE_ANY, EINVAL},
        {"svc", 7, EINVAL},
        {"node/svc", ipc::NAME_SCOPE_ANY, ENOENT},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(ipc::name_status(c.name, c.scope, &st), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    EXPECT_EQ(ipc::name_status("svc", ipc::NAME_SCOPE_ANY, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(NameStatus, WaitReturnsOnceTheNameIsServed) {
    // Read before the fork: in the child, getpid() would name the child itself.
    const pid_t self = getpid();
    Peer server([&] {
        // Attaches only once the waiter watches, so the wait is woken, not
        // answered by its first look.
        if (!WaitUntil([&] { return msgkit::test::WaitsForAName(self); })) return 10;
        return RunTestServer("svc");
    });
    // A timeout of 0 is no single look: the server attaches only after the wait has begun.
    EXPECT_EQ(ipc::name_wait("svc", 0), 0) << strerror(errno);
    ipc::name_status_t st;
    ASSERT_EQ(ipc::name_status("svc", ipc::NAME_SCOPE_ANY, &st), 0);
    EXPECT_EQ(st.entry.pid, server.pid());
    // Served already: at once.
    EXPECT_EQ(ipc::name_wait("svc", 1), 0);
}

TEST_F(NameStatus, WaitForADirectoryThatIsNotThereYet) {
    const std::string parent = scratch_dir() + "/later";
    const std::string dir = parent + "/names";
    // Set before the fork, so that the child inherits the same directory.
    ASSERT_EQ(setenv("MSGKIT_NAME_DIR", dir.c_str(), 1), 0);
    const pid_t self = getpid();
    Peer server([&] {
        if (!WaitUntil([&] { return msgkit::test::WaitsForAName(self); })) return 10;
        // Only the parent level is made here; "names" is left to the server's start, so the wait
        // has to follow the path down as it appears.
        if (mkdir(parent.c_str(), 0700) == -1) return 11;
        return RunTestServer("svc");
    });
    EXPECT_EQ(ipc::name_wait("svc", 0), 0) << strerror(errno);
    struct stat st;
    EXPECT_EQ(stat((dir + "/svc").c_str(), &st), 0);
}

TEST_F(NameStatus, WaitRunsOutOrRefuses) {
    const struct {
        const char* name;
        int timeout;
        int err;
    } cases[] = {
        {"svc", 20, ETIMEDOUT}, {"svc", -1, EINVAL},         {"a/b/c", 20, EINVAL},
        {"", 20, EINVAL},       {"node/svc", 20, ETIMEDOUT},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(ipc::name_wait(c.name, c.timeout), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // A stale name is not served.
    Peer server([] { return RunTestServer("svc"); });
    // Served first, so that the wait after the kill meets a leftover name and not one that was
    // never attached.
    ASSERT_EQ(ipc::name_wait("svc", 0), 0);
    server.Kill();
    EXPECT_EQ(ipc::name_wait("svc", 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
}  // namespace msgkit::test
