// Pulses, disconnects, events, timers, signals and peers that break the rules.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>

#include "harness.h"
#include "wire.h"

namespace msgkit::test {
namespace {

// The client numbers its pulses 0 to 199 in the value, so the receiving loop can compare the value
// with its own counter: a lost, repeated or swapped pulse shows up as a mismatch at that index.
TEST_F(OwnServer, PulsesArriveInOrderWithTheSendersScoid) {
    Peer client([] {
        const int coid = ipc::name_open("own", 0);
        // EAGAIN means the queue is full for now, so the same value is tried again and no number
        // is skipped. Another errno ends the client with status 1.
        for (int i = 0; i < 200; ++i)
            while (ipc::MsgSendPulse(coid, -1, 5, i) == -1)
                if (errno != EAGAIN) return 1;
        pause();
        return 0;
    });
    int scoid = 0;
    for (int i = 0; i < 200; ++i) {
        ipc::_pulse p;
        ASSERT_TRUE(NextPulse(&p, "pulse " + std::to_string(i) + " of 200"));
        ASSERT_EQ(p.code, 5);
        ASSERT_EQ(p.value.sival_int, i);
        ASSERT_EQ(p.type, 0);
        // Zero stands for "none seen yet": the first pulse sets the scoid, and the later ones must
        // carry the same.
        if (scoid == 0) scoid = p.scoid;
        ASSERT_EQ(p.scoid, scoid);
    }
}

TEST_F(OwnServer, PulsesQueueOnlyUpToABound) {
    Peer client([] {
        const int coid = ipc::name_open("own", 0);
        // Status 0 needs a refusal with EAGAIN after more than 10 accepted pulses. A first refusal
        // at sent == 10 still gives 1, at sent == 11 it gives 0, and a million accepted pulses end
        // in 2.
        for (int sent = 0; sent < 1000000; ++sent)
            if (ipc::MsgSendPulse(coid, -1, 1, sent) == -1)
                return errno == EAGAIN && sent > 10 ? 0 : 1;
        return 2;  // never pushed back
    });
    // Answer only the open; never receive the pulses.
    alignas(8) char buf[64];
    // This takes the open that name_open waits on in the client. Nothing is received after the
    // reply, so the pulses can only pile up.
    const int rcvid = Receive(buf, sizeof buf);
    ASSERT_NE(rcvid, kTimedOut) << "timed out waiting for the client's open";
    ASSERT_GT(rcvid, 0);
    ipc::MsgReply(rcvid, 0, nullptr, 0);
    EXPECT_EQ(client.Wait(), 0) << "the client's pulses were never pushed back";
}

// One process opens the name twice, closes one connection and takes the other down by exiting.
// Both count as one client, so a single disconnect is expected, and its scoid stays reserved until
// ConnectDetach.
TEST_F(OwnServer, DisconnectComesOncePerClientAndHoldsTheScoid) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Peer client([&] {
        const int a = ipc::name_open("own", 0);
        const int b = ipc::name_open("own", 0);
        ipc::MsgSendPulse(a, -1, 7, 1);
        ipc::MsgSendPulse(b, -1, 7, 2);
        // Each one-byte read holds the client until the test writes to the pipe, so both pulses
        // are received while both connections are still open.
        char c;
        (void)!read(pipefd[0], &c, 1);
        ipc::name_close(a);
        (void)!read(pipefd[0], &c, 1);
        return 0;  // b goes with the process
    });
    ipc::_pulse p1, p2, gone;
    ASSERT_TRUE(NextPulse(&p1, "the pulse on the first connection"));
    ASSERT_TRUE(NextPulse(&p2, "the pulse on the second connection"));
    EXPECT_EQ(p1.scoid, p2.scoid);  // one client, one scoid
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    ASSERT_TRUE(NextPulse(&gone, "the disconnect of the client that closed and exited"));
    EXPECT_EQ(gone.code, ipc::_PULSE_CODE_DISCONNECT);
    EXPECT_EQ(gone.scoid, p1.scoid);
    EXPECT_EQ(client.Wait(), 0);

    // Until it is detached, the scoid is not handed to the next client.
    Peer next([] {
        const int coid = ipc::name_open("own", 0);
        ipc::MsgSendPulse(coid, -1, 8, 0);
        pause();
        return 0;
    });
    ipc::_pulse p3, killed;
    ASSERT_TRUE(NextPulse(&p3, "the pulse of the next client"));
    // A repeated disconnect of the first client would carry gone.scoid and fail here as well.
    EXPECT_NE(p3.scoid, gone.scoid);
    EXPECT_EQ(ipc::ConnectDetach(gone.scoid), 0);
    // The first detach released the scoid, so a second one finds nothing to release and fails.
    EXPECT_EQ(ipc::ConnectDetach(gone.scoid), -1);
    // A killed process runs no cleanup of its own, so this disconnect cannot depend on name_close
    // or a normal exit.
    next.Kill();
    ASSERT_TRUE(NextPulse(&killed, "the disconnect of the killed client"));
    EXPECT_EQ(killed.code, ipc::_PULSE_CODE_DISCONNECT);
    EXPECT_EQ(killed.scoid, p3.scoid);
}

// The client makes a channel and a connection to it, then sends the server a sigevent naming that
// connection. The server stores the bytes, changes only the value, and delivers the event three
// times through the rcvid of that message.
TEST_F(OwnServer, EventsReachAClientWaitingOnItsOwnChannel) {
    Handshake receiving;
    Peer client([&] {
        const int coid = ipc::name_open("own", 0);
        const int chid = ipc::ChannelCreate(0);
        // This coid has meaning only inside the client. The server passes it back untouched within
        // the event, and there it picks the channel the pulse lands on.
        const int self = ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
        ipc::sigevent ev;
        ipc::SIGEV_PULSE_INIT(&ev, self, -1, 42, 0);
        if (ipc::MsgSend(coid, &ev, sizeof ev, nullptr, 0) != 0) return 1;
        receiving.Tell();  // nothing on the way from here to the receive sleeps
        // The values must come as 1, 2, 3, matching the server's loop, so a lost or reordered
        // event gives status 3.
        for (int expected = 1; expected <= 3; ++expected) {
            alignas(8) char buf[32];
            if (ipc::MsgReceive(chid, buf, sizeof buf, nullptr) != 0) return 2;
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            if (p.code != 42 || p.value.sival_int != expected) return 3;
        }
        return 0;
    });
    alignas(8) char buf[64];
    int registered = 0;
    ASSERT_TRUE(NextMessage(&registered, buf, sizeof buf, nullptr, "the client's event"));
    ipc::MsgReply(registered, 0, nullptr, 0);
    ipc::sigevent ev;
    memcpy(&ev, buf, sizeof ev);
    receiving.Hangup();
    ASSERT_TRUE(receiving.Heard()) << "the client did not get past its send";
    ASSERT_TRUE(WaitAsleep(client.pid())) << "the client did not come to wait in its receive";
    for (int v = 1; v <= 3; ++v) {
        ev.sigev_value.sival_int = v;
        EXPECT_EQ(ipc::MsgDeliverEvent(registered, &ev), 0) << strerror(errno);  // after the reply
    }
    EXPECT_EQ(client.Wait(), 0) << "the client did not get its three pulses";

    // The type 99 is unknown too, but the expected errno is ESRCH: a vanished client is reported
    // ahead of a bad type. With a live client the unknown type gives EINVAL, as
    // SignalEventsAndUnknownNotifyTypes checks.
    ipc::sigevent bad = ev;
    bad.sigev_notify = 99;
    EXPECT_EQ(ipc::MsgDeliverEvent(registered, &bad), -1);  // client gone first
    EXPECT_EQ(errno, ESRCH);
}

// Each pulse tells who sent it, as a message does: a client's pulse, this
// process's own timer and an event delivered to a connection to its own
// channel carry their sender and MSG_INFO_ADMIN (all of this user); the
// platform's own pulses (a disconnect) carry nobody.
TEST_F(OwnServer, PulsesTellWhoSentThem) {
    Peer client([] {
        const int coid = ipc::name_open("own", 0);
        const int chid = ipc::ChannelCreate(0);
        const int self = ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
        // The pulse goes out before the message with the event, and the server's loop relies on
        // that order when it checks pulsed at the end. The distinct exit codes tell which step
        // failed.
        if (coid == -1 || self == -1 || ipc::MsgSendPulse(coid, -1, 5, 0) != 0) return 1;
        ipc::sigevent ev;
        ipc::SIGEV_PULSE_INIT(&ev, self, -1, 42, 0);
        if (ipc::MsgSend(coid, &ev, sizeof ev, nullptr, 0) != 0) return 2;
        alignas(8) char buf[32];
        ipc::_msg_info info;
        if (ipc::MsgReceive(chid, buf, sizeof buf, &info) != 0) return 3;
        if (info.flags != ipc::MSG_INFO_ADMIN || info.pid != getpid() || info.uid != geteuid())
            return 4;
        return 0;
    });
    alignas(8) char buf[64];
    ipc::_msg_info info;
    bool pulsed = false;
    for (;;) {
        const int rcvid = Receive(buf, sizeof buf, &info);
        ASSERT_NE(rcvid, kTimedOut) << "timed out waiting for the client's pulse and event";
        ASSERT_NE(rcvid, -1) << strerror(errno);
        // A return of 0 marks a pulse, and the buffer then holds a _pulse. A positive value is a
        // message that needs a reply.
        if (rcvid == 0) {
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            ASSERT_EQ(p.code, 5);
            EXPECT_EQ(info.flags, ipc::MSG_INFO_ADMIN);
            EXPECT_EQ(info.pid, client.pid());
            EXPECT_EQ(info.uid, geteuid());
            EXPECT_EQ(info.gid, getegid());
            pulsed = true;
            continue;
        }
        EXPECT_EQ(info.flags, ipc::MSG_INFO_ADMIN);
        uint16_t type;
        memcpy(&type, buf, sizeof type);
        // name_open blocks until its connect message is answered, so the open is let through here.
        // The next message that is not a connect carries the event.
        if (type == ipc::_IO_CONNECT) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            continue;
        }
        // The reply ends the client's MsgSend and lets it go on to receive on its own channel. The
        // rcvid still serves to deliver the event afterwards.
        ipc::MsgReply(rcvid, 0, nullptr, 0);
        ipc::sigevent ev;
        memcpy(&ev, buf, sizeof ev);
        EXPECT_EQ(ipc::MsgDeliverEvent(rcvid, &ev), 0) << strerror(errno);
        break;
    }
    EXPECT_TRUE(pulsed) << "the pulse came after the message sent after it";
    EXPECT_EQ(client.Wait(), 0) << "the event on the client's own channel did not tell its sender";
    ASSERT_EQ(Receive(buf, sizeof buf, &info), 0) << "no disconnect";
    ipc::_pulse p;
    memcpy(&p, buf, sizeof p);
    EXPECT_EQ(p.code, ipc::_PULSE_CODE_DISCONNECT);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.pid, 0);

    const int self = ipc::ConnectAttach(0, 0, attach_->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(self, -1);
    ipc::sigevent ev;
    ipc::SIGEV_PULSE_INIT(&ev, self, -1, 18, 0);
    ipc::timer_t timer;
    ASSERT_EQ(ipc::timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
    itimerspec spec{};
    // A zero it_value would disarm the timer, so one nanosecond is the shortest way to say "at
    // once". The interval stays zero, which gives a single expiry.
    spec.it_value.tv_nsec = 1;
    ASSERT_EQ(ipc::timer_settime(timer, 0, &spec, nullptr), 0);
    ASSERT_EQ(Receive(buf, sizeof buf, &info), 0) << "no expiry";
    memcpy(&p, buf, sizeof p);
    EXPECT_EQ(p.code, 18);
    EXPECT_EQ(info.flags, ipc::MSG_INFO_ADMIN);
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(info.uid, geteuid());
    // The timer goes first, because its pulses travel over the connection detached next.
    ipc::timer_delete(timer);
    ipc::ConnectDetach(self);
}

TEST_F(OwnServer, SignalEventsAndUnknownNotifyTypes) {
    Peer client([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        // Blocked before the message is sent, the signal stays pending until sigwait takes it,
        // however early the server delivers it. Unblocked, its default action would end the
        // client.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        const int coid = ipc::name_open("own", 0);
        if (ipc::MsgSend(coid, "hi", 2, nullptr, 0) != 0) return 1;
        int sig = 0;
        return sigwait(&set, &sig) == 0 && sig == SIGUSR2 ? 0 : 2;
    });
    alignas(8) char buf[64];
    int rcvid = 0;
    ASSERT_TRUE(NextMessage(&rcvid, buf, sizeof buf, nullptr, "the client's message"));
    ipc::MsgReply(rcvid, 0, nullptr, 0);
    ipc::sigevent ev;
    // The client is still alive here, waiting for a signal not yet sent, so the failure comes from
    // the unknown type and not from a missing receiver.
    ev.sigev_notify = 77;
    EXPECT_EQ(ipc::MsgDeliverEvent(rcvid, &ev), -1);
    EXPECT_EQ(errno, EINVAL);
    ipc::SIGEV_SIGNAL_INIT(&ev, SIGUSR2);
    EXPECT_EQ(ipc::MsgDeliverEvent(rcvid, &ev), 0);
    EXPECT_EQ(client.Wait(), 0) << "the client did not get SIGUSR2";
}

TEST_F(OwnServer, TimerPulsesArriveWhileWaiting) {
    const int self = ipc::ConnectAttach(0, 0, attach_->chid, ipc::_NTO_SIDE_CHANNEL, 0);
    ASSERT_NE(self, -1);
    ipc::sigevent ev;
    ipc::SIGEV_PULSE_INIT(&ev, self, -1, 18, 0);
    ipc::timer_t timer;
    ASSERT_EQ(ipc::timer_create(CLOCK_REALTIME, &ev, &timer), 0);
    itimerspec spec{};
    spec.it_value.tv_nsec = 1;
    // The first expiry comes at once and the next ones 20 ms apart, so five take about 80 ms.
    spec.it_interval.tv_nsec = 20 * 1000 * 1000;
    ASSERT_EQ(ipc::timer_settime(timer, 0, &spec, nullptr), 0);
    for (int i = 0; i < 5; ++i) {
        ipc::_pulse p;
        ASSERT_TRUE(NextPulse(&p, "expiry " + std::to_string(i + 1) + " of the timer"));
        EXPECT_EQ(p.code, 18);
    }
    EXPECT_EQ(ipc::timer_delete(timer), 0);
    EXPECT_EQ(ipc::timer_delete(timer), -1);
    EXPECT_EQ(ipc::timer_create(12345, &ev, &timer), -1);
    EXPECT_EQ(errno, EINVAL);
    ipc::ConnectDetach(self);
}

// An empty handler is enough to make a waiting call return with EINTR. Ignoring the signal would
// not interrupt it, and the default action would end the process.
void Nothing(int) {}

TEST_F(OwnServer, ReceiveIsInterruptedBySignalsItUnblocks) {
    struct sigaction sa {};
    sa.sa_handler = Nothing;
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Blocked in the thread, unblocked only while the receive waits.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ipc::SetReceiveSignalMask(&set);
    // Both ids are taken before the thread starts, since inside the lambda they would name the
    // poking thread. WaitAsleep needs the kernel's thread id, pthread_kill the pthread_t.
    const pthread_t me = pthread_self();
    const pid_t receiving = gettid();
    std::thread poke([me, receiving] {
        // This thread sleeps nowhere else on the way to its receive.
        EXPECT_TRUE(WaitAsleep(receiving)) << "the receive did not come to wait";
        pthread_kill(me, SIGUSR1);
    });
    alignas(8) char buf[64];
    errno = 0;
    const int r = Receive(buf, sizeof buf);
    EXPECT_NE(r, kTimedOut) << "timed out waiting for SIGUSR1 to interrupt the receive";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EINTR);
    poke.join();
    ipc::SetReceiveSignalMask(nullptr);
    // Unblocking comes before the default action is restored: a SIGUSR1 still pending then meets
    // the empty handler instead of ending the test process.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    signal(SIGUSR1, SIG_DFL);
}

// A signal does not make MsgSend return in the client. The server gets an unblock pulse instead,
// and the sender stays blocked until the reply, whose status 5 becomes its return value.
TEST_F(OwnServer, AnInterruptedSenderWaitsAndTheServerHearsOfIt) {
    Peer client([] {
        struct sigaction sa {};
        sa.sa_handler = Nothing;  // no SA_RESTART: the wait sees EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        const int coid = ipc::name_open("own", 0);
        return ipc::MsgSend(coid, "slow", 4, nullptr, 0) == 5 ? 0 : 1;
    });
    alignas(8) char buf[64];
    int held = 0;  // not answered until the unblock pulse comes
    ASSERT_TRUE(NextMessage(&held, buf, sizeof buf, nullptr, "the client's message"));
    ASSERT_EQ(memcmp(buf, "slow", 4), 0);
    // Its message taken, the client waits for the reply: interrupted there.
    ASSERT_TRUE(WaitAsleep(client.pid())) << "the client did not come to wait for its reply";
    // The process id given as thread id picks the client's main thread, the one blocked in
    // MsgSend.
    ASSERT_EQ(syscall(SYS_tgkill, client.pid(), client.pid(), SIGUSR1), 0) << strerror(errno);
    ipc::_pulse p;
    ASSERT_TRUE(NextPulse(&p, "the unblock pulse of the interrupted sender"));
    EXPECT_EQ(p.code, ipc::_PULSE_CODE_UNBLOCK);
    // The pulse's value is the rcvid of the held message, which tells a server with several held
    // senders which one was interrupted.
    EXPECT_EQ(p.value.sival_int, held);
    EXPECT_EQ(ipc::MsgReply(held, 5, nullptr, 0), 0);
    EXPECT_EQ(client.Wait(), 0) << "the client did not get the reply after its interruption";
}

class Senders : public ProcessTest {};

// The server child answers opens and holds other messages. Once it reports holding one, the killer
// thread ends it while this thread is blocked in MsgSend, which must then fail with ESRCH rather
// than wait on.
TEST_F(Senders, LearnAtOnceThatTheirServerDied) {
    Handshake holding;
    Peer server([&]() -> int {
        ipc::name_attach_t* a = ipc::name_attach(nullptr, "dying", 0);
        char buf[64];
        for (;;) {
            const int rcvid = ipc::MsgReceive(a->chid, buf, sizeof buf, nullptr);
            uint16_t type;
            memcpy(&type, buf, 2);
            if (rcvid > 0 && type == ipc::_IO_CONNECT)
                ipc::MsgReply(rcvid, 0, nullptr, 0);
            else if (rcvid > 0)
                holding.Tell();  // other messages are never answered
        }
    });
    holding.Hangup();
    const int coid = OpenName("dying");
    ASSERT_NE(coid, -1);
    // The kill needs a thread of its own because this one is blocked in the send until the server
    // dies.
    std::thread killer([&] {
        // Killed with the send in it: its sender waits for the reply.
        EXPECT_TRUE(holding.Heard()) << "the server did not get the message";
        kill(server.pid(), SIGKILL);
    });
    {
        const SendBound bound(coid, "the send to fail once its server was killed");
        errno = 0;
        EXPECT_EQ(ipc::MsgSend(coid, "wait", 4, nullptr, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
    killer.join();
    EXPECT_EQ(ipc::MsgSend(coid, "again", 5, nullptr, 0), -1);  // and no SIGPIPE
    EXPECT_EQ(ipc::MsgSendPulse(coid, -1, 1, 1), -1);
    ipc::name_close(coid);
}

TEST_F(OwnServer, ASendGivesUpAfterItsTimeout) {
    Peer client([] {
        const int coid = ipc::name_open("own", 0);
        ipc::SetSendTimeout(100);
        const int r = ipc::MsgSend(coid, "never", 5, nullptr, 0);
        // errno is saved at once, as the call that resets the timeout might change it.
        const int e = errno;
        ipc::SetSendTimeout(0);
        if (r != -1 || e != ETIMEDOUT) return 1;
        // The timeout is off again, so this failure is not a second expiry: a send that timed out
        // leaves its coid unusable, and EBADF says so.
        return ipc::MsgSend(coid, "again", 5, nullptr, 0) == -1 && errno == EBADF ? 0 : 2;
    });
    alignas(8) char buf[64];
    int held = 0;
    ASSERT_TRUE(NextMessage(&held, buf, sizeof buf, nullptr, "the client's message"));
    ASSERT_EQ(memcmp(buf, "never", 5), 0);
    // Waiting for the client's exit first makes the reply below certain to come too late.
    EXPECT_EQ(client.Wait(), 0) << "the client's send did not give up as it should";
    EXPECT_EQ(ipc::MsgReply(held, 0, nullptr, 0), -1);  // its sender gave up
}

// Frames that break the protocol: each drops only its sender.
class BadPeers : public ProcessTest {};

// The count includes the entries "." and "..", so a process with 3 descriptors gives 5. Compare
// two results rather than reading one as an exact number; -1 means the directory could not be
// opened.
int OpenDescriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Each case opens a raw connection, sends its frames and expects to be dropped, then an echo on
// the well-behaved connection proves the server still runs. The second half checks descriptor use
// and an oversized claim, and ends with a clean quit.
TEST_F(BadPeers, AreDroppedAndCostNothing) {
    Peer server([] { return RunTestServer("svc"); });
    const int good = OpenName("svc");
    ASSERT_NE(good, -1) << strerror(errno);
    using ipc::wire::Header;
    struct Case {
        const char* what;
        std::vector<Header> frames;
        // Count of zero bytes sent behind each header of the case. In "short head" the message
        // promises 100 bytes and 10 follow; in "head longer than promised" it promises 4 and 8
        // follow.
        size_t payload;
    };
    const Header hello{ipc::wire::kHello, 0, 0, 0};
    const Case cases[] = {
        {"no hello", {{ipc::wire::kMsg, 2, 0, 0}}, 2},
        {"unknown kind", {hello, {0xdeadbeef, 1, 2, 3}}, 0},
        {"short head", {hello, {ipc::wire::kMsg, 100, 0, 0}}, 10},
        {"data nobody asked for", {hello, {ipc::wire::kData, 0, 0, 0}}, 8},
        {"pulse with a body", {hello, {ipc::wire::kPulse, 1, 0, 0}}, 4},
        {"pulse code out of range", {hello, {ipc::wire::kPulse, 1000, 0, 0}}, 0},
        {"head longer than promised", {hello, {ipc::wire::kMsg, 4, 0, 0}}, 8},
    };
    const std::string path = name_dir() + "/svc";
    std::vector<char> body(64, 0);
    for (const auto& c : cases) {
        const int fd = RawConnect(path);
        ASSERT_NE(fd, -1) << c.what;
        for (const auto& h : c.frames) {
            // sendmsg only reads the header; the cast is there because iov_base is not const.
            iovec iov[2] = {{const_cast<Header*>(&h), sizeof h}, {body.data(), c.payload}};
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = 2;
            // The result is ignored because the server may already have dropped the peer after an
            // earlier frame. MSG_NOSIGNAL makes that an error instead of a fatal SIGPIPE.
            sendmsg(fd, &m, MSG_NOSIGNAL);
        }
        char ch;
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << c.what << ": never dropped";
        // 0 is an orderly close and -1 a reset, and both count as dropped. A byte received would
        // mean the server had answered.
        EXPECT_LE(recv(fd, &ch, 1, MSG_DONTWAIT), 0) << c.what;
        close(fd);
        const Request rq{kEcho, 1};
        const SendBound bound(good, std::string("the echo after ") + c.what);
        EXPECT_EQ(ipc::MsgSend(good, &rq, sizeof rq, nullptr, 0), 1)
            << "server lost after " << c.what;
    }

    // A sender that claims a huge message and passes descriptors costs the
    // server nothing it did not choose to read.  (Counted from what the
    // server holds now: it inherited the test process's descriptors.)
    const int server_fds = OpenDescriptors(server.pid());
    ASSERT_GT(server_fds, 0);
    const int fd = RawConnect(path);
    ASSERT_NE(fd, -1);
    const int devnull = open("/dev/null", O_RDONLY);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    for (int i = 0; i < 50; ++i) {
        // The hello comes first, then 49 pulses with values 1 to 49. With three descriptors on
        // each, 147 are passed in all.
        const Header h = i == 0 ? hello : Header{ipc::wire::kPulse, 3, static_cast<uint32_t>(i), 0};
        iovec iov{const_cast<Header*>(&h), sizeof h};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        // Descriptors ride on the pulses: a hello may pass only the
        // client's own event socket.
        if (i == 0) {
            ASSERT_GT(sendmsg(fd, &m, MSG_NOSIGNAL), 0);
            continue;
        }
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        // cmsg_len leaves out the trailing padding, while msg_controllen above covers the whole
        // buffer sized with CMSG_SPACE.
        cm->cmsg_len = CMSG_LEN(sizeof(int) * 3);
        // One open file is enough: each descriptor passed would become a separate one in a process
        // that accepts it.
        const int fds[3] = {devnull, devnull, devnull};
        memcpy(CMSG_DATA(cm), fds, sizeof fds);
        ASSERT_GT(sendmsg(fd, &m, MSG_NOSIGNAL), 0);
    }
    Request rq{kEcho, 2};
    std::vector<char> huge_head(ipc::wire::kInlineMax);
    memcpy(huge_head.data(), &rq, sizeof rq);
    // The header claims 1 GiB, but just kInlineMax bytes follow, with the request at their start.
    // The echo needs no more than that, so the reply must come although the rest is never sent.
    const Header claim{ipc::wire::kMsg, 1u << 30, 0, 0};
    iovec iov[2] = {{const_cast<Header*>(&claim), sizeof claim},
                    {huge_head.data(), huge_head.size()}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ASSERT_GT(sendmsg(fd, &m, MSG_NOSIGNAL), 0);
    pollfd ready{fd, POLLIN, 0};
    // The recv below has no time limit of its own, so poll bounds the wait.
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(kTimeout.count())), 1)
        << "timed out waiting for the reply to the huge claim";
    Header reply{};
    ASSERT_EQ(recv(fd, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.kind, ipc::wire::kReply);
    // The field is unsigned on the wire and holds the signed reply status; 2 is the value put into
    // the echo request.
    EXPECT_EQ(static_cast<int32_t>(reply.a), 2);
    // The server holds one descriptor for this peer, not 150.
    EXPECT_LE(OpenDescriptors(server.pid()), server_fds + 2);
    close(fd);
    close(devnull);
    rq = {kQuit, 0};
    {
        const SendBound bound(good, "the server's answer to quit");
        // The result is not looked at; the exit status checked below shows whether the server quit
        // properly.
        ipc::MsgSend(good, &rq, sizeof rq, nullptr, 0);
    }
    EXPECT_EQ(server.Wait(), 0) << "the server did not quit";
}

}  // namespace
}  // namespace msgkit::test
