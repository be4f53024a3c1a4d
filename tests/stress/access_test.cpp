// Access: a process of another user cannot connect to, list, attach or
// replace the names of this user's directory, even when the directory and
// the socket are opened up for it; and a name never resolves outside the
// directory, not even to a live server's socket.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include <msgkit/ipc.h>

#include <msgkit/sample/sample_protocol.h>

#include "stress.h"

namespace stress {
namespace {

ino_t Inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "what result errno" lines of stress-peer nobody.
std::map<std::string, std::pair<long, int>> Tries(const std::string& out) {
    std::map<std::string, std::pair<long, int>> tries;
    std::istringstream lines(out);
    std::string what;
    long result;
    int err;
    while (lines >> what >> result >> err) tries[what] = {result, err};
    return tries;
}

struct Opening {
    const char* what;
    bool opened;  // directory searchable and socket writable for others
};

class OtherUser : public StressTest, public ::testing::WithParamInterface<Opening> {};

TEST_P(OtherUser, CannotConnectListAttachOrReplace) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the test runs a child as uid 65534 to play another user";
    const Opening& opening = GetParam();
    Child server;
    ASSERT_TRUE(Start("sample", "sample", &server));
    const std::string socket = name_dir() + "/sample";
    const ino_t inode = Inode(socket);
    const std::string parent = name_dir().substr(0, name_dir().rfind('/'));
    if (opening.opened) {
        ASSERT_EQ(chmod(parent.c_str(), 0711), 0);
        ASSERT_EQ(chmod(name_dir().c_str(), 0711), 0);  // private enough for the platform
        ASSERT_EQ(chmod(socket.c_str(), 0777), 0);
    }

    const Outcome end = Run("stress-peer", {"nobody", name_dir(), "sample"});
    ASSERT_TRUE(end.Exited(0)) << end;
    auto tries = Tries(end.out);
    // What the other user may get at best: a socket that refuses it.
    const std::pair<long, int> refused{-1, EACCES};
    const std::map<std::string, std::pair<long, int>> expected = {
        {"name_open", refused},
        {"name_list", refused},
        {"name_attach_same", refused},
        {"name_attach_new", refused},
        {"raw_connect", opening.opened ? std::pair<long, int>{2, 0} : refused},
        {"unlink", refused},
        {"rename", refused},
        {"create", refused},
        {"lock", refused},
    };
    for (const auto& [what, result] : expected) {
        EXPECT_EQ(tries[what], result) << what << " as uid 65534 gave " << tries[what].first
                                       << " (" << strerror(tries[what].second) << ")";
    }

    ASSERT_EQ(chmod(name_dir().c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), 0700), 0);
    EXPECT_EQ(Inode(socket), inode) << "the name was replaced";
    for (const char* planted : {"intruder", "moved", "planted"})
        EXPECT_EQ(Inode(name_dir() + "/" + planted), 0u) << planted;
    const int coid = OpenName("sample");
    EXPECT_EQ(SendType(coid, MSG_IN_OUT, 8), 0) << "the server no longer serves its own user";
    EXPECT_TRUE(server.Running()) << server.Wait();
    ipc::name_close(coid);
}

INSTANTIATE_TEST_SUITE_P(Directories, OtherUser,
                         ::testing::Values(Opening{"private", false}, Opening{"opened_up", true}),
                         [](const ::testing::TestParamInfo<Opening>& info) {
                             return std::string(info.param.what);
                         });

class Names : public StressTest {};

// Each of these would lead to the live server's socket if it were taken as
// a path; none is taken.
TEST_F(Names, NeverResolveOutsideTheDirectory) {
    Child server;
    ASSERT_TRUE(Start("sample", "sample", &server));
    const std::string dir = name_dir().substr(name_dir().rfind('/') + 1);
    const std::string paths[] = {"../" + dir + "/sample", "./sample", "sample/", "/sample",
                                 name_dir() + "/sample", "x/../sample", "..", ".sample"};
    for (const std::string& name : paths) {
        errno = 0;
        EXPECT_EQ(ipc::name_open(name.c_str(), 0), -1) << name;
        EXPECT_TRUE(errno == EINVAL || errno == ENAMETOOLONG) << name << ": " << strerror(errno);
        errno = 0;
        EXPECT_EQ(ipc::name_attach(nullptr, name.c_str(), 0), nullptr) << name;
        EXPECT_TRUE(errno == EINVAL || errno == ENAMETOOLONG) << name << ": " << strerror(errno);
    }
    // Nothing was attached or created anywhere on the way.
    EXPECT_EQ(Inode(name_dir() + "/x"), 0u);
    EXPECT_EQ(Inode(name_dir() + "/.sample"), 0u);
    const int coid = OpenName("sample");
    EXPECT_EQ(SendType(coid, MSG_IN_OUT, 8), 0);
    EXPECT_TRUE(server.Running()) << server.Wait();
    ipc::name_close(coid);
}

}  // namespace
}  // namespace stress
