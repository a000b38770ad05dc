// The accept pass when an accept fails: the peer gone, a signal, a denial
// that lasts, a want of descriptors (also under a limit lowered while the
// node runs) or of memory. The loop neither spins, nor blocks, nor drains
// its tables, nor stops accepting for good, and a pass that did take its
// peer, or found it gone, does not wait.
// The process's own limit is lowered for real; failures that can't be caused
// on cue on a shared machine (the system out of files, the kernel out of
// buffers, a denial, another process taking the peer) come from the test
// binary's own accept4 (support/accept_failures).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, not in <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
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

class NodeAcceptFailures : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
        if (!hold_node_ports_or_skip(std::chrono::seconds(NODE_PORTS_PATIENCE_SECONDS)))
            return;
        ASSERT_NO_FATAL_FAILURE(start_node_with_stdin_open());
    }
    void TearDown() override
    {
        fail_accepts(0, 0);
        restore_stdin();
        release_descriptors();
        setrlimit(RLIMIT_NOFILE, &saved_limit);
        close_clients();
        reset_node();
    }

    void close_clients()
    {
        for (const int client : clients)
            close(client);
        clients.clear();
    }

    // Closes standard input, so that the node's next accept gets descriptor
    // 0; restore_stdin puts it back.
    void close_stdin()
    {
        saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved_stdin, 0);
        close(STDIN_FILENO);
    }
    void restore_stdin()
    {
        if (saved_stdin < 0)
            return;
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        saved_stdin = -1;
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
        use_up_descriptors_under(static_cast<rlim_t>(open_descriptor_count()) + 16);
        ASSERT_FALSE(held.empty());
    }

    // Lowers the soft descriptor limit to soft_limit, as prlimit does to a
    // running process (descriptors at or above it stay open), and takes
    // every descriptor still free under it.
    void use_up_descriptors_under(rlim_t soft_limit)
    {
        rlimit low = saved_limit;
        low.rlim_cur = soft_limit;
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
    }

    // Takes count descriptors, the lowest free ones, until released.
    void hold_descriptors(int count)
    {
        for (int k = 0; k < count; ++k) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
        }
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
    int saved_stdin = -1;
};

// True if a slot of table holds the connection from the client at port.
bool holds_client(const BEFE_conn (&table)[BEFE_CONN_SLOTS], std::uint16_t port)
{
    return std::any_of(std::begin(table), std::end(table), [port](const BEFE_conn& slot) {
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
    return static_cast<int>(
        std::count_if(clients.begin(), clients.end(), [](int c) { return saw_close(c); }));
}

// Each pass must last its 1 ms while the peer can't be taken: a loop that
// returned at once would spin at hundreds of thousands of passes a second.
// Queues are read only with descriptors to spare: under an emulator that
// takes one.
TEST_F(NodeAcceptFailures, AnEmptyTableWaitsOutEachPassAndAcceptsOnceADescriptorIsFree)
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
TEST_F(NodeAcceptFailures, TheOldestConnectionMakesRoomForTheWaitingPeer)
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
TEST_F(NodeAcceptFailures, AChannelWithAnEmptyTableTakesRoomFromTheOther)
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
TEST_F(NodeAcceptFailures, PassesWhoseRetryStoredThePeerReturnAtOnce)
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
    bool ends_on_zero; // the accept that ends the first shortage gets descriptor 0
};

// With the system out of files, the descriptor an eviction frees may go to
// any process, and the retry fails too. The channel then keeps what it has
// until an accept works again: a shortage costs one connection, the oldest,
// not the whole table. A full table's own eviction is that one connection.
// Once an accept has stored a peer, also one accepted as descriptor 0, the
// next shortage may cost one again.
TEST_F(NodeAcceptFailures, AShortageCostsAtMostOneConnection)
{
    const ShortageCase cases[] = {
        {"EMFILE, own table", EMFILE, true, 10, false},
        {"ENFILE, own table", ENFILE, true, 10, false},
        {"ENFILE, full own table", ENFILE, true, BEFE_CONN_SLOTS, false},
        {"ENFILE, empty table, room from the other", ENFILE, false, 10, false},
        {"ENFILE, the accept that ends it gets descriptor 0", ENFILE, true, 10, true},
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
            if (c.ends_on_zero && shortage == 0)
                close_stdin();
            BEFE_accept();
            restore_stdin();
            EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));
            EXPECT_EQ(stored_in_both(), before);
            stored.push_back(waiting);
        }
        EXPECT_TRUE(saw_close(oldest));

        close_clients();
        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// Every failure that leaves the peer queued keeps the listener ready, so the
// pass must wait out its 1 ms or the loop spins: a denial (EACCES, EPERM)
// lasts as long as the rule behind it, and a listener shut down by another
// holder fails every accept (EINVAL). Only the descriptor shortages make
// room; closing a connection helps none of the others. The data channel is
// served in the same pass all the same, and a peer it stores does not end
// the wait that comm's queued peer needs.
TEST_F(NodeAcceptFailures, EveryFailureThatLeavesThePeerQueuedWaitsOutThePass)
{
    struct QueuedCase {
        const char* name;
        int error;
        int evicted;
    };
    const QueuedCase cases[] = {
        {"EMFILE", EMFILE, 1}, {"ENFILE", ENFILE, 1}, {"ENOBUFS", ENOBUFS, 0},
        {"ENOMEM", ENOMEM, 0}, {"EACCES", EACCES, 0}, {"EPERM", EPERM, 0},
        {"EINVAL", EINVAL, 0},
    };
    for (const QueuedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> stored = store_connections(comm_channel(), 3);
        const int waiting = connect_comm();
        constexpr int passes = 10;
        for (int k = 0; k < passes; ++k)
            connect_client(BEFE_DATA_PORT, listen_data_sck, k);

        fail_accepts_on(listen_comm_sck, c.error, -1);
        const auto start = Clock::now();
        BEFE_accept();
        EXPECT_EQ(stored_count(new_datacs), 1);
        for (int pass = 1; pass < passes; ++pass)
            BEFE_accept();
        EXPECT_GE(Clock::now() - start, passes * waited_pass);
        EXPECT_EQ(stored_count(new_commcs), 3 - c.evicted);
        EXPECT_EQ(closed_clients(stored), c.evicted);
        EXPECT_EQ(pending_connections(listen_comm_sck), 1);
        EXPECT_EQ(stored_count(new_datacs), passes);

        fail_accepts(0, 0);
        BEFE_accept();
        EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));

        close_clients();
        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// The connection evicted for a waiting peer must end for its client even
// when its descriptor has been duplicated, which close alone would not do;
// the retry then takes the peer in the same pass.
TEST_F(NodeAcceptFailures, AnEvictionForAShortageReachesAClientWhoseDescriptorIsDuplicated)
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

// A peer that is gone by the accept leaves nothing queued: another holder of
// the listener (a child the process forked) took it between the node's wait
// and its accept, or it aborted. On a blocking listener that accept would
// wait for the next peer with both channels unserved; the node's ends the
// channel's turn at once, serves the other channel, and returns without
// waiting, as it does when an interrupted accept is made again and stores
// its peer. None of these is a shortage: nothing is evicted.
TEST_F(NodeAcceptFailures, AGonePeerOrAnInterruptedAcceptEndsTheTurnWithoutWaiting)
{
    struct GoneCase {
        const char* name;
        int error;        // injected into comm's accepts; 0: none
        int count;        // how many; negative: all until the end of the case
        bool taken;       // another accept takes comm's peer just before the node's
        bool comm_stores; // comm's waiting peer is stored in the first pass
    };
    const GoneCase cases[] = {
        {"EAGAIN (also EWOULDBLOCK)", EAGAIN, -1, false, false},
        {"ECONNABORTED", ECONNABORTED, -1, false, false},
        {"taken by another holder of the listener", 0, 0, true, false},
        {"EINTR three times", EINTR, 3, false, true},
    };
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> stored = store_connections(comm_channel(), 3);
        const int waiting = connect_comm();
        const int data_waiting = connect_client(BEFE_DATA_PORT, listen_data_sck);
        // Were the listener blocking, its accept would give up after this
        // rather than hang the test.
        const timeval blocking_limit{2, 0};
        ASSERT_EQ(setsockopt(listen_comm_sck, SOL_SOCKET, SO_RCVTIMEO, &blocking_limit,
                             sizeof blocking_limit),
                  0);
        fail_accepts_on(listen_comm_sck, c.error, c.count);
        if (c.taken)
            take_peer_before_next_accept(listen_comm_sck);

        const auto start = Clock::now();
        BEFE_accept();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
        EXPECT_TRUE(holds_client(new_datacs, local_port(data_waiting)));
        EXPECT_EQ(holds_client(new_commcs, local_port(waiting)), c.comm_stores);
        EXPECT_EQ(closed_clients(stored), 0);
        EXPECT_EQ(saw_close(waiting, std::chrono::milliseconds(c.taken ? 1000 : 0)), c.taken);

        // A failure that lasts leaves comm's listener ready on every pass;
        // those passes must still not wait. Counted, not timed to a bound.
        if (c.count < 0) {
            constexpr int passes = 10;
            int returned_early = 0;
            for (int pass = 0; pass < passes; ++pass) {
                const auto pass_start = Clock::now();
                BEFE_accept();
                if (Clock::now() - pass_start < std::chrono::milliseconds(1))
                    ++returned_early;
            }
            EXPECT_GE(returned_early, passes / 2);
            EXPECT_EQ(closed_clients(stored), 0);
            fail_accepts(0, 0);
            BEFE_accept();
            EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));
        }

        fail_accepts(0, 0);
        close_clients();
        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// A peer lost between the node's wait and its accept costs a full table
// nothing: a slot is taken only for a connection that accept returned, so
// the table, its cursor and every stored connection stay as they were. The
// peer was taken by another holder of the listener (the node's own accept
// then finds the queue empty), or accept took it off the queue itself and
// found it aborted; either way nothing is left queued, so the pass does not
// wait. The next peer then evicts the oldest as ever. Linux hands a
// connection reset in the queue to accept as a connection, so its
// ECONNABORTED comes from the test's accept4.
TEST_F(NodeAcceptFailures, AFullTableEvictsOnlyForAPeerThatWasAccepted)
{
    struct LostCase {
        const char* name;
        int error; // what the node's accept returns; 0: the empty queue's own EAGAIN
    };
    const LostCase cases[] = {
        {"taken by another holder of the listener", 0},
        {"reset in the queue (ECONNABORTED)", ECONNABORTED},
    };
    // The clients whose connections the table holds, oldest first.
    std::vector<int> held = store_connections(comm_channel(), BEFE_CONN_SLOTS);
    ASSERT_EQ(stored_count(new_commcs), BEFE_CONN_SLOTS);
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.name);
        BEFE_conn before[BEFE_CONN_SLOTS];
        std::copy(std::begin(new_commcs), std::end(new_commcs), before);
        const std::int32_t cursor_before = newconn_comm_pos;

        // Counted, not timed to a bound: a busy machine may stretch a pass.
        constexpr int lost = 6;
        int returned_early = 0;
        for (int round = 0; round < lost; ++round) {
            connect_comm();
            lose_next_peer(listen_comm_sck, c.error);
            const auto start = Clock::now();
            BEFE_accept();
            if (Clock::now() - start < std::chrono::milliseconds(1))
                ++returned_early;
        }
        EXPECT_GE(returned_early, lost / 2);
        EXPECT_EQ(pending_connections(listen_comm_sck), 0);
        EXPECT_TRUE(same_table(before, new_commcs));
        EXPECT_EQ(newconn_comm_pos, cursor_before);
        EXPECT_EQ(closed_clients(held), 0);

        const auto earlier = [](const BEFE_conn& a, const BEFE_conn& b) {
            return a.since < b.since;
        };
        const auto victim = static_cast<std::int32_t>(
            std::min_element(std::begin(before), std::end(before), earlier) - std::begin(before));
        const int newcomer = connect_comm();
        BEFE_accept();
        EXPECT_EQ(newconn_comm_pos, victim + 1);
        EXPECT_EQ(ntohs(new_commcs[victim].addr.sin_port), local_port(newcomer));
        EXPECT_EQ(stored_count(new_commcs), BEFE_CONN_SLOTS);
        EXPECT_TRUE(saw_close(held.front(), std::chrono::milliseconds(1000)));
        held.erase(held.begin());
        held.push_back(newcomer);
        EXPECT_EQ(closed_clients(held), 0);
    }
}

// A denial that lasts (a security module refusing every accept, the peer
// left queued) must cost no more than an idle node: about one pass a
// millisecond, where a loop that did not wait would run hundreds of
// thousands. The passes are counted over half a second: each lasts at least
// its 1 ms, so there can be no more than about 500. A security module's
// check comes before accept takes the connection off the queue, so the
// network errors it may return leave the peer there as EACCES does. The
// table and its cursor stay as they were, and the peer gets in once the
// denial ends.
TEST_F(NodeAcceptFailures, ADenialThatLastsKeepsThePassRateNearTheIdleRate)
{
    struct DenialCase {
        const char* name;
        int error;
    };
    const DenialCase cases[] = {
        {"EACCES", EACCES},
        {"EPROTO", EPROTO},
        {"ENETDOWN", ENETDOWN},
        {"ENOPROTOOPT", ENOPROTOOPT},
        {"EHOSTDOWN", EHOSTDOWN},
        {"ENONET", ENONET},
        {"EHOSTUNREACH", EHOSTUNREACH},
        {"EOPNOTSUPP", EOPNOTSUPP},
        {"ENETUNREACH", ENETUNREACH},
    };
    const auto passes_in = [](std::chrono::milliseconds span) {
        int passes = 0;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            BEFE_accept();
            ++passes;
        }
        return passes;
    };
    const std::vector<int> stored = store_connections(comm_channel(), 3);
    const int idle_passes = passes_in(std::chrono::milliseconds(500));
    RecordProperty("idle_passes_in_500ms", idle_passes);

    for (const DenialCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int waiting = connect_comm();
        BEFE_conn before[BEFE_CONN_SLOTS];
        std::copy(std::begin(new_commcs), std::end(new_commcs), before);
        const std::int32_t cursor_before = newconn_comm_pos;

        fail_accepts(c.error, -1);
        const int denied_passes = passes_in(std::chrono::milliseconds(500));
        RecordProperty(std::string(c.name) + "_passes_in_500ms", denied_passes);
        EXPECT_LE(denied_passes, 600) << "idle: " << idle_passes;
        EXPECT_TRUE(same_table(before, new_commcs));
        EXPECT_EQ(newconn_comm_pos, cursor_before);
        EXPECT_EQ(closed_clients(stored), 0);
        EXPECT_EQ(pending_connections(listen_comm_sck), 1);

        fail_accepts(0, 0);
        BEFE_accept();
        EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));
    }
}

void ignore_signal(int /*signal*/)
{
}

// A signal that lands in the wait of a pass whose peer is left queued must
// not end that wait early: the wait goes on for what is left of its 1 ms,
// or a process that gets signals often would spin. One signal a pass, 300
// microseconds in.
TEST_F(NodeAcceptFailures, ASignalDoesNotCutThePassWaitShort)
{
    struct sigaction on_alarm {};
    on_alarm.sa_handler = ignore_signal;
    sigemptyset(&on_alarm.sa_mask);
    struct sigaction saved_action {};
    ASSERT_EQ(sigaction(SIGALRM, &on_alarm, &saved_action), 0);
    connect_comm();
    fail_accepts(EACCES, -1);

    constexpr int passes = 20;
    int waited = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const itimerval in_300us{{0, 0}, {0, 300}};
        setitimer(ITIMER_REAL, &in_300us, nullptr);
        const auto start = Clock::now();
        BEFE_accept();
        if (Clock::now() - start >= waited_pass)
            ++waited;
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_action, nullptr);
    RecordProperty("passes_that_waited_out_1ms", waited);
    EXPECT_GE(waited, passes * 3 / 4);
}

// Each channel's shortage has its own mark: a shortage that has cost one
// channel its connection leaves the other free to make room for its own
// waiting peer, in either order.
TEST_F(NodeAcceptFailures, EachChannelCountsItsOwnShortage)
{
    for (const bool comm_first : {true, false}) {
        const Channel first = comm_first ? comm_channel() : data_channel();
        const Channel second = comm_first ? data_channel() : comm_channel();
        SCOPED_TRACE(first.name);
        const std::vector<int> first_stored = store_connections(first, 3);
        const std::vector<int> second_stored = store_connections(second, 3);

        connect_client(first.port, first.listener);
        fail_accepts_on(first.listener, ENFILE, -1);
        BEFE_accept();
        EXPECT_EQ(closed_clients(first_stored), 1);

        const int second_waiting = connect_client(second.port, second.listener);
        fail_accepts_on(second.listener, ENFILE, 1);
        BEFE_accept();
        EXPECT_TRUE(holds_client(second.table, local_port(second_waiting)));
        EXPECT_EQ(closed_clients(second_stored), 1);
        EXPECT_TRUE(saw_close(second_stored[0]));
        EXPECT_EQ(closed_clients(first_stored), 1);

        fail_accepts(0, 0);
        close_clients();
        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// Which connection a shortage gives up: the waiting channel's own oldest
// even when the other channel holds an older one, and among equally old ones
// the lowest slot, as a full table's eviction does.
TEST_F(NodeAcceptFailures, AShortageEvictsTheChannelsOwnOldestTheLowestSlotOnATie)
{
    struct VictimCase {
        const char* name;
        bool comm_waits;
        std::vector<std::time_t> comm_since; // one stored connection per entry
        std::vector<std::time_t> data_since;
        bool victim_in_comm;
        std::size_t victim_slot;
    };
    const VictimCase cases[] = {
        {"a tie: the lower slot goes", true, {200, 100, 100}, {}, true, 1},
        {"comm's own before data's older one", true, {300, 200}, {100}, true, 1},
        {"data's own before comm's older one", false, {100}, {300, 200}, false, 1},
    };
    for (const VictimCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> comm_stored =
            store_connections(comm_channel(), static_cast<int>(c.comm_since.size()));
        std::vector<int> data_stored =
            store_connections(data_channel(), static_cast<int>(c.data_since.size()));
        for (std::size_t k = 0; k < c.comm_since.size(); ++k)
            new_commcs[k].since = c.comm_since[k];
        for (std::size_t k = 0; k < c.data_since.size(); ++k)
            new_datacs[k].since = c.data_since[k];
        const Channel waiting_side = c.comm_waits ? comm_channel() : data_channel();
        const int waiting = connect_client(waiting_side.port, waiting_side.listener);

        fail_accepts(ENFILE, 1);
        BEFE_accept();
        EXPECT_TRUE(holds_client(waiting_side.table, local_port(waiting)));
        const std::vector<int>& victims = c.victim_in_comm ? comm_stored : data_stored;
        EXPECT_TRUE(saw_close(victims[c.victim_slot], std::chrono::milliseconds(1000)));
        EXPECT_EQ(closed_clients(comm_stored) + closed_clients(data_stored), 1);

        close_clients();
        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// A soft limit lowered while the node runs (as prlimit --nofile does) leaves
// older connections on descriptors at or above it: closing one frees nothing
// the process may use, so a shortage evicts the oldest connection under the
// limit, the channel's own or else the other's, and when there is none it
// evicts nothing and the pass waits. A full table whose oldest lies above
// the limit keeps it: the shortage gives up the oldest under the limit, and
// the slot so freed takes the peer.
TEST_F(NodeAcceptFailures, UnderALoweredLimitAShortageEvictsTheOldestConnectionUnderIt)
{
    struct LimitCase {
        const char* name;
        int old_comm;       // stored first, on descriptors above the new limit
        int young_comm;     // stored after, under it
        int young_data;     // stored after on the data channel, under it
        bool old_evicted;   // the oldest old connection goes
        bool young_evicted; // the oldest young connection (comm's, else data's) goes
        bool stored;        // the waiting comm peer is stored in one pass
    };
    const LimitCase cases[] = {
        {"comm holds connections on both sides", 10, 10, 0, false, true, true},
        {"comm holds none under, data does", 10, 0, 10, false, true, true},
        {"none under the limit", 10, 0, 0, false, false, false},
        {"a full table whose oldest is above", 1, BEFE_CONN_SLOTS - 1, 0, false, true, true},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Held descriptors keep the lowest numbers for the younger
        // connections and their clients, below the older ones.
        hold_descriptors(2 * (c.young_comm + c.young_data) + 24);
        const std::vector<int> old_stored = store_connections(comm_channel(), c.old_comm);
        release_descriptors();
        const std::vector<int> young_comm = store_connections(comm_channel(), c.young_comm);
        const std::vector<int> young_data = store_connections(data_channel(), c.young_data);
        const int waiting = connect_comm();

        std::int32_t lowest_old = -1;
        std::int32_t highest_young = 0;
        for (const BEFE_conn& slot : new_commcs) {
            const bool old = std::any_of(old_stored.begin(), old_stored.end(), [&slot](int client) {
                return slot.sck != 0 && ntohs(slot.addr.sin_port) == local_port(client);
            });
            if (old && (lowest_old < 0 || slot.sck < lowest_old))
                lowest_old = slot.sck;
            else if (!old)
                highest_young = std::max(highest_young, slot.sck);
        }
        for (const BEFE_conn& slot : new_datacs)
            highest_young = std::max(highest_young, slot.sck);
        ASSERT_LT(highest_young, lowest_old);
        use_up_descriptors_under(static_cast<rlim_t>(lowest_old));

        constexpr int passes = 10;
        const auto start = Clock::now();
        BEFE_accept();
        if (!c.stored) {
            for (int pass = 1; pass < passes; ++pass)
                BEFE_accept();
            EXPECT_GE(Clock::now() - start, passes * waited_pass);
        }
        EXPECT_EQ(holds_client(new_commcs, local_port(waiting)), c.stored);
        EXPECT_EQ(closed_clients(old_stored), c.old_evicted ? 1 : 0);
        EXPECT_EQ(saw_close(old_stored[0]), c.old_evicted);
        const std::vector<int>& young = c.young_comm > 0 ? young_comm : young_data;
        EXPECT_EQ(closed_clients(young_comm) + closed_clients(young_data), c.young_evicted ? 1 : 0);
        if (!young.empty()) {
            EXPECT_EQ(saw_close(young[0]), c.young_evicted);
        }

        // With the limit back, the waiting peer gets a descriptor above it.
        setrlimit(RLIMIT_NOFILE, &saved_limit);
        BEFE_accept();
        EXPECT_TRUE(holds_client(new_commcs, local_port(waiting)));

        release_descriptors();
        close_clients();
        reset_node();
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// With standard input closed and every other descriptor taken, a connection
// accepted as descriptor 0 has nowhere to move: it is closed, and the
// shortage makes room as for a failed accept, so that the next peer is
// stored.
TEST_F(NodeAcceptFailures, AConnectionAcceptedAsZeroWithNowhereToMoveIsClosedAndRoomIsMade)
{
    const std::vector<int> stored = store_connections(comm_channel(), 3);
    const int first = connect_comm();
    const int second = connect_client(BEFE_COMM_PORT, listen_comm_sck, 1);
    const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    use_up_descriptors();
    close(STDIN_FILENO);

    BEFE_accept();
    const bool zero_left_open = is_open(STDIN_FILENO);
    dup2(saved, STDIN_FILENO);
    close(saved);
    release_descriptors();
    EXPECT_FALSE(zero_left_open);
    EXPECT_TRUE(saw_close(first, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(holds_client(new_commcs, local_port(second)));
    EXPECT_TRUE(saw_close(stored[0], std::chrono::milliseconds(1000)));
    EXPECT_EQ(closed_clients(stored), 1);
    EXPECT_EQ(stored_count(new_commcs), 3);
}

} // namespace
