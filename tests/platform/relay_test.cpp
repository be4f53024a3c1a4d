// What the layer does for a node's gateway: opens of names elsewhere go to
// its channel with the name they asked for, and its own connections to
// local servers come as clients of their own from another node, whose
// events are handed to it as they are.
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <set>

#include <msgkit/relay.h>

#include "harness.h"

namespace msgkit::test {
namespace {

// The test process holds the gateway entry of its name directory.
class Gateway : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        gateway_ = ipc::relay_attach(0);
        ASSERT_NE(gateway_, nullptr) << strerror(errno);
        receiver_ = std::make_unique<Receiver>(gateway_->chid);
        ASSERT_TRUE(receiver_->ok());
    }
    void TearDown() override {
        receiver_.reset();
        if (gateway_) ipc::name_detach(gateway_, 0);
        ProcessTest::TearDown();
    }
    int Receive(void* msg, size_t bytes, ipc::_msg_info* info) {
        return receiver_->Receive(msg, bytes, info, Deadline());
    }

    ipc::name_attach_t* gateway_ = nullptr;
    std::unique_ptr<Receiver> receiver_;
};

TEST_F(Gateway, OpensOfNamesNotServedHereComeWithTheNameAsked) {
    ipc::name_attach_t* local = ipc::name_attach(nullptr, "local", 0);
    ASSERT_NE(local, nullptr);
    // A second gateway on one directory is refused.
    errno = 0;
    EXPECT_EQ(ipc::relay_attach(0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    Peer client([] {
        const int remote = ipc::name_open("nodeA/svc", 0);
        const int global = ipc::name_open("elsewhere", 0);
        if (remote == -1 || global == -1) return 1;
        if (ipc::MsgSend(remote, "hi", 2, nullptr, 0) != 7) return 2;
        ipc::ConnectDetach(global);  // its disconnect alone
        pause();
        return 0;
    });
    // The locally served name is not the gateway's.
    std::map<std::string, int> scoid_of;
    ipc::_msg_info info;
    alignas(8) char buf[64];
    while (scoid_of.size() < 2) {
        const int rcvid = Receive(buf, sizeof buf, &info);
        ASSERT_NE(rcvid, kTimedOut) << "waiting for both opens";
        ASSERT_GT(rcvid, 0);
        char target[128];
        ASSERT_GT(ipc::relay_target(rcvid, target, sizeof target), 0) << strerror(errno);
        uint16_t type;
        memcpy(&type, buf, sizeof type);
        EXPECT_EQ(type, ipc::_IO_CONNECT);
        scoid_of[target] = info.scoid;
        char tiny[4];
        EXPECT_EQ(ipc::relay_target(rcvid, tiny, sizeof tiny), -1);
        EXPECT_EQ(errno, ERANGE);
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
    ASSERT_EQ(scoid_of.count("nodeA/svc"), 1u);
    ASSERT_EQ(scoid_of.count("elsewhere"), 1u);
    // One client process, two connections: two clients here.
    EXPECT_NE(scoid_of["nodeA/svc"], scoid_of["elsewhere"]);
    bool served = false, gone = false;
    while (!served || !gone) {
        const int rcvid = Receive(buf, sizeof buf, &info);
        ASSERT_NE(rcvid, kTimedOut) << "waiting for the message and the disconnect";
        if (rcvid > 0) {
            EXPECT_EQ(info.scoid, scoid_of["nodeA/svc"]);
            EXPECT_EQ(std::string(buf, 2), "hi");
            ipc::MsgReply(rcvid, 7, nullptr, 0);
            served = true;
        } else {
            ipc::_pulse p;
            memcpy(&p, buf, sizeof p);
            if (p.code != ipc::_PULSE_CODE_DISCONNECT) continue;
            EXPECT_EQ(p.scoid, scoid_of["elsewhere"]);
            ipc::ConnectDetach(p.scoid);
            gone = true;
        }
    }
    client.Kill();
    ipc::name_detach(local, 0);
}

TEST_F(Gateway, ALocallyServedNameNeverGoesToIt) {
    Peer server([] { return RunTestServer("svc"); });
    ASSERT_TRUE(WaitForName("svc"));
    const int coid = ipc::name_open("svc", 0);
    ASSERT_NE(coid, -1);
    ipc::_msg_info info{};
    const Request rq{kInfo, 0};
    EXPECT_EQ(ipc::MsgSend(coid, &rq, sizeof rq, &info, sizeof info), 0);
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(info.nd, 0u);
    Quit(server, coid);
}

TEST_F(Gateway, PublishedNamesOfOtherNodesAreListed) {
    const ipc::relay_name names[] = {
        {"nodeA", "svc", 0},
        {"nodeB", "shared", 1},
        {"bad\nnode", "svc", 0},  // no name could be called so: left out
        {"nodeA", ".hidden", 0},
    };
    ASSERT_EQ(ipc::relay_publish_names(names, 4), 0) << strerror(errno);
    ipc::name_entry entries[8];
    const int n = ipc::name_list(entries, 8);
    std::set<std::string> remote;
    for (int i = 0; i < n && i < 8; ++i)
        if (entries[i].scope == ipc::NAME_SCOPE_REMOTE) {
            EXPECT_EQ(entries[i].live, 1);
            remote.insert(entries[i].name);
        }
    // A global name is listed by its plain name too.
    EXPECT_EQ(remote, (std::set<std::string>{"nodeA/svc", "nodeB/shared", "shared"}));
    ipc::name_entry one;
    ASSERT_EQ(ipc::name_query("nodeB/shared", &one), 0);
    EXPECT_EQ(one.scope, ipc::NAME_SCOPE_REMOTE);
    EXPECT_EQ(one.global, 1);
    ASSERT_EQ(ipc::name_query("shared", &one), 0) << strerror(errno);
    EXPECT_EQ(one.scope, ipc::NAME_SCOPE_REMOTE);
    EXPECT_EQ(one.global, 1);
    ASSERT_EQ(ipc::name_query("nodeA/svc", &one), 0);
    EXPECT_EQ(one.global, 0);
    EXPECT_EQ(ipc::name_query("svc", &one), -1) << "not a global name: no plain entry";
    EXPECT_EQ(ipc::name_query("nodeC/svc", &one), -1);
    EXPECT_EQ(errno, ENOENT);
    // Once the gateway is gone, so are they.
    ipc::name_detach(gateway_, 0);
    gateway_ = nullptr;
    EXPECT_EQ(ipc::name_list(entries, 8), 0);
    EXPECT_EQ(ipc::relay_publish_names(names, 1), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(RelayOpen, NodeNamesAreThisProcesssOwn) {
    char name[64];
    errno = 0;
    EXPECT_EQ(ipc::node_name(77, name, sizeof name), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_GT(ipc::node_name(0, name, sizeof name), 0);  // the host's
}

// What the gateway peer saw of one event, passed to the test on a pipe.
struct Seen {
    int coid;
    ipc::sigevent event;
};

void Report(int coid, const ipc::sigevent* event, void* ctx) {
    const Seen seen{coid, *event};
    (void)!write(*static_cast<int*>(ctx), &seen, sizeof seen);
}

TEST_F(OwnServer, AGatewaysConnectionIsAClientOfItsOwnFromItsNode) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int coids[2];
    ASSERT_EQ(pipe(coids), 0);
    Peer gateway([&] {
        const int chid = ipc::ChannelCreate(0);
        int report = pipefd[1];
        const int a = ipc::relay_open("own", "nodeA", chid, Report, &report);
        const int b = ipc::relay_open("own", "nodeB", chid, Report, &report);
        const int plain = ipc::name_open("own", 0);
        if (a == -1 || b == -1 || plain == -1) return 1;
        // A gateway's connection never goes on to a gateway.
        if (ipc::relay_open("nodeA/own", "nodeA", chid, Report, &report) != -1 || errno != EINVAL)
            return 2;
        const int ids[2] = {a, b};
        (void)!write(coids[1], ids, sizeof ids);
        // The reply's length covers what the server wrote past it.
        const Request write_at{kWriteThenReply, 100};
        char reply[200];
        if (ipc::MsgSend(a, &write_at, sizeof write_at, reply, sizeof reply) != 0 ||
            ipc::relay_reply_length() != 104)
            return 3;
        const Request small{kReplyBytes, 5};
        if (ipc::MsgSend(b, &small, sizeof small, reply, 3) != 5 || ipc::relay_reply_length() != 3)
            return 4;
        for (const int coid : {a, b, plain}) ipc::MsgSend(coid, "x", 1, nullptr, 0);
        // Events come while the gateway receives on its channel.
        for (;;) {
            ipc::_pulse p;
            ipc::MsgReceive(chid, &p, sizeof p, nullptr);
        }
    });
    std::map<uint32_t, int> rcvid_of_nd;
    std::set<int> scoids;
    int plain_rcvid = 0;
    alignas(8) char buf[256];
    ipc::_msg_info info;
    while (rcvid_of_nd.size() < 2 || plain_rcvid == 0) {
        int rcvid;
        ASSERT_TRUE(NextMessage(&rcvid, buf, sizeof buf, &info, "the gateway's messages"));
        Request rq;
        memcpy(&rq, buf, sizeof rq);
        if (info.msglen == sizeof rq && rq.op == kWriteThenReply) {
            ipc::MsgWrite(rcvid, "WXYZ", 4, static_cast<size_t>(rq.value));
            ipc::MsgReply(rcvid, 0, "ab", 2);
            continue;
        }
        if (info.msglen == sizeof rq && rq.op == kReplyBytes) {
            ipc::MsgReply(rcvid, rq.value, "abcde", 5);
            continue;
        }
        scoids.insert(info.scoid);
        EXPECT_EQ(info.pid, gateway.pid());  // the credentials are the gateway's
        if (info.nd == 0) {
            plain_rcvid = rcvid;
        } else {
            char node[64];
            ASSERT_GT(ipc::node_name(info.nd, node, sizeof node), 0);
            rcvid_of_nd[info.nd] = rcvid;
            EXPECT_TRUE(std::string(node) == "nodeA" || std::string(node) == "nodeB") << node;
        }
        ipc::MsgReply(rcvid, 0, nullptr, 0);
    }
    EXPECT_EQ(scoids.size(), 3u) << "each of the gateway's connections is a client of its own";
    int ids[2];
    ASSERT_EQ(read(coids[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    // A pulse and a signal for the client behind the first connection reach
    // the gateway as they were, on that connection.
    const int first = rcvid_of_nd.begin()->second;
    ipc::sigevent pulse, signal;
    ipc::SIGEV_PULSE_INIT(&pulse, 12345, -1, 9, 42);
    ipc::SIGEV_SIGNAL_INIT(&signal, SIGUSR1);  // would kill the gateway, were it sent to it
    ASSERT_EQ(ipc::MsgDeliverEvent(first, &pulse), 0) << strerror(errno);
    ASSERT_EQ(ipc::MsgDeliverEvent(first, &signal), 0) << strerror(errno);
    Seen seen[2];
    for (Seen& s : seen) {
        pollfd p{pipefd[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(kTimeout.count())), 1)
            << "no event reached the gateway";
        ASSERT_EQ(read(pipefd[0], &s, sizeof s), static_cast<ssize_t>(sizeof s));
    }
    EXPECT_EQ(seen[0].event.sigev_notify, ipc::SIGEV_PULSE);
    EXPECT_EQ(seen[0].event.sigev_coid, 12345);
    EXPECT_EQ(seen[0].event.sigev_code, 9);
    EXPECT_EQ(seen[0].event.sigev_value.sival_int, 42);
    EXPECT_EQ(seen[1].event.sigev_notify, ipc::SIGEV_SIGNAL);
    EXPECT_EQ(seen[1].event.sigev_signo, SIGUSR1);
    EXPECT_EQ(seen[0].coid, seen[1].coid);
    EXPECT_TRUE(seen[0].coid == ids[0] || seen[0].coid == ids[1]);
    EXPECT_TRUE(kill(gateway.pid(), 0) == 0);
    gateway.Kill();
    // Each connection leaves on its own.
    std::set<int> left;
    while (left.size() < 3) {
        ipc::_pulse p;
        ASSERT_TRUE(NextPulse(&p, "the gateway's disconnects"));
        if (p.code == ipc::_PULSE_CODE_DISCONNECT) left.insert(p.scoid);
    }
    EXPECT_EQ(left, scoids);
    for (int fd : {pipefd[0], pipefd[1], coids[0], coids[1]}) close(fd);
}

}  // namespace
}  // namespace msgkit::test
