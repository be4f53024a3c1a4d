// Names: attach, open, close, detach, reclaim, refusal, the name directory.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "harness.h"
#include "wire.h"

namespace msgkit::test {
namespace {

// Exercises the life of a name in its directory and the rules for who may take or reach it.
// Servers, rivals and strangers run as forked Peers, and where a child does the checking its exit
// code carries the finding back to the parent. The directory comes from MSGKIT_NAME_DIR, so the
// tests that change it set it back at their end. The races are ordered by pipes and handshakes:
// contenders start together, and a winner keeps the name until the others have tried.
class Names : public ProcessTest {};

// Skipping dot entries drops lock files such as .svc.lock along with "." and "..", so a test
// compares names alone. A directory that cannot be opened gives the same empty set as one without
// names.
std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    return names;
}

int Send(int coid, Op op, int32_t value = 0) {
    const Request rq{op, value};
    // Named so that it lasts through the send; an unnamed temporary would be destroyed before
    // MsgSend starts.
    const SendBound bound(coid, "the reply to op " + std::to_string(op));
    return ipc::MsgSend(coid, &rq, sizeof rq, nullptr, 0);
}

TEST_F(Names, AttachOpenCloseDetach) {
    Peer server([] { return RunTestServer("svc"); });
    const int coid = OpenName("svc");
    ASSERT_NE(coid, -1) << strerror(errno);
    EXPECT_GE(coid, static_cast<int>(ipc::_NTO_SIDE_CHANNEL));
    EXPECT_EQ(Listing(name_dir()), std::set<std::string>{"svc"});
    EXPECT_EQ(Send(coid, kEcho, 5), 5);
    EXPECT_EQ(ipc::name_close(coid), 0);
    EXPECT_EQ(Send(coid, kEcho, 5), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ipc::name_close(coid), -1);
    EXPECT_EQ(errno, EBADF);

    const int again = OpenName("svc");
    ASSERT_NE(again, -1);
    EXPECT_EQ(Send(again, kQuit), 0);
    // The wait comes before the listing: the server takes its name away as it quits, so the
    // directory is sure to be empty only after its exit.
    EXPECT_EQ(server.Wait(), 0) << "the server did not quit";
    EXPECT_TRUE(Listing(name_dir()).empty());
    EXPECT_EQ(ipc::name_open("svc", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    ipc::name_close(again);
}

TEST_F(Names, LiveOwnerKeepsItsName) {
    Peer server([] { return RunTestServer("svc"); });
    // A successful open shows that the server has attached; without it the attach below could win
    // the name.
    ASSERT_NE(OpenName("svc"), -1);
    errno = 0;
    EXPECT_EQ(ipc::name_attach(nullptr, "svc", 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    Peer rival(
        [] { return ipc::name_attach(nullptr, "svc", 0) == nullptr && errno == EEXIST ? 0 : 1; });
    EXPECT_EQ(rival.Wait(), 0) << "the rival attacher";
}

TEST_F(Names, NameOfKilledOwnerIsReclaimed) {
    // Round 0 starts without a leftover. Rounds 1 and 2 each take over the name of the server
    // killed before, and the attach after the loop makes a third takeover, from this process.
    for (int round = 0; round < 3; ++round) {
        Peer server([] { return RunTestServer("svc"); });
        const int coid = OpenName("svc");
        ASSERT_NE(coid, -1);
        server.Kill();
        EXPECT_EQ(Send(coid, kEcho), -1);
        EXPECT_EQ(ipc::name_open("svc", 0), -1);
        EXPECT_EQ(errno, ENOENT);  // the socket file is still there, nobody behind it
        ipc::name_close(coid);
    }
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, "svc", 0);
    ASSERT_NE(attach, nullptr) << strerror(errno);
    EXPECT_EQ(ipc::name_detach(attach, 0), 0);
}

// Attachers of "svc" that start together: how many of them got it (each
// other one must have been told EEXIST).
int RaceForTheName() {
    constexpr int kAttachers = 8;
    std::vector<std::unique_ptr<Peer>> peers;
    // A start gate: each child blocks in read until every copy of the write end is closed, the
    // parent's being closed only after the last fork.
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    Handshake tried;    // an attacher has had its answer
    Handshake release;  // the test hangs up once all have
    for (int i = 0; i < kAttachers; ++i)
        peers.push_back(std::make_unique<Peer>([&] {
            // Each child must drop its inherited writing ends, or the end of file it waits for,
            // here and on release, would never come.
            close(pipefd[1]);
            release.Hangup();
            char c;
            (void)!read(pipefd[0], &c, 1);  // start together
            ipc::name_attach_t* a = ipc::name_attach(nullptr, "svc", 0);
            // Saved before Tell(), whose own calls could change errno.
            const int e = errno;
            tried.Tell();
            // Exit status 2 is the expected refusal and 3 any other failure; the winner exits with
            // 0.
            if (a == nullptr) return e == EEXIST ? 2 : 3;
            release.Heard();  // the name stays taken until every attacher has tried
            return 0;
        }));
    close(pipefd[0]);
    // This close is the start signal. No byte is written: the reads return at end of file.
    close(pipefd[1]);
    // One Heard() for each attacher's Tell(). Were the winner let go before all eight had tried, a
    // late one could take the freed name and count as a second winner.
    for (int i = 0; i < kAttachers; ++i)
        if (!tried.Heard()) {
            ADD_FAILURE() << "only " << i << " of " << kAttachers << " attachers had their answer";
            break;
        }
    // Reached after a failure above as well, so that a winner blocked in Heard() can exit and the
    // waits below can end.
    release.Hangup();
    int winners = 0;
    for (auto& p : peers) {
        const int status = p->Wait();
        EXPECT_TRUE(status == 0 || status == 2) << status;
        winners += status == 0;
    }
    return winners;
}

TEST_F(Names, ConcurrentAttachersGetOneWinner) { EXPECT_EQ(RaceForTheName(), 1); }

// A dead owner's lock is cleared by one of them, and never a new owner's.
TEST_F(Names, ConcurrentAttachersOfALeftoverNameGetOneWinner) {
    for (int round = 0; round < 20; ++round) {
        // The child exits without detaching, which leaves the entry with no owner. From round 1 on
        // it first has to take over what the last round's winner left in the same way.
        Peer dead([] { return ipc::name_attach(nullptr, "svc", 0) != nullptr ? 0 : 1; });
        ASSERT_EQ(dead.Wait(), 0);
        ASSERT_TRUE(HasNameEntry("svc")) << "the dead owner left its name";
        EXPECT_EQ(RaceForTheName(), 1) << "round " << round;
    }
}

TEST_F(Names, ListShowsOwnersAndLeftoverNames) {
    Peer live([] { return RunTestServer("alive"); });
    Peer dead([] { return RunTestServer("dead"); });
    ASSERT_NE(OpenName("alive"), -1);
    ASSERT_NE(OpenName("dead"), -1);
    dead.Kill();
    ipc::name_entry entries[4];
    ASSERT_EQ(ipc::name_list(entries, 4), 2);
    std::map<std::string, ipc::name_entry> by_name;
    for (auto& e : entries) by_name[e.name] = e;
    EXPECT_EQ(by_name["alive"].pid, live.pid());
    EXPECT_EQ(by_name["alive"].live, 1);
    EXPECT_EQ(by_name["dead"].pid, dead.pid());
    EXPECT_EQ(by_name["dead"].live, 0);
    EXPECT_EQ(ipc::name_list(entries, 1), 2);  // counts past what fits
    ipc::name_entry one;
    // A leftover name is still a successful query, with live 0 and the dead owner's pid; ENOENT is
    // for a name without an entry.
    ASSERT_EQ(ipc::name_query("dead", &one), 0);
    EXPECT_EQ(one.pid, dead.pid());
    EXPECT_EQ(one.live, 0);
    EXPECT_EQ(ipc::name_query("absent", &one), -1);
    EXPECT_EQ(errno, ENOENT);
}

struct BadName {
    std::string name;
    int err;
    int open_err;  // "NODE/NAME" opens through a gateway, and there is none
};

TEST_F(Names, BadNamesAreRefusedNeverTruncated) {
    // The last case breaks two rules at once: attaching refuses it with EINVAL, as it does other
    // names with a slash, while opening accepts the slash and reports the length.
    const BadName cases[] = {
        {"", EINVAL, EINVAL},
        {"/abs", EINVAL, EINVAL},
        {"a/b", EINVAL, ENOENT},
        {"a/b/c", EINVAL, EINVAL},
        {"a/.b", EINVAL, EINVAL},
        {"..", EINVAL, EINVAL},
        {"a..b", EINVAL, EINVAL},
        {".hidden", EINVAL, EINVAL},
        {".gateway", EINVAL, EINVAL},
        {std::string(200, 'n'), ENAMETOOLONG, ENAMETOOLONG},
        {"node/" + std::string(120, 'n'), EINVAL, ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(ipc::name_attach(nullptr, c.name.c_str(), 0), nullptr) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        errno = 0;
        EXPECT_EQ(ipc::name_open(c.name.c_str(), 0), -1) << c.name;
        EXPECT_EQ(errno, c.open_err) << c.name;
    }
    // A name cut down to a valid shorter one would have left an entry here.
    EXPECT_TRUE(Listing(name_dir()).empty());
    errno = 0;
    EXPECT_EQ(ipc::name_attach(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Names, UnsafeDirectoryIsRefused) {
    const std::string open_dir = scratch_dir() + "/shared";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The mode is set by chmod because mkdir applies the umask: with 022, a mode of 0777 would end
    // up as 0755.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    setenv("MSGKIT_NAME_DIR", open_dir.c_str(), 1);
    errno = 0;
    EXPECT_EQ(ipc::name_attach(nullptr, "svc", 0), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ipc::name_open("svc", 0), -1);
    EXPECT_EQ(errno, EACCES);
    // Giving a directory away needs root. Its mode stays 0700, so the owner is the one thing wrong
    // with it.
    if (geteuid() == 0) {
        const std::string foreign = scratch_dir() + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        setenv("MSGKIT_NAME_DIR", foreign.c_str(), 1);
        errno = 0;
        EXPECT_EQ(ipc::name_attach(nullptr, "svc", 0), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
    setenv("MSGKIT_NAME_DIR", name_dir().c_str(), 1);
}

TEST_F(Names, DefaultDirectoryIsPrivatePerUser) {
    unsetenv("MSGKIT_NAME_DIR");
    const std::string runtime = scratch_dir() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    char dir[256];
    ASSERT_EQ(ipc::name_directory(dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), runtime + "/msgkit");
    struct stat st;
    ASSERT_EQ(stat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // A runtime directory others can enter is not used.
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    // The same call must now answer differently, so the earlier choice may not be remembered. For
    // user 1000 the result is /tmp/msgkit-1000.
    ASSERT_EQ(ipc::name_directory(dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), "/tmp/msgkit-" + std::to_string(geteuid()));
    unsetenv("XDG_RUNTIME_DIR");
    setenv("MSGKIT_NAME_DIR", name_dir().c_str(), 1);
}

TEST_F(Names, OpenFailsWithTheServersRefusal) {
    Peer server([]() -> int {
        ipc::name_attach_t* a = ipc::name_attach(nullptr, "picky", 0);
        char buf[64];
        for (;;) {
            const int rcvid = ipc::MsgReceive(a->chid, buf, sizeof buf, nullptr);
            // Only a positive rcvid is a message to be answered; 0 is a pulse, which takes no
            // reply, and -1 a failure. The status EPERM is what the opener finds in errno.
            if (rcvid > 0) ipc::MsgReply(rcvid, EPERM, nullptr, 0);
        }
    });
    // An open cannot be used to learn that this server is up, since it refuses every one.
    ASSERT_TRUE(WaitForName("picky"));
    errno = 0;
    EXPECT_EQ(ipc::name_open("picky", 0), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(Names, OtherUsersCannotConnect) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as a second user";
    Peer server([] { return RunTestServer("svc"); });
    ASSERT_NE(OpenName("svc"), -1);
    // Even with the directory and socket opened up, the server refuses the
    // peer on the credentials the kernel reports.
    const std::string parent = name_dir().substr(0, name_dir().rfind('/'));
    // The stranger needs search permission on both directories and write permission on the socket
    // to connect. Without all three the kernel would turn it away before the server saw it.
    ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(chmod(name_dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod((name_dir() + "/svc").c_str(), 0777), 0);
    const std::string dir = name_dir();
    Peer stranger([dir] {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 9;
        if (ipc::name_open("svc", 0) != -1) return 1;                    // not its directory
        if (ipc::name_attach(nullptr, "other", 0) != nullptr) return 2;  // nor to attach in
        // A raw connection goes round the directory check that stopped name_open, so that the
        // server's own refusal is met.
        const int fd = RawConnect(dir + "/svc");
        if (fd == -1) return 3;
        const ipc::wire::Header hello{ipc::wire::kHello, 0, 0, 0};
        // The server may have hung up already, so a failed send counts as refused; MSG_NOSIGNAL
        // makes it an error instead of a signal that would kill the child.
        if (send(fd, &hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello) return 0;
        // Refused at once: told EACCES, then hung up on (reported as a
        // reset first when our hello was left unread).
        ipc::wire::Header answer{};
        ssize_t n = recv(fd, &answer, sizeof answer, 0);
        if (n == -1 && errno == ECONNRESET) n = recv(fd, &answer, sizeof answer, 0);
        if (n != sizeof answer || answer.kind != ipc::wire::kError || answer.a != EACCES) return 4;
        return recv(fd, &answer, sizeof answer, 0) <= 0 ? 0 : 5;
    });
    EXPECT_EQ(stranger.Wait(), 0) << "the stranger's tries";
    ASSERT_EQ(chmod(name_dir().c_str(), 0700), 0);
    const int coid = OpenName("svc");
    EXPECT_EQ(Send(coid, kEcho, 3), 3);  // still serving its own user
}

TEST_F(Names, ALockFileReplacedUnderAnAttachIsNeverTaken) {
    // A holder keeps replacing the name's lock file: each new file is locked
    // before it takes the old one's place, and the old one is let go only
    // then, so the name is held all along.  An attach that opened the old
    // file and locked it once it was let go holds a lock nobody sees: it
    // must look again, and never claim the name.
    const std::string lock = name_dir() + "/.svc.lock";
    const std::string next = name_dir() + "/.svc.next";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    Peer holder([&] {
        int held = -1;
        const auto until = Clock::now() + std::chrono::seconds(60);
        for (int i = 0; Clock::now() < until; ++i) {
            // The last pass renamed its file away from this path, so the open creates a new file
            // instead of reopening the locked one.
            const int fd = open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Zeroed start and length with SEEK_SET cover the whole file, and F_OFD_SETLK requires
            // l_pid to be 0. The lock belongs to the open file description, so closing its
            // descriptor lets it go.
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            if (fd == -1 || fcntl(fd, F_OFD_SETLK, &l) == -1 ||
                rename(next.c_str(), lock.c_str()) == -1)
                return 1;
            if (held != -1) close(held);
            held = fd;
            // Sent once, after the first rename: before that an attach would find the name free
            // and rightly take it.
            if (i == 0 && write(ready[1], "x", 1) != 1) return 2;
        }
        return 0;
    });
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the holder never took the lock";
    constexpr int kTries = 20000;
    int taken_at = -1;
    int other_error = 0;
    // One success settles the matter, so the loop ends there and taken_at keeps the number of the
    // try.
    for (int i = 0; i < kTries && taken_at == -1; ++i) {
        ipc::name_attach_t* a = ipc::name_attach(nullptr, "svc", 0);
        if (a != nullptr) {
            taken_at = i;
            ipc::name_detach(a, 0);
        } else if (errno != EEXIST && errno != EAGAIN && other_error == 0) {
            // EEXIST and EAGAIN both pass as refusals; of the other errors the first is kept.
            other_error = errno;
        }
    }
    holder.Kill();
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(taken_at, -1) << "attach " << taken_at
                            << " took a name whose lock was held all along";
    EXPECT_EQ(other_error, 0) << strerror(other_error);
}

}  // namespace
}  // namespace msgkit::test
