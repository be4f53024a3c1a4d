/*
 * Puts a deadline on the blocking waits of messaging tests and supplies scripted peers for them to
 * talk to. A Watchdog thread ends an overdue receive by sending a pulse to the receiver's own
 * channel, and an overdue send by detaching its connection. OwnServer builds its filtered waits on
 * that receive, while RunTestServer is a loop whose reply is chosen by the op in each request. The
 * raw helpers work below the messaging calls: they write socket frames and the shared region by
 * hand, filling the region first, then publishing a sequence number, then ringing. Handshake and
 * WaitAsleep let a test order its steps against another thread or process.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <algorithm>
#include <fstream>

namespace msgkit::test {
namespace {

// The pulse a Receiver sends itself; no test sends this code and value.
constexpr int kAlarmCode = 99;
constexpr int kAlarmValue = 0x7157a11;

// Copies a whole pulse out of the raw buffer whatever arrived, so msg must have room for at least
// one.
bool IsAlarm(const void* msg) {
    ipc::_pulse p;
    memcpy(&p, msg, sizeof p);
    return p.code == kAlarmCode && p.value.sival_int == kAlarmValue;
}

// A thread of the harness: signals stay with the test's own threads.
template <class F>
std::thread QuietThread(F body) {
    // A new thread inherits its creator's signal mask, so everything is blocked before the start
    // and restored after it. Blocking inside the body would leave a moment in which a signal could
    // land there.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

}  // namespace

// The thread starts inside the initializer list and uses the mutex, the condition variable and
// both flags at once, so the class must declare those ahead of thread_.
Watchdog::Watchdog(Clock::time_point deadline, std::function<void()> expire)
    : thread_(QuietThread([this, deadline, expire = std::move(expire)] {
          std::unique_lock<std::mutex> lock(mu_);
          // The predicate is tested before sleeping, so a Stop that comes before the thread gets
          // here is not lost. A false result means the deadline passed with no Stop.
          if (stopped_cv_.wait_until(lock, deadline, [this] { return stopped_; })) return;
          expired_ = true;
          // Runs with mu_ held, so a Stop at this moment waits until expire has returned. For the
          // same reason expire must not call Stop on its own watchdog.
          expire();
      })) {}

// Tells whether expire ran. Once the join is done expire cannot be running or start later, so what
// it captured may be destroyed. A second call skips the join and gives the same answer.
bool Watchdog::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopped_ = true;
        }
        stopped_cv_.notify_one();
        thread_.join();
    }
    return expired_;
}

Receiver::Receiver(int chid) : chid_(chid) {
    coid_ = ipc::ConnectAttach(0, 0, chid, ipc::_NTO_SIDE_CHANNEL, 0);
}

Receiver::~Receiver() {
    if (coid_ != -1) ipc::ConnectDetach(coid_);
}

// Gives back the result of MsgReceive, or kTimedOut. Each pass arms a new Watchdog for the same
// deadline, so discarded alarms do not lengthen the wait.
int Receiver::Receive(void* msg, size_t bytes, ipc::_msg_info* info, Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline) return kTimedOut;
        Watchdog watchdog(deadline,
                          [this] { ipc::MsgSendPulse(coid_, -1, kAlarmCode, kAlarmValue); });
        const int r = ipc::MsgReceive(chid_, msg, bytes, info);
        // Stop locks, notifies and joins, which may change errno, so the receive's own value is
        // kept across it.
        const int e = errno;
        watchdog.Stop();
        errno = e;
        // An alarm of an earlier wait may come late; the loop sees whether
        // this one's deadline has passed.
        if (r != 0 || !IsAlarm(msg)) return r;
    }
}

void OwnServer::SetUp() {
    ProcessTest::SetUp();
    attach_ = ipc::name_attach(nullptr, "own", 0);
    ASSERT_NE(attach_, nullptr) << strerror(errno);
    receiver_ = std::make_unique<Receiver>(attach_->chid);
    // Without this connection the alarm pulse has no way in and a receive could block forever, so
    // the test ends here.
    ASSERT_TRUE(receiver_->ok()) << "no connection to bound the waits with: " << strerror(errno);
}

void OwnServer::TearDown() {
    // The receiver's connection leads to the channel of attach_, so it goes first. TearDown also
    // runs after a failed SetUp, when either pointer may still be null.
    receiver_.reset();
    if (attach_) ipc::name_detach(attach_, 0);
    ProcessTest::TearDown();
}

int OwnServer::Receive(void* msg, size_t bytes, ipc::_msg_info* info, Clock::time_point deadline) {
    return receiver_->Receive(msg, bytes, info, deadline);
}

::testing::AssertionResult OwnServer::NextPulse(ipc::_pulse* out, const std::string& what,
                                                int* messages, Clock::time_point deadline) {
    alignas(8) char buf[64];
    for (;;) {
        // A result of -1 matches none of the branches below, so the loop tries again until the
        // deadline.
        const int rcvid = Receive(buf, sizeof buf, nullptr, deadline);
        if (rcvid == kTimedOut)
            return ::testing::AssertionFailure() << "timed out waiting for " << what;
        if (rcvid > 0) {
            // Messages met on the way get an empty success reply, so their senders do not stay
            // blocked while the test looks for a pulse.
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            if (messages) ++*messages;
        } else if (rcvid == 0) {
            memcpy(out, buf, sizeof *out);
            return ::testing::AssertionSuccess();
        }
    }
}

::testing::AssertionResult OwnServer::NextMessage(int* rcvid, void* msg, size_t bytes,
                                                  ipc::_msg_info* info, const std::string& what,
                                                  Clock::time_point deadline) {
    for (;;) {
        const int r = Receive(msg, bytes, info, deadline);
        if (r == kTimedOut)
            return ::testing::AssertionFailure() << "timed out waiting for " << what;
        // Pulses and failed receives are both dropped here; only a message with a rcvid goes on.
        // The caller then owes the reply to the one handed out.
        if (r <= 0) continue;
        uint16_t type = 0;
        memcpy(&type, msg, bytes < sizeof type ? bytes : sizeof type);
        if (type == ipc::_IO_CONNECT) {
            ipc::MsgReply(r, 0, nullptr, 0);
            continue;
        }
        *rcvid = r;
        return ::testing::AssertionSuccess();
    }
}

// On expiry coid is detached, so after a reported timeout the caller must not use that connection
// again.
SendBound::SendBound(int coid, std::string what, Millis timeout)
    : what_(std::move(what)),
      timeout_(timeout),
      watchdog_(Deadline(timeout), [coid] { ipc::ConnectDetach(coid); }) {}

SendBound::~SendBound() {
    if (watchdog_.Stop())
        ADD_FAILURE() << "no reply within " << timeout_.count() << " ms: waiting for " << what_;
}

int RawConnect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with a sun_path of 108 bytes the longest accepted path has
    // 107.
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

bool HungUp(int fd, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            // What arrives is thrown away. On a SOCK_SEQPACKET socket the rest of a longer frame
            // is dropped with it, so a small buffer drains any frame.
            char buf[256];
            if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 && errno != EAGAIN) return true;
        }
    }
    return false;
}

// Frames of other kinds are consumed and lost while looking, so waiting for a later frame first
// discards the earlier ones. The end of the stream gives false without using up the timeout.
bool FrameCame(int fd, uint32_t kind, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char buf[sizeof(ipc::wire::Header) + ipc::wire::kInlineMax];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) return false;
        ipc::wire::Header h{};
        if (n >= static_cast<ssize_t>(sizeof h)) {
            memcpy(&h, buf, sizeof h);
            if (h.kind == kind) return true;
        }
    }
    return false;
}

bool SendFrame(int fd, const ipc::wire::Header& h, const void* payload, size_t len, int pass,
               int pass2) {
    iovec iov[2] = {{const_cast<ipc::wire::Header*>(&h), sizeof h},
                    {const_cast<void*>(payload), len}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = len > 0 ? 2 : 1;
    const int fds[2] = {pass, pass2};
    // The first -1 ends the list: (5, -1) sends one descriptor, (5, 6) sends two, and (-1, 6)
    // sends none.
    const size_t count = pass == -1 ? 0 : pass2 == -1 ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    if (count > 0) {
        m.msg_control = control;
        // The total length includes tail padding while cmsg_len does not. On 64-bit Linux one
        // descriptor gives 24 here and 20 there; two give 24 for both.
        m.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would kill
    // the test.
    return sendmsg(fd, &m, MSG_NOSIGNAL) >= 0;
}

RawRegionClient::~RawRegionClient() {
    if (fd_ != -1) close(fd_);
    if (events_ != -1) close(events_);
    if (region_ != nullptr) ipc::region::Unmap(region_);
}

bool RawRegionClient::Hello(int region_fd) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == -1) return false;
    events_ = pair[1];
    const bool sent = SendFrame(fd_, ipc::wire::Header{ipc::wire::kHello, 1, 0, 0}, nullptr, 0,
                                pair[0], region_fd);
    // The frame in flight holds its own reference to this end. A copy left open here would keep
    // events_ from seeing the hangup when the receiver closes its end.
    close(pair[0]);
    return sent;
}

bool RawRegionClient::HelloWithRegion() {
    const int memfd = ipc::region::Create(&region_);
    if (memfd == -1) return false;
    const bool sent = Hello(memfd);
    // The mapping in region_ outlives the descriptor, and the sent frame carries its own
    // reference.
    close(memfd);
    return sent;
}

bool RawRegionClient::Ring() {
    return SendFrame(fd_, ipc::wire::Header{ipc::wire::kRing, 0, 0, 0});
}

bool RawRegionClient::Post(uint32_t seq, const void* data, uint32_t len, uint32_t cap,
                           uint32_t pulses, uint32_t priority) {
    // The copy is capped at the slot, but the head below carries len as given, so a test can
    // announce more bytes than the slot holds.
    memcpy(region_->request, data, std::min<size_t>(len, sizeof region_->request));
    region_->req = ipc::region::RequestHead{seq, len, cap, pulses, priority};
    region_->client.sleeping.store(ipc::region::kAsleep);
    // Published last: a server that loads the new seq also sees the request, its head and the
    // sleeping mark stored before it.
    region_->client.req_seq.store(seq);
    return Ring();
}

bool RawRegionClient::PostUnlessWatched(uint32_t seq, const void* data, uint32_t len,
                                        uint32_t cap) {
    memcpy(region_->request, data, std::min<size_t>(len, sizeof region_->request));
    region_->req = ipc::region::RequestHead{seq, len, cap, 0};
    region_->client.sleeping.store(ipc::region::kAsleep);
    region_->client.req_seq.store(seq);
    // Post, then look: pairs with the server's unwatch-then-look.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Without the fence this relaxed load could be taken ahead of the req_seq store. The client
    // might then see a watching server that is about to stop and has not seen the request, and
    // nobody would ring.
    return region_->server.watching.load(std::memory_order_relaxed) != 0 || Ring();
}

bool RawRegionClient::Answered(uint32_t seq, int* status) const {
    if (region_->server.rep_seq.load() != seq) return false;
    *status = region_->rep.value;
    return true;
}

bool RawRegionClient::WaitAnswer(uint32_t seq, ipc::region::ReplyHead* head, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The sequence number alone decides; a ring only wakes the loop for another look. It is
        // checked before the deadline, so an answer already there is found even with a zero
        // timeout.
        if (region_->server.rep_seq.load() == seq) {
            memcpy(head, &region_->rep, sizeof *head);
            return true;
        }
        if (Clock::now() >= deadline) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        ipc::wire::Header h{};
        const ssize_t n = recv(fd_, &h, sizeof h, MSG_DONTWAIT);
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) continue;
        // A hangup, a short frame or any kind but a ring ends the wait as a failure.
        if (n < static_cast<ssize_t>(sizeof h) || h.kind != ipc::wire::kRing) return false;
    }
}

int NextRequest(int chid, char* buf, size_t size, ipc::_msg_info* info, Request* rq) {
    for (;;) {
        const int rcvid = ipc::MsgReceive(chid, buf, size, info);
        if (rcvid == 0) {
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            if (p.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(p.scoid);
            continue;
        }
        if (rcvid < 0) continue;
        uint16_t type;
        memcpy(&type, buf, sizeof type);
        if (type == ipc::_IO_CONNECT || type == ipc::_IO_CLOSE) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            continue;
        }
        *rq = Request{};
        // The request is zeroed first and the copy stops at msglen, so a short message leaves
        // zeros in the remaining fields, not bytes of an earlier message.
        memcpy(rq, buf, std::min(sizeof *rq, static_cast<size_t>(info->msglen)));
        return rcvid;
    }
}

void Quit(Peer& server, int coid) {
    const Request quit{kQuit, 0};
    EXPECT_EQ(ipc::MsgSend(coid, &quit, sizeof quit, nullptr, 0), 0)
        << "the server did not take its quit";
    EXPECT_EQ(server.Wait(), 0);
}

// Returns 10 if the name cannot be attached and 0 after kQuit. No deadline bounds its receive.
int RunTestServer(const char* name, std::function<void(const ipc::_pulse&)> on_pulse) {
    ipc::name_attach_t* attach = ipc::name_attach(nullptr, name, 0);
    if (attach == nullptr) return 10;
    alignas(8) char buf[256];
    ipc::_msg_info info;
    ipc::sigevent kept{};
    int kept_rcvid = 0;
    int held = 0;  // a message answered later
    for (;;) {
        const int rcvid = ipc::MsgReceive(attach->chid, buf, sizeof buf, &info);
        if (rcvid == -1) continue;
        if (rcvid == 0) {
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            if (on_pulse) on_pulse(p);
            if (p.code == ipc::_PULSE_CODE_DISCONNECT) ipc::ConnectDetach(p.scoid);
            continue;
        }
        uint16_t type;
        memcpy(&type, buf, sizeof type);
        if (type == ipc::_IO_CONNECT || type == ipc::_IO_CLOSE) {
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            continue;
        }
        Request rq{};
        memcpy(&rq, buf,
               info.msglen < static_cast<int>(sizeof rq) ? static_cast<size_t>(info.msglen)
                                                         : sizeof rq);
        if (rq.op == kHolding) {  // asks, and releases nothing
            ipc::MsgReply(rcvid, held != 0 ? 1 : 0, nullptr, 0);
            continue;
        }
        // Any other request first releases the held sender with status 1, so at most one is held.
        // If A sends kNoReply, a kHolding from B gets 1 and leaves A blocked; an kEcho from B then
        // lets A go before B is answered.
        if (held != 0) {
            ipc::MsgReply(held, 1, nullptr, 0);
            held = 0;
        }
        switch (rq.op) {
        case kEcho:
            ipc::MsgReply(rcvid, rq.value, buf + sizeof rq,
                          info.msglen > static_cast<int>(sizeof rq)
                              ? static_cast<size_t>(info.msglen) - sizeof rq
                              : 0);
            break;
        case kReplyBytes: {
            std::vector<unsigned char> out(static_cast<size_t>(rq.value));
            // The pattern repeats every 256 bytes, so the last byte of a 300-byte reply is 299 -
            // 256 = 43.
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
            ipc::MsgReply(rcvid, 0, out.data(), out.size());
            break;
        }
        case kReadAll: {
            std::vector<unsigned char> piece(64 * 1024);
            uint64_t sum = 0;
            size_t offset = 0;
            for (;;) {
                // Reading starts at offset 0, so the sum includes the bytes of the Request itself.
                // With full reads, 150000 bytes come as 65536, 65536 and 18928.
                const ssize_t n = ipc::MsgRead(rcvid, piece.data(), piece.size(), offset);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) sum += piece[static_cast<size_t>(i)];
                offset += static_cast<size_t>(n);
            }
            const int status = offset == static_cast<size_t>(info.srcmsglen) ? 0 : -2;
            ipc::MsgReply(rcvid, status, &sum, sizeof sum);
            break;
        }
        case kReadWhole: {
            std::vector<unsigned char> whole(static_cast<size_t>(info.srcmsglen));
            const ssize_t n = ipc::MsgRead(rcvid, whole.data(), whole.size(), 0);
            uint64_t sum = 0;
            for (unsigned char c : whole) sum += c;
            ipc::MsgReply(rcvid, n == info.srcmsglen ? 0 : -2, &sum, sizeof sum);
            break;
        }
        case kReadAt: {
            // Zeroed so that a read near the end of the message leaves zeros after the bytes it
            // got; the count goes back as the status.
            char out[8] = {};
            const ssize_t n = ipc::MsgRead(rcvid, out, sizeof out, static_cast<size_t>(rq.value));
            ipc::MsgReply(rcvid, static_cast<int>(n), out, sizeof out);
            break;
        }
        case kWriteThenReply:
            ipc::MsgWrite(rcvid, "WXYZ", 4, static_cast<size_t>(rq.value));
            // The reply data lands at the start of the sender's buffer, over what MsgWrite put
            // there. A value of 2 leaves "abWXYZ", a value of 0 leaves "abYZ".
            ipc::MsgReply(rcvid, 0, "ab", 2);
            break;
        case kError: ipc::MsgError(rcvid, rq.value); break;
        case kInfo: ipc::MsgReply(rcvid, 0, &info, sizeof info); break;
        case kRegister:
            memcpy(&kept, buf + sizeof rq, sizeof kept);
            // Delivery goes to the client that registered, whoever sends kDeliver later, so its
            // rcvid is kept beyond the reply.
            kept_rcvid = rcvid;
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            break;
        case kDeliver: {
            kept.sigev_value.sival_int = rq.value;
            const int r = ipc::MsgDeliverEvent(kept_rcvid, &kept);
            const int result[2] = {r, r == -1 ? errno : 0};
            ipc::MsgReply(rcvid, 0, result, sizeof result);
            break;
        }
        case kNoReply: held = rcvid; break;
        case kQuit:
            ipc::MsgReply(rcvid, 0, nullptr, 0);
            ipc::name_detach(attach, 0);
            return 0;
        // An unknown op fails the send instead of leaving its sender blocked.
        default: ipc::MsgError(rcvid, ENOSYS);
        }
    }
}

Handshake::Handshake() {
    if (pipe2(fds_, O_CLOEXEC) != 0)
        ADD_FAILURE() << "no pipe for a handshake: " << strerror(errno);
}

Handshake::~Handshake() {
    for (int fd : fds_)
        if (fd != -1) close(fd);
}

void Handshake::Tell() { (void)!write(fds_[1], "x", 1); }

void Handshake::Hangup() {
    // Once all copies of the write end are closed, Heard reads end of file and returns false
    // without waiting for its deadline.
    if (fds_[1] != -1) close(fds_[1]);
    fds_[1] = -1;
}

bool Handshake::Heard(Clock::time_point deadline) {
    for (;;) {
        // Worked out anew after an interrupted poll, so signals do not extend the wait. Less than
        // a millisecond left rounds down to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fds_[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r == -1 && errno == EINTR) continue;
        if (r != 1) return false;
        char c;
        // Takes a single byte, so each Tell satisfies one Heard.
        return read(fds_[0], &c, 1) == 1;
    }
}

bool WaitAsleep(pid_t tid, Clock::time_point deadline) {
    const std::string path = "/proc/" + std::to_string(tid) + "/stat";
    bool gone = false;
    const bool asleep = WaitUntil(
        [&] {
            std::ifstream stat(path);
            std::string text((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
            // The state follows the command name, which may hold spaces.
            const size_t close = text.rfind(')');
            // The state is two places after the last parenthesis: in "42 (my (x) app) S 1" that is
            // the S. Empty text means the thread has gone, which ends the wait early but still
            // makes the result false.
            gone = close == std::string::npos || close + 2 >= text.size();
            return gone || text[close + 2] == 'S';
        },
        std::chrono::duration_cast<Millis>(deadline - Clock::now()), Millis(1));
    return asleep && !gone;
}

}  // namespace msgkit::test
