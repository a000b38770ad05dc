// A bounded storm: thousands of connections per channel while the loop runs,
// then a check that the tables, the clients and the descriptors agree.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "BEFE_node.h"
#include "support/loopback.h"
#include "support/node_ports_lock.h"
#include "support/node_state.h"

namespace {

constexpr int connections_per_channel = 2000;
// The kernel queues 20 connections per port; a client that queues more
// makes it drop SYNs and retry them a second or more later.
constexpr int burst = 16;

struct ClientSide {
    std::uint16_t port;
    int listener;           // the node's listener, read-only: to pace bursts
    std::vector<int> open;  // connections the node has not closed, oldest first
    int made = 0;           // connections opened in all
    int closed_by_node = 0; // connections whose close the client saw
    bool connect_failed = false;
};

// Closes, and counts, the connections whose close has reached the client.
void sweep(ClientSide& side, std::chrono::milliseconds wait)
{
    std::vector<int> still_open;
    for (const int client : side.open) {
        if (saw_close(client, wait)) {
            close(client);
            ++side.closed_by_node;
        } else {
            still_open.push_back(client);
        }
    }
    side.open = still_open;
}

// The storm's client: bursts of connections on both ports, each burst sent
// only when the node has taken the previous one off the kernel's queues.
void storm(ClientSide& comm, ClientSide& data, std::atomic<bool>& done)
{
    while (comm.made < connections_per_channel || data.made < connections_per_channel) {
        for (ClientSide* side : {&comm, &data}) {
            for (int k = 0; k < burst && side->made < connections_per_channel; ++k) {
                const int client = connect_loopback(side->port);
                if (client < 0) {
                    side->connect_failed = true;
                    continue;
                }
                side->open.push_back(client);
                ++side->made;
            }
        }
        if (!wait_pending_at_most(comm.listener, 0) || !wait_pending_at_most(data.listener, 0))
            break;
        sweep(comm, std::chrono::milliseconds(0));
        sweep(data, std::chrono::milliseconds(0));
        if (comm.connect_failed || data.connect_failed)
            break;
    }
    done = true;
}

TEST(NodeStorm, TablesStayBoundedAndEveryEvictedClientSeesItsClose)
{
    if (!hold_node_ports_or_skip(std::chrono::seconds(NODE_PORTS_PATIENCE_SECONDS)))
        return;
    const int open_at_start = open_descriptor_count();
    ASSERT_EQ(BEFE_node_init(), 0);
    ASSERT_GE(listen_comm_sck, 0);
    ASSERT_GE(listen_data_sck, 0);

    ClientSide comm{BEFE_COMM_PORT, listen_comm_sck, {}, 0, 0, false};
    ClientSide data{BEFE_DATA_PORT, listen_data_sck, {}, 0, 0, false};
    std::atomic<bool> done{false};
    std::thread client(storm, std::ref(comm), std::ref(data), std::ref(done));
    // The loop's body, run until the client is through and nothing is queued.
    while (!done || pending_connections(listen_comm_sck) > 0 ||
           pending_connections(listen_data_sck) > 0) {
        BEFE_accept();
        BEFE_process_comm();
        BEFE_process_data();
    }
    client.join();

    for (ClientSide* side : {&comm, &data}) {
        SCOPED_TRACE(side->port);
        BEFE_conn(&table)[BEFE_CONN_SLOTS] = side == &comm ? new_commcs : new_datacs;
        EXPECT_FALSE(side->connect_failed);
        EXPECT_EQ(side->made, connections_per_channel);

        // Closes still in flight arrive within the wait; the table's own
        // connections never close.
        sweep(*side, std::chrono::milliseconds(20));
        std::set<std::uint16_t> stored_ports;
        for (const BEFE_conn& slot : table) {
            ASSERT_NE(slot.sck, 0);
            EXPECT_TRUE(is_open(slot.sck));
            EXPECT_EQ(local_port(slot.sck), side->port);
            stored_ports.insert(ntohs(slot.addr.sin_port));
        }
        std::set<std::uint16_t> open_ports;
        for (const int client_sck : side->open)
            open_ports.insert(local_port(client_sck));
        EXPECT_EQ(stored_ports, open_ports);
        EXPECT_EQ(side->closed_by_node, side->made - BEFE_CONN_SLOTS);

        for (const int client_sck : side->open)
            close(client_sck);
    }
    // The node holds its two listeners and its 128 connections, nothing more.
    EXPECT_EQ(open_descriptor_count(), open_at_start + 2 + 2 * BEFE_CONN_SLOTS);
    reset_node();
    EXPECT_EQ(open_descriptor_count(), open_at_start);
}

} // namespace
