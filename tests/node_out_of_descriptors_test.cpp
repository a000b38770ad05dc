// The accept pass when the process has no descriptor left for a waiting peer:
// the loop neither spins nor stops accepting for good.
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
#include "support/loopback.h"
#include "support/node_ports_lock.h"
#include "support/node_state.h"

namespace {

class NodeOutOfDescriptors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(hold_node_ports_lock());
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
        ASSERT_EQ(BEFE_node_init(), 0);
        ASSERT_GE(listen_comm_sck, 0);
        ASSERT_GE(listen_data_sck, 0);
    }
    void TearDown() override
    {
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

// Each pass must last its 1 ms while the peer can't be taken: a loop that
// returned at once would spin at hundreds of thousands of passes a second.
// Queues are read only with descriptors to spare: under an emulator that
// takes one.
TEST_F(NodeOutOfDescriptors, AnEmptyTableWaitsOutEachPassAndAcceptsOnceADescriptorIsFree)
{
    const std::uint16_t waiting_port = local_port(connect_comm());
    use_up_descriptors();

    constexpr int passes = 50;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass)
        BEFE_accept();
    EXPECT_GE(std::chrono::steady_clock::now() - start, passes * std::chrono::microseconds(900));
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

// The descriptor that one channel's eviction frees goes to that channel's
// waiting peer; the other channel, whose table holds nothing to evict, must
// not take it and so leave the first channel's peer waiting for good.
TEST_F(NodeOutOfDescriptors, EachChannelsEvictionServesItsOwnPeer)
{
    for (int k = 0; k < 3; ++k) {
        connect_comm();
        BEFE_accept();
    }
    ASSERT_EQ(stored_count(new_commcs), 3);
    const std::uint16_t comm_waiting_port = local_port(connect_comm());
    for (int k = 0; k < 3; ++k)
        connect_client(BEFE_DATA_PORT, listen_data_sck, k);
    use_up_descriptors();

    for (int pass = 0; pass < 20; ++pass)
        BEFE_accept();
    EXPECT_TRUE(holds_client(new_commcs, comm_waiting_port));
    EXPECT_EQ(stored_count(new_commcs), 3);
    EXPECT_EQ(stored_count(new_datacs), 0);

    free_one_descriptor();
    BEFE_accept();
    EXPECT_EQ(stored_count(new_datacs), 1);
    release_descriptors();
    EXPECT_EQ(pending_connections(listen_comm_sck), 0);
    EXPECT_EQ(pending_connections(listen_data_sck), 2);
}

} // namespace
