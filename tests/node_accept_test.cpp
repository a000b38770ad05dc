// The accept pass on a running node: order and pace of accepts, what a slot
// holds, eviction of the 65th connection, the passes that accept nothing, a
// process without standard input, and what a program the process starts
// inherits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "BEFE_node.h"
#include "support/loopback.h"
#include "support/node_ports_lock.h"
#include "support/node_state.h"
#include "support/run_program.h"

namespace {

struct Channel {
    const char* name;
    std::uint16_t port;
    BEFE_conn (&table)[BEFE_CONN_SLOTS];
    std::int32_t& cursor;
    std::int32_t& listener;
};

Channel comm_channel()
{
    return {"comm", BEFE_COMM_PORT, new_commcs, newconn_comm_pos, listen_comm_sck};
}

Channel data_channel()
{
    return {"data", BEFE_DATA_PORT, new_datacs, newconn_data_pos, listen_data_sck};
}

class NodeAccept : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!hold_node_ports_or_skip(std::chrono::seconds(NODE_PORTS_PATIENCE_SECONDS)))
            return;
        ASSERT_NO_FATAL_FAILURE(start_node_with_stdin_open());
    }
    void TearDown() override
    {
        for (const int client : clients)
            close(client);
        reset_node();
    }

    // Opens count connections to port and waits until the kernel has queued
    // them all for the node. Returns them in the order they were made.
    std::vector<int> connect_many(const Channel& channel, int count)
    {
        std::vector<int> made;
        for (int k = 0; k < count; ++k) {
            const int client = connect_loopback(channel.port);
            EXPECT_GE(client, 0) << channel.name;
            if (client < 0)
                break;
            clients.push_back(client);
            made.push_back(client);
        }
        EXPECT_TRUE(wait_pending_at_least(channel.listener, count)) << channel.name;
        return made;
    }

    // Runs passes until the channel's accept queue is empty (bounded).
    static void accept_all(const Channel& channel)
    {
        for (int pass = 0; pass < 1000 && pending_connections(channel.listener) > 0; ++pass)
            BEFE_accept();
        EXPECT_EQ(pending_connections(channel.listener), 0) << channel.name;
    }

    std::vector<int> clients;
};

std::uint16_t slot_port(const BEFE_conn& slot)
{
    return ntohs(slot.addr.sin_port);
}

TEST_F(NodeAccept, ServesCommBeforeDataAndOneConnectionPerChannelPerPass)
{
    const std::vector<int> comm_clients = connect_many(comm_channel(), 2);
    const std::vector<int> data_clients = connect_many(data_channel(), 2);
    ASSERT_EQ(comm_clients.size(), 2U);
    ASSERT_EQ(data_clients.size(), 2U);

    BEFE_accept();
    EXPECT_EQ(stored_count(new_commcs), 1);
    EXPECT_EQ(stored_count(new_datacs), 1);
    EXPECT_EQ(pending_connections(listen_comm_sck), 1);
    EXPECT_EQ(pending_connections(listen_data_sck), 1);
    // Each accept takes the lowest free descriptor, so the channel served
    // first holds the lower one.
    EXPECT_LT(new_commcs[0].sck, new_datacs[0].sck);
    // The queue is served in arrival order.
    EXPECT_EQ(slot_port(new_commcs[0]), local_port(comm_clients[0]));
    EXPECT_EQ(slot_port(new_datacs[0]), local_port(data_clients[0]));

    BEFE_accept();
    EXPECT_EQ(slot_port(new_commcs[1]), local_port(comm_clients[1]));
    EXPECT_EQ(slot_port(new_datacs[1]), local_port(data_clients[1]));
    EXPECT_EQ(newconn_comm_pos, 2);
    EXPECT_EQ(newconn_data_pos, 2);
    EXPECT_EQ(pending_connections(listen_comm_sck), 0);
    EXPECT_EQ(pending_connections(listen_data_sck), 0);
}

TEST_F(NodeAccept, StoresThePeerAddressTheTimeAndZeroAux)
{
    for (const Channel& channel : {comm_channel(), data_channel()}) {
        SCOPED_TRACE(channel.name);
        // Old values in the slot that must be overwritten, and one that must not.
        channel.table[0].aux = 77;
        channel.table[0].since = 1;
        channel.table[0].reserved = 99;
        const std::vector<int> made = connect_many(channel, 1);
        ASSERT_EQ(made.size(), 1U);

        const std::time_t before = std::time(nullptr);
        BEFE_accept();
        const std::time_t after = std::time(nullptr);

        const BEFE_conn& slot = channel.table[0];
        ASSERT_GT(slot.sck, 0);
        EXPECT_EQ(local_port(slot.sck), channel.port);
        EXPECT_EQ(slot.addr.sin_family, AF_INET);
        EXPECT_EQ(ntohl(slot.addr.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_EQ(slot_port(slot), local_port(made[0]));
        EXPECT_GE(slot.since, before);
        EXPECT_LE(slot.since, after);
        EXPECT_EQ(slot.aux, 0);
        EXPECT_EQ(slot.reserved, 99);
        EXPECT_EQ(channel.cursor, 1);
    }
}

TEST_F(NodeAccept, TheSixtyFifthDataConnectionEvictsTheOldestAndLeavesCommAlone)
{
    const std::vector<int> comm_clients = connect_many(comm_channel(), 3);
    accept_all(comm_channel());
    ASSERT_EQ(stored_count(new_commcs), 3);
    BEFE_conn comm_before[BEFE_CONN_SLOTS];
    std::memcpy(comm_before, new_commcs, sizeof comm_before);
    const std::int32_t comm_cursor_before = newconn_comm_pos;

    // Paced: the kernel queues at most 20 connections per port.
    std::vector<int> data_clients;
    for (int burst = 0; burst < 4; ++burst) {
        for (const int client : connect_many(data_channel(), 16))
            data_clients.push_back(client);
        accept_all(data_channel());
    }
    ASSERT_EQ(stored_count(new_datacs), BEFE_CONN_SLOTS);
    for (std::int32_t k = 0; k < BEFE_CONN_SLOTS; ++k)
        ASSERT_EQ(slot_port(new_datacs[k]), local_port(data_clients[static_cast<std::size_t>(k)]));

    const struct {
        const char* name;
        std::vector<std::int32_t> oldest; // slots made older than the rest
        std::int32_t victim;
    } evictions[] = {
        {"two equally oldest: the lower index goes", {40, 17}, 17},
        {"all equally old: slot 0 goes", {}, 0},
    };
    for (const auto& e : evictions) {
        SCOPED_TRACE(e.name);
        const std::time_t now = std::time(nullptr);
        for (BEFE_conn& slot : new_datacs)
            slot.since = now;
        for (const std::int32_t k : e.oldest)
            new_datacs[k].since = now - 5;
        BEFE_conn data_before[BEFE_CONN_SLOTS];
        std::memcpy(data_before, new_datacs, sizeof data_before);
        std::vector<int> holders;
        for (const BEFE_conn& slot : new_datacs) {
            for (const int client : data_clients) {
                if (local_port(client) == slot_port(slot))
                    holders.push_back(client);
            }
        }
        ASSERT_EQ(holders.size(), static_cast<std::size_t>(BEFE_CONN_SLOTS));

        const std::vector<int> newcomer = connect_many(data_channel(), 1);
        ASSERT_EQ(newcomer.size(), 1U);
        data_clients.push_back(newcomer[0]);
        BEFE_accept();

        EXPECT_EQ(newconn_data_pos, e.victim + 1);
        EXPECT_EQ(slot_port(new_datacs[e.victim]), local_port(newcomer[0]));
        EXPECT_TRUE(saw_close(holders[static_cast<std::size_t>(e.victim)],
                              std::chrono::milliseconds(1000)));
        for (std::int32_t k = 0; k < BEFE_CONN_SLOTS; ++k) {
            if (k == e.victim)
                continue;
            EXPECT_TRUE(same_slot(new_datacs[k], data_before[k])) << "slot " << k;
            EXPECT_FALSE(saw_close(holders[static_cast<std::size_t>(k)])) << "slot " << k;
        }
        EXPECT_TRUE(same_table(comm_before, new_commcs));
        EXPECT_EQ(newconn_comm_pos, comm_cursor_before);
        for (const int client : comm_clients)
            EXPECT_FALSE(saw_close(client));
    }
}

// A pass with nothing to accept waits its 1 ms, not longer and not less
// (a loop that did not wait would spin), and changes nothing, with or
// without listeners.
TEST_F(NodeAccept, APassWithNothingPendingWaitsAboutOneMillisecond)
{
    for (const bool with_listeners : {true, false}) {
        SCOPED_TRACE(with_listeners ? "with listeners" : "without listeners");
        if (!with_listeners)
            reset_node();
        constexpr int passes = 20;
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; ++pass)
            BEFE_accept();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, passes * std::chrono::milliseconds(1));
        EXPECT_LT(elapsed, passes * std::chrono::milliseconds(50));
        EXPECT_EQ(stored_count(new_commcs), 0);
        EXPECT_EQ(stored_count(new_datacs), 0);
        EXPECT_EQ(newconn_comm_pos, 0);
        EXPECT_EQ(newconn_data_pos, 0);
    }
}

// A process that detached from its terminal has closed standard input, so
// descriptor 0 is free: taken by the comm listener when it was closed before
// start-up, else handed to every accepted connection. Descriptor 0 marks a
// free slot, so such a connection is stored under another descriptor, and 0
// is closed again for the next one. Every peer is stored and stays open.
TEST_F(NodeAccept, WithStandardInputClosedEveryPeerIsStored)
{
    for (const bool before_start_up : {true, false}) {
        SCOPED_TRACE(before_start_up ? "closed before start-up" : "closed after start-up");
        // The clients' sockets are made while 0 is open, or one would take it.
        constexpr int peers = 5;
        std::vector<int> made;
        for (int k = 0; k < peers; ++k) {
            made.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_GE(made.back(), 0);
            clients.push_back(made.back());
        }
        const int saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved_stdin, 0);
        if (before_start_up)
            reset_node();
        close(STDIN_FILENO);
        if (before_start_up) {
            ASSERT_EQ(BEFE_node_init(), 0);
            EXPECT_EQ(listen_comm_sck, STDIN_FILENO);
        }
        for (const int client : made)
            ASSERT_TRUE(connect_loopback_socket(client, BEFE_COMM_PORT));
        ASSERT_TRUE(wait_pending_at_least(listen_comm_sck, peers));

        for (int pass = 0; pass < peers; ++pass)
            BEFE_accept();
        const bool zero_open = is_open(STDIN_FILENO);
        EXPECT_EQ(stored_count(new_commcs), peers);
        for (const int client : made) {
            EXPECT_FALSE(saw_close(client, std::chrono::milliseconds(50)));
            bool stored_open = false;
            for (const BEFE_conn& slot : new_commcs) {
                if (slot.sck != 0 && slot_port(slot) == local_port(client))
                    stored_open = is_open(slot.sck) && local_port(slot.sck) == BEFE_COMM_PORT;
            }
            EXPECT_TRUE(stored_open);
        }

        reset_node();
        EXPECT_EQ(zero_open, before_start_up);
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        ASSERT_EQ(BEFE_node_init(), 0);
    }
}

// Which of the given descriptors a program started now would find open:
// a child execs a shell that looks each one up in its own /proc entry, with
// builtins only, so that it opens nothing that could take one of the numbers.
std::vector<int> open_in_started_program(const std::vector<int>& fds)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {-1};
    std::vector<std::string> args = {
        "-c", "for fd; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; exit 0", "sh"};
    for (const int fd : fds)
        args.push_back(std::to_string(fd));
    CommandLine command;
    make_command_line("/bin/sh", args, command);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv("/bin/sh", command.argv.data());
        _exit(127);
    }
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        return {-1};
    }
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = -1;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1};
    std::vector<int> open;
    std::istringstream lines(text);
    int fd = 0;
    while (lines >> fd)
        open.push_back(fd);
    return open;
}

// The listeners and every stored connection are closed on exec: a program
// that the process embedding the node starts must not hold the node's ports
// or its peers' connections open.
TEST_F(NodeAccept, NothingTheNodeHoldsReachesAProgramItStarts)
{
    connect_many(comm_channel(), 1);
    connect_many(data_channel(), 1);
    BEFE_accept();
    // One more moved off descriptor 0.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    const int saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved_stdin, 0);
    close(STDIN_FILENO);
    ASSERT_TRUE(connect_loopback_socket(client, BEFE_COMM_PORT));
    ASSERT_TRUE(wait_pending_at_least(listen_comm_sck, 1));
    BEFE_accept();
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    ASSERT_EQ(stored_count(new_commcs), 2);
    ASSERT_EQ(stored_count(new_datacs), 1);

    const std::vector<int> held = {listen_comm_sck, listen_data_sck, new_commcs[0].sck,
                                   new_commcs[1].sck, new_datacs[0].sck};
    for (const int fd : held)
        ASSERT_TRUE(is_open(fd)) << fd;
    EXPECT_EQ(open_in_started_program(held), std::vector<int>{});
}

// The wait covers descriptors up to the higher listener's, whichever channel
// holds it: a comm listener above the data listener is still waited on.
TEST_F(NodeAccept, ACommListenerAboveTheDataListenerIsWaitedOn)
{
    const int high = 900;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur <= static_cast<rlim_t>(high))
        GTEST_SKIP() << "descriptor limit too low";
    ASSERT_EQ(dup2(listen_comm_sck, high), high);
    close(listen_comm_sck);
    listen_comm_sck = high;
    ASSERT_LT(listen_data_sck, listen_comm_sck);

    connect_many(comm_channel(), 1);
    for (int pass = 0; pass < 5 && stored_count(new_commcs) == 0; ++pass)
        BEFE_accept();
    EXPECT_EQ(stored_count(new_commcs), 1);
}

// FD_SET on a descriptor at or past FD_SETSIZE would write past the set;
// such a listener is left out of the wait, and its connection stays queued.
TEST_F(NodeAccept, AListenerPastTheSelectSetIsNotWaitedOn)
{
    const int high = FD_SETSIZE + 8;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
        if (limit.rlim_max <= static_cast<rlim_t>(high))
            GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_EQ(dup2(listen_data_sck, high), high);
    close(listen_data_sck);
    listen_data_sck = high;

    const std::vector<int> made = connect_many(data_channel(), 1);
    ASSERT_EQ(made.size(), 1U);
    for (int pass = 0; pass < 5; ++pass)
        BEFE_accept();
    EXPECT_EQ(stored_count(new_datacs), 0);
    EXPECT_EQ(pending_connections(listen_data_sck), 1);
}

} // namespace
