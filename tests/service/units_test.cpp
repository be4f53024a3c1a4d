// The unit files the kit installs for its example servers: systemd takes
// them without a complaint, and each service starts, reports readiness
// and stops with status 0 the way the service manager runs it (its
// ExecStart= with its Environment= and NOTIFY_SOCKET, then its ExecStop=).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using msgkit::test::Child;
using msgkit::test::Outcome;
using msgkit::test::SpawnOptions;

std::vector<std::string> Units() {
    std::vector<std::string> units;
    for (const char* kind : {"system", "user"}) {
        const std::string dir = std::string(MSGKIT_UNIT_DIR) + "/" + kind;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') units.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
    }
    return units;
}

// Values of `key=` lines, in order.
std::vector<std::string> Values(const std::string& unit, const std::string& key) {
    std::ifstream in(unit);
    std::vector<std::string> values;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0) values.push_back(line.substr(key.size() + 1));
    return values;
}

std::vector<std::string> Words(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

class Units : public msgkit::test::ProcessTest {};

TEST_F(Units, EveryUnitPassesSystemdAnalyzeVerify) {
    const std::vector<std::string> units = ::Units();
    ASSERT_GE(units.size(), 4u) << "unit files missing from " << MSGKIT_UNIT_DIR;
    if (!Run("/bin/sh", {"-c", "exec systemd-analyze --version"}).Exited(0))
        GTEST_SKIP() << "systemd-analyze is not installed: the unit files are not verified";
    for (const std::string& unit : units) {
        const Outcome end = Run("/bin/sh", {"-c", "exec systemd-analyze verify \"$0\"", unit});
        EXPECT_TRUE(end.Exited(0)) << unit << ": " << end;
        EXPECT_EQ(end.err, "") << unit << ": a warning";
    }
}

TEST_F(Units, ServicesStartAndStopCleanlyAsTheManagerRunsThem) {
    const std::string notify_path = scratch_dir() + "/notify";
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_path.c_str());
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int services = 0;
    for (const std::string& unit : ::Units()) {
        if (unit.size() < 8 || unit.compare(unit.size() - 8, 8, ".service") != 0) continue;
        ++services;
        EXPECT_EQ(Values(unit, "Type"), std::vector<std::string>{"notify"}) << unit;
        const std::vector<std::string> start = Words(Values(unit, "ExecStart").at(0));
        const std::vector<std::string> stop = Words(Values(unit, "ExecStop").at(0));
        SpawnOptions options;
        options.env = Values(unit, "Environment");
        options.env.push_back("NOTIFY_SOCKET=" + notify_path);
        const bool system_scope = !Values(unit, "RuntimeDirectory").empty();
        if (system_scope && geteuid() != 0) continue;  // the system scope takes root's names only
        Child server = Spawn(start[0], {start.begin() + 1, start.end()}, options);
        pollfd p{notify, POLLIN, 0};
        char buf[64] = {};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(msgkit::test::kTimeout.count())), 1) << unit << ": no READY=1";
        EXPECT_EQ(std::string(buf, recv(notify, buf, sizeof buf, 0)), "READY=1") << unit;
        const Outcome stopped = Run(stop[0], {stop.begin() + 1, stop.end()});
        EXPECT_TRUE(stopped.Exited(0)) << unit << ": " << stopped;
        // As the manager does after the stop command: whatever is left of
        // the service gets SIGTERM.  Nothing is left by then.
        kill(server.pid(), SIGTERM);
        const Outcome end = server.Wait();
        EXPECT_TRUE(end.Exited(0)) << unit << ": " << end;
        EXPECT_EQ(end.err, "") << unit;
        while (recv(notify, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    EXPECT_EQ(services, 3);
    close(notify);
}

}  // namespace
