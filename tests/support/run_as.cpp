// run-as UID GIDS NAME_DIR EXE [ARGS...]: runs EXE as user UID, with the
// first of the comma-separated GIDS as its group and the rest as its
// supplementary groups, and NAME_DIR as its name directory.  Exit status
// 127 when it cannot.
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: run-as UID GIDS NAME_DIR EXE [ARGS...]\n");
        return 127;
    }
    std::vector<gid_t> groups;
    std::istringstream list(argv[2]);
    for (std::string g; std::getline(list, g, ',');)
        groups.push_back(static_cast<gid_t>(std::stoul(g)));
    const auto uid = static_cast<uid_t>(std::stoul(argv[1]));
    const gid_t primary = groups.empty() ? static_cast<gid_t>(uid) : groups[0];
    const size_t extra = groups.size() > 1 ? groups.size() - 1 : 0;
    if (setgroups(extra, extra ? groups.data() + 1 : nullptr) == -1 || setgid(primary) == -1 ||
        setuid(uid) == -1) {
        perror("run-as");
        return 127;
    }
    setenv("MSGKIT_NAME_DIR", argv[3], 1);
    execv(argv[4], argv + 4);
    perror("run-as");
    return 127;
}
