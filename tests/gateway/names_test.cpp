// The names a node advertises: up to --max-names of them, however many,
// reach the other nodes, and the gateway says so when it leaves some out.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <msgkit/ipc.h>

#include "gateway_test.h"

namespace gateway {
namespace {

struct NamesCase {
    const char* label;
    int names;      // attached on node A
    int max_names;  // A's --max-names
};

class NamesAcross : public GatewayTest, public ::testing::WithParamInterface<NamesCase> {
protected:
    // How many names of node A node B lists.
    static int ListedFromA() {
        const int total = ipc::name_list(nullptr, 0);
        if (total <= 0) return 0;
        std::vector<ipc::name_entry> entries(static_cast<size_t>(total) + 64);
        const int n = ipc::name_list(entries.data(), static_cast<int>(entries.size()));
        int from_a = 0;
        for (int i = 0; i < n && i < static_cast<int>(entries.size()); ++i)
            if (entries[static_cast<size_t>(i)].scope == ipc::NAME_SCOPE_REMOTE &&
                strncmp(entries[static_cast<size_t>(i)].name, "A/n-", 4) == 0)
                ++from_a;
        return from_a;
    }
};

TEST_P(NamesAcross, EveryNameUpToTheLimitIsListedOnTheOtherNode) {
    const NamesCase& c = GetParam();
    ASSERT_TRUE(StartNats());
    Node& a = AddNode("A", {"--export", "*", "--max-names", std::to_string(c.max_names)});
    Node& b = AddNode("B");
    // A few servers share the names, each within its descriptors.
    constexpr int kPerServer = 2500;
    std::vector<Child> servers;
    for (int from = 0; from < c.names; from += kPerServer) {
        servers.push_back(SpawnOn(
            a, "gateway-names-server",
            {"n-", std::to_string(from), std::to_string(std::min(kPerServer, c.names - from))}));
    }
    for (Child& server : servers)
        ASSERT_TRUE(WaitUntil([&] {
            return server.Out().find("attached") != std::string::npos || !server.Running();
        })) << server.Err();
    for (Child& server : servers) ASSERT_TRUE(server.Running()) << server.Err();
    ASSERT_TRUE(StartGateway(a));
    ASSERT_TRUE(StartGateway(b));
    const int expected = std::min(c.names, c.max_names);
    int listed = 0;
    EXPECT_TRUE(WaitUntil([&] { return (listed = ListedFromA()) == expected; }))
        << listed << " of " << expected << " names listed" << GatewayLogs();
    ipc::name_entry entry{};
    const std::string last = "A/n-" + std::to_string(c.names - 1);
    if (c.names <= c.max_names) {
        EXPECT_EQ(ipc::name_query(last.c_str(), &entry), 0) << last;
    }
    const bool warned = a.gateway.Err().find("--max-names") != std::string::npos;
    EXPECT_EQ(warned, c.names > c.max_names) << a.gateway.Err();
}

INSTANTIATE_TEST_SUITE_P(Counts, NamesAcross,
                         ::testing::Values(NamesCase{"ten_thousand", 10000, 10000},
                                           NamesCase{"over_the_limit", 150, 100}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace gateway
