// Slot allocation in a connection table, with eviction of real descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BEFE_node.h"
#include "support/loopback.h"
#include "support/node_state.h"

namespace {

constexpr std::int32_t slots = BEFE_CONN_SLOTS;

std::vector<std::int32_t> all_but(const std::vector<std::int32_t>& free)
{
    std::vector<std::int32_t> held;
    for (std::int32_t k = 0; k < slots; ++k) {
        bool is_free = false;
        for (const std::int32_t f : free)
            is_free = is_free || f == k;
        if (!is_free)
            held.push_back(k);
    }
    return held;
}

// One TCP connection over 127.0.0.1 on a port of the kernel's choosing: the
// node-side end, and the peer that watches for the close.
struct Connection {
    int node_end = -1;
    int peer = -1;
};

Connection connect_pair()
{
    Connection c;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        c.peer = connect_loopback(ntohs(addr.sin_port));
        c.node_end = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (listener >= 0)
        close(listener);
    return c;
}

// The fields follow the columns of the case table; a dozen cases don't need
// them packed.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct AllocationCase {
    const char* name;
    std::int32_t cursor;
    std::vector<std::int32_t> held; // slots holding a connection; the rest are free
    std::time_t since_step;         // held slot k has since 100 + k * since_step ...
    std::vector<std::pair<std::int32_t, std::time_t>> since_overrides; // ... but for these
    std::int32_t expected_slot;
    std::int32_t expected_cursor;
    bool evicts;
};

// Every held slot gets its own duplicate of the node end of one connection.
// Only shutdown reaches the peer while other duplicates stay open, so the
// peer seeing the close shows that the victim was shut down, not just closed.
TEST(AddNewconn, AllocationCases)
{
    const AllocationCase cases[] = {
        {"fresh table", 0, {}, 1, {}, 0, 1, false},
        {"second call on a fresh table", 1, {0}, 1, {}, 1, 2, false},
        {"cursor on a held slot 0, slot 1 free", 0, {0}, 1, {}, 1, 2, false},
        {"cursor past the last slot, slot 1 free", 64, {0}, 1, {}, 1, 2, false},
        {"cursor below the first slot, slot 1 free", -1, {0}, 1, {}, 1, 2, false},
        {"cursor on a held slot, slot 7 lowest free", 3, all_but({7, 20}), 1, {}, 7, 8, false},
        {"free slot at the cursor beats a lower one", 9, all_but({2, 9}), 1, {}, 9, 10, false},
        {"only the last slot free", 64, all_but({63}), 1, {}, 63, 64, false},
        {"full, oldest in the last slot", 2, all_but({}), 1, {{63, 5}}, 63, 64, true},
        {"full, all equally old", 64, all_but({}), 0, {}, 0, 1, true},
        {"full, tie between two oldest", 64, all_but({}), 1, {{40, 50}, {17, 50}}, 17, 18, true},
        {"full, cursor inside the table", 10, all_but({}), 1, {{5, 1}}, 5, 6, true},
        {"full, oldest before the epoch", 64, all_but({}), 1, {{30, -1}}, 30, 31, true},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Connection connection = connect_pair();
        ASSERT_GE(connection.node_end, 0);
        ASSERT_GE(connection.peer, 0);

        BEFE_conn table[slots];
        for (BEFE_conn& slot : table) {
            // Free slots carry old values too: the result must not be cleared.
            slot = BEFE_conn{0, {}, 7777, 3, 4};
        }
        for (const std::int32_t k : c.held) {
            // From 1 up: descriptor 0 would mark the slot free, and it is
            // the one taken first when the test starts with stdin closed.
            table[k].sck = fcntl(connection.node_end, F_DUPFD_CLOEXEC, 1);
            ASSERT_GT(table[k].sck, 0);
            table[k].since = 100 + k * c.since_step;
        }
        for (const auto& [k, since] : c.since_overrides)
            table[k].since = since;
        BEFE_conn before[slots];
        std::memcpy(before, table, sizeof table);

        std::int32_t cursor = c.cursor;
        const BEFE_conn& got = add_newconn(table, cursor);

        EXPECT_EQ(&got - table, c.expected_slot);
        EXPECT_EQ(cursor, c.expected_cursor);
        EXPECT_TRUE(same_table(before, table)) << "a slot was changed";
        for (const std::int32_t k : c.held) {
            const bool victim = c.evicts && k == c.expected_slot;
            EXPECT_EQ(is_open(table[k].sck), !victim) << "slot " << k;
        }
        EXPECT_EQ(saw_close(connection.peer, std::chrono::milliseconds(c.evicts ? 1000 : 0)),
                  c.evicts);

        for (const std::int32_t k : c.held) {
            if (!(c.evicts && k == c.expected_slot))
                close(table[k].sck);
        }
        close(connection.node_end);
        close(connection.peer);
    }
}

TEST(AddNewconn, SuccessiveCallsOnAFreshTableTakeSlotsInOrder)
{
    BEFE_conn table[slots]{};
    std::int32_t cursor = 0;
    for (std::int32_t k = 0; k < slots; ++k) {
        EXPECT_EQ(&add_newconn(table, cursor), &table[k]);
        EXPECT_EQ(cursor, k + 1);
        // The caller fills the slot, as the accept pass does.
        table[k].sck = 1;
    }
}

// Failing shutdown and close touch nothing else: the slot is still handed
// out and no other descriptor of the process is closed.
TEST(AddNewconn, EvictsADescriptorThatIsNoLongerValid)
{
    const int stale = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 1);
    ASSERT_GT(stale, 0);
    close(stale);
    const int open_before = open_descriptor_count();

    BEFE_conn table[slots];
    for (std::int32_t k = 0; k < slots; ++k)
        table[k] = BEFE_conn{stale, {}, k + 100, 0, 0};
    table[63].since = 5;
    BEFE_conn before[slots];
    std::memcpy(before, table, sizeof table);

    std::int32_t cursor = 2;
    EXPECT_EQ(&add_newconn(table, cursor), &table[63]);
    EXPECT_EQ(cursor, 64);
    EXPECT_TRUE(same_table(before, table));
    EXPECT_EQ(open_descriptor_count(), open_before);
}

} // namespace
