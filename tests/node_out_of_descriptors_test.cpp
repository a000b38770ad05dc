// The accept pass when a waiting peer can't be taken for want of descriptors
// or memory: the loop neither spins, nor drains its tables, nor stops
// accepting for good, and a pass that did take its peer does not wait.
// The process's own limit is lowered for real; failures that can't be caused
// on a shared machine (the system out of files, the kernel out of buffers)
// come from the test binary's own accept (support/accept_failures).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "BEFE_node.h"
#include "support/accept_failures.h"
#include "support/loopback.h"
#include "support/node_ports_lock.h"
#include "support/node_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pass's wait is 1 ms; select never returns early, but the test's clock
// and the kernel's may round apart by a little.
constexpr auto waited_pass = std::chrono::microseconds(900);

struct Channel {
    const char* name;
    std::uint16_t port;
    BEFE_conn (&table)[BEFE_CONN_SLOTS];
    std::int32_t& listener;
};

Channel comm_channel()
{
    return {"comm", BEFE_COMM_PORT, new_commcs, listen_comm_sck};
}

Channel data_channel()
{
    return {"data", BEFE_DATA_PORT, new_datacs, listen_data_sck};
}

class NodeOutOfDescriptors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
        if (!hold_node_ports_or_skip(std::chrono::seconds(NODE_PORTS_PATIENCE_SECONDS)))
            return;
        ASSERT_EQ(BEFE_node_init(), 0);
        ASSERT_GE(listen_comm_sck, 0);
        ASSERT_GE(listen_data_sck, 0);
    }
    void TearDown() override
    {
        fail_accepts(0, 0);
        release_descriptors();
        setrlimit(RLIMIT_NOFILE, &saved_limit);
        for (const int client : clients)
            close(client);
        reset_node();
    }

    // Connects a client to port and waits until the kernel has queued it
    // for the node, behind queued_before others.
    int connect_client(std::uint16_t port, std::int32_t listener, int queued_before = 0)
    {
        const int client = connect_loopback(port);
        EXPECT_GE(client, 0);
        if (client >= 0)
            clients.push_back(client);
        EXPECT_TRUE(wait_pending_at_least(listener, queued_before + 1));
        return client;
    }
    int connect_comm() { return connect_client(BEFE_COMM_PORT, listen_comm_sck); }

    // Connects count clients to the channel, one pass each, so that its
    // table holds them in order; their since runs 100, 101, ..., so that the
    // first is the oldest. Returns them in that order.
    std::vector<int> store_connections(const Channel& channel, int count)
    {
        std::vector<int> stored;
        for (int k = 0; k < count; ++k) {
            stored.push_back(connect_client(channel.port, channel.listener));
            const std::int32_t before = stored_count(channel.table);
            BEFE_accept();
            EXPECT_EQ(stored_count(channel.table), before + 1) << channel.name;
        }
        std::int32_t k = 0;
        for (BEFE_conn& slot : channel.table) {
            if (slot.sck != 0)
                slot.since = 100 + k++;
        }
        return stored;
    }

    // Lowers the descriptor limit a little above what is open and takes
    // every descriptor left, so that the node's next accept fails.
    void use_up_descriptors()
    {
        rlimit low = saved_limit;
        low.rlim_cur = static_cast<rlim_t>(open_descriptor_count()) + 16;
        ASSERT_LE(low.rlim_cur, saved_limit.rlim_cur);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ASSERT_EQ(errno, EMFILE);
                break;
            }
            held.push_back(fd);
        }
        ASSERT_FALSE(held.empty());
    }

    void free_one_descriptor()
    {
        close(held.back());
        held.pop_back();
    }

    void release_descriptors()
    {
        for (const int fd : held)
            close(fd);
        held.clear();
    }

    rlimit saved_limit{};
    std::vector<int> clients;
    std::vector<int> held;
};

// True if a slot of table holds the connection from the client at port.
bool holds_client(const BEFE_conn (&table)[BEFE_CONN_SLOTS], std::uint16_t port)
{
    return std::ranges::any_of(table, [port](const BEFE_conn& slot) {
        return slot.sck != 0 && ntohs(slot.addr.sin_port) == port;
    });
}

std::int32_t stored_in_both()
{
    return stored_count(new_commcs) + stored_count(new_datacs);
}

// How many of the clients have seen the node close their connection.
int closed_clients(const std::vector<int>& clients)
{
    return static_cast<int>(std::ranges::count_if(clients, [](int c) { return saw_close(c); }));
}

// Each pass must last its 1 ms while the peer can't be taken: a loop that
// returned at once would spin at hundreds of thousands of passes a second.
// Queues are read only with descriptors to spare: under an emulator that
// takes one.
TEST_F(NodeOutOfDescriptors, AnEmptyTableWaitsOutEachPassAndAcceptsOnceADescriptorIsFree)
{
    const std::uint16_t waiting_port = local_port(connect_comm());
    use_up_descriptors();

    constexpr int passes = 50;
    const auto start = Clock::now();
    for (int pass = 0; pass < passes; ++pass)
        BEFE_accept();
    EXPECT_GE(Clock::now() - start, passes * waited_pass);
    EXPECT_EQ(stored_count(new_commcs), 0);

    free_one_descriptor();
    BEFE_accept();
    EXPECT_TRUE(holds_client(new_commcs, waiting_port));
    release_descriptors();
    EXPECT_EQ(pending_connections(listen_comm_sck), 0);
}

// The channel's oldest connection, by since and not by slot, makes room for
// the waiting peer at once, as it would in a full table; the others stay
// open.
TEST_F(NodeOutOfDescriptors, TheOldestConnectionMakesRoomForTheWaitingPeer)
{
    std::vector<int> stored_clients;
    for (int k = 0; k < 3; ++k) {
        stored_clients.push_back(connect_comm());
        BEFE_accept();
    }
    ASSERT_EQ(stored_count(new_commcs), 3);
    new_commcs[0].since = 300;
    new_commcs[1].since = 100;
    new_commcs[2].since = 200;
    const int evicted_client = stored_clients[1];
    const int waiting = connect_comm();
    const std::uint16_t waiting_port = local_port(waiting);
    use_up_descriptors();

    int passes = 0;
    while (passes < 10 && !holds_client(new_commcs, waiting_port)) {
        BEFE_accept();
        ++passes;
    }
    EXPECT_EQ(passes, 1);
    release_descriptors();
    EXPECT_TRUE(holds_client(new_commcs, waiting_port));
    EXPECT_EQ(pending_connections(listen_comm_sck), 0);
    EXPECT_EQ(stored_count(new_commcs), 3);
    EXPECT_EQ(stored_count(new_datacs), 0);
    EXPECT_TRUE(saw_close(evicted_client, std::chrono::milliseconds(1000)));
    EXPECT_FALSE(saw_close(stored_clients[0]));
    EXPECT_FALSE(saw_close(stored_clients[2]));
    EXPECT_FALSE(saw_close(waiting));
}

// Peers that departed from the other channel stay there as open descriptors
// until evicted, so an empty channel with nothing of its own to give would
// wait for good: it takes the other channel's oldest connection instead.
TEST_F(NodeOutOfDescriptors, AChannelWithAnEmptyTableTakesRoomFromTheOther)
{
    for (const bool comm_waits : {true, false}) {
        const Channel waiting_side = comm_waits ? comm_channel() : data_channel();
        const Channel holding_side = comm_waits ? data_channel() : comm_channel();
        SCOPED_TRACE(waiting_side.name);
        const std::vector<int> stored = store_connections(holding_side, 3);
        const int waiting = connect_client(waiting_side.port, waiting_side.listener);
        use_up_descriptors();

        BEFE_accept();
        EXPECT_TRUE(holds_client(waiting_side.table, local_port(waiting)));
        EXPECT_EQ(stored_count(waiting_side.table), 1);
        EXPECT_EQ(stored_count(holding_side.table), 2);
        release_descriptors();
        EXPECT_TRUE(saw_close(stored[0], std::chrono::milliseconds(1000)));
        EXPECT_FALSE(saw_close(stored[1]));
        EXPECT_FALSE(saw_close(stored[2]));
        EXPECT_FALSE(saw_close(waiting));

        setrlimit(RLIMIT_NOFILE, &saved_limit);
        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// Under a descriptor shortage every pass evicts the oldest connection and
// stores a waiting peer in its place at once; such a pass has nothing left
// waiting and must not sleep, or a channel could take no more than about a
// thousand peers a second and a burst would overflow the backlog. Passes
// are counted, not timed to a bound: a busy machine may stretch one or two.
TEST_F(NodeOutOfDescriptors, PassesWhoseRetryStoredThePeerReturnAtOnce)
{
    constexpr int peers = 10;
    const std::vector<int> stored = store_connections(comm_channel(), peers);
    std::vector<int> waiting;
    waiting.reserve(peers);
    for (int k = 0; k < peers; ++k)
        waiting.push_back(connect_client(BEFE_COMM_PORT, listen_comm_sck, k));
    use_up_descriptors();

    int returned_early = 0;
    const auto start = Clock::now();
    for (int pass = 0; pass < peers; ++pass) {
        const auto pass_start = Clock::now();
        BEFE_accept();
        if (Clock::now() - pass_start < std::chrono::milliseconds(1))
            ++returned_early;
    }
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    RecordProperty("passes_returned_before_1ms", returned_early);
    RecordProperty("wall_us", static_cast<int>(wall.count()));
    EXPECT_GE(returned_early, peers / 2) << "in " << wall.count() << " us";

    release_descriptors();
    EXPECT_EQ(stored_count(new_commcs), peers);
    for (const int client : waiting)
        EXPECT_TRUE(holds_client(new_commcs, local_port(client)));
    EXPECT_EQ(pending_connections(listen_comm_sck), 0);
    EXPECT_TRUE(saw_close(stored.back(), std::chrono::milliseconds(1000)));
    EXPECT_EQ(closed_clients(stored), peers);
    EXPECT_EQ(closed_clients(waiting), 0);
}

struct ShortageCase {
    const char* name;
    int error;
    bool comm_holds; // else the data channel holds the connections and comm is empty
    int stored;
};

// With the system out of files, the descriptor an eviction frees may go to
// any process, and the retry fails too. The channel then keeps what it has
// until an accept works again: a shortage costs one connection, the oldest,
// not the whole table. A full table's own eviction is that one connection.
// Once an accept has worked, the next shortage may cost one again.
TEST_F(NodeOutOfDescriptors, AShortageCostsAtMostOneConnection)
{
    const ShortageCase cases[] = {
        {"EMFILE, own table", EMFILE, true, 10},
        {"ENFILE, own table", ENFILE, true, 10},
        {"ENFILE, full own table", ENFILE, true, BEFE_CONN_SLOTS},
        {"ENFILE, empty table, room from the other", ENFILE, false, 10},
    };
    for (const ShortageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> stored =
            store_connections(c.comm_holds ? comm_channel() : data_channel(), c.stored);
        const int oldest = stored[0];

        for (int shortage = 0; shortage < 2; ++shortage) {
            SCOPED_TRACE(shortage == 0 ? "first shortage" : "second shortage");
            const int waiting = connect_comm();
            const std::int32_t before = stored_in_both();
            fail_accepts(c.error, -1);
            for (int pass = 0; pass < 40; ++pass)
                BEFE_accept();
            EXPECT_EQ(stored_in_both(), before - 1);
            EXPECT_EQ(closed_clients(stored), shortage + 1);
            EXPECT_FALSE(holds_client(new_commcs, local_port(waiting)));

            fail_accepts(0, 0);
            BEFE_accept();
            EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));
            EXPECT_EQ(stored_in_both(), before);
            stored.push_back(waiting);
        }
        EXPECT_TRUE(saw_close(oldest));

        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// Every failure that leaves the peer queued keeps the listener ready, so the
// pass must wait out its 1 ms or the loop spins. Only the descriptor
// shortages make room; a want of memory is not helped by closing a
// connection.
TEST_F(NodeOutOfDescriptors, EveryFailureThatLeavesThePeerQueuedWaitsOutThePass)
{
    struct QueuedCase {
        const char* name;
        int error;
        int evicted;
    };
    const QueuedCase cases[] = {
        {"EMFILE", EMFILE, 1},
        {"ENFILE", ENFILE, 1},
        {"ENOBUFS", ENOBUFS, 0},
        {"ENOMEM", ENOMEM, 0},
    };
    for (const QueuedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> stored = store_connections(comm_channel(), 3);
        const int waiting = connect_comm();

        fail_accepts(c.error, -1);
        constexpr int passes = 10;
        const auto start = Clock::now();
        for (int pass = 0; pass < passes; ++pass)
            BEFE_accept();
        EXPECT_GE(Clock::now() - start, passes * waited_pass);
        EXPECT_EQ(stored_count(new_commcs), 3 - c.evicted);
        EXPECT_EQ(closed_clients(stored), c.evicted);
        EXPECT_EQ(pending_connections(listen_comm_sck), 1);

        fail_accepts(0, 0);
        BEFE_accept();
        EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));

        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// The connection evicted for a waiting peer must end for its client even
// when its descriptor has been duplicated, which close alone would not do;
// the retry then takes the peer in the same pass.
TEST_F(NodeOutOfDescriptors, AnEvictionForAShortageReachesAClientWhoseDescriptorIsDuplicated)
{
    for (const int error : {EMFILE, ENFILE}) {
        SCOPED_TRACE(error == EMFILE ? "EMFILE" : "ENFILE");
        const std::vector<int> stored = store_connections(comm_channel(), 3);
        const int duplicate = dup(new_commcs[0].sck);
        ASSERT_GE(duplicate, 0);
        const int waiting = connect_comm();

        fail_accepts(error, 1);
        const int calls_before = accept_calls();
        BEFE_accept();
        EXPECT_EQ(accept_calls() - calls_before, 2);
        EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));
        EXPECT_TRUE(saw_close(stored[0], std::chrono::milliseconds(1000)));
        EXPECT_FALSE(saw_close(stored[1]));
        EXPECT_FALSE(saw_close(stored[2]));
        close(duplicate);

        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

} // namespace
