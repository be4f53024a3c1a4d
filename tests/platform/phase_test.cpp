// The server side's connection state machine: every move from every
// phase, allowed or refused as the connection's life needs.
#include <gtest/gtest.h>

#include "connection.h"

namespace {

using ipc::detail::kPhases;
using ipc::detail::MoveAllowed;
using ipc::detail::Phase;

constexpr Phase kAll[] = {Phase::kGreeting,     Phase::kIdle,   Phase::kFast,
                          Phase::kFastBySocket, Phase::kSocket, Phase::kClosed};
static_assert(std::size(kAll) == kPhases);

const char* Name(Phase p) {
    static const char* const names[] = {"greeting",       "idle",   "fast",
                                        "fast-by-socket", "socket", "closed"};
    return names[static_cast<int>(p)];
}

TEST(ConnectionPhases, OnlyTheMovesOfAConnectionsLifeAreAllowed) {
    // expected[from][to]: 1 where the move is allowed.
    const int expected[kPhases][kPhases] = {
        //            greet idle fast fbs sock closed
        /* greeting */ {0, 1, 0, 0, 0, 1},  // its hello read, or gone first
        /* idle */ {0, 0, 1, 0, 1, 1},      // a request by region or by socket
        /* fast */ {0, 1, 0, 1, 0, 1},      // answered, or its reply went by socket
        /* fbs */ {0, 1, 0, 0, 0, 1},
        /* socket */ {0, 1, 0, 0, 0, 1},
        /* closed */ {0, 0, 0, 0, 0, 0},  // final
    };
    for (Phase from : kAll)
        for (Phase to : kAll)
            EXPECT_EQ(MoveAllowed(from, to),
                      expected[static_cast<int>(from)][static_cast<int>(to)] == 1)
                << Name(from) << " -> " << Name(to);
}

TEST(ConnectionPhases, EnterMovesOnlyWhereAllowedAndClosedIsFinal) {
    ipc::detail::ServerConn c;
    EXPECT_EQ(c.phase(), Phase::kGreeting);
    EXPECT_FALSE(c.Enter(Phase::kFast));  // no request before the hello
    EXPECT_EQ(c.phase(), Phase::kGreeting);
    ASSERT_TRUE(c.Enter(Phase::kIdle));
    ASSERT_TRUE(c.Enter(Phase::kFast));
    EXPECT_TRUE(c.pending());
    ASSERT_TRUE(c.Enter(Phase::kClosed));
    for (Phase to : kAll) EXPECT_FALSE(c.Enter(to)) << Name(to);
    EXPECT_EQ(c.phase(), Phase::kClosed);
    EXPECT_FALSE(c.open());
}

}  // namespace
