// Node start-up: the two listeners, a port that is taken, a restart right
// after connections were closed, and the TLS context.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BEFE_node.h"
#include "support/loopback.h"
#include "support/node_ports_lock.h"
#include "support/node_state.h"

namespace {

class NodeStartUp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        hold_node_ports_or_skip(std::chrono::seconds(NODE_PORTS_PATIENCE_SECONDS));
    }
    void TearDown() override { reset_node(); }
};

// The local ports of every listening socket this process holds.
std::multiset<std::uint16_t> listening_ports()
{
    std::multiset<std::uint16_t> ports;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return ports;
    while (const dirent* entry = readdir(dir)) {
        const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        if (entry->d_name[0] != '.' && fd != dirfd(dir) && is_listening(fd))
            ports.insert(local_port(fd));
    }
    closedir(dir);
    return ports;
}

// Connects once to each port, waits until each channel that has a listener
// has its connection queued, and runs two passes. Returns how many
// connections each table then holds, or -1s when a connection failed.
std::pair<std::int32_t, std::int32_t> connect_to_both_and_accept()
{
    const int comm_client = connect_loopback(BEFE_COMM_PORT);
    const int data_client = connect_loopback(BEFE_DATA_PORT);
    bool queued = comm_client >= 0 && data_client >= 0;
    for (const std::int32_t listener : {listen_comm_sck, listen_data_sck}) {
        if (listener >= 0)
            queued = queued && wait_pending_at_least(listener, 1);
    }
    std::pair<std::int32_t, std::int32_t> stored{-1, -1};
    if (queued) {
        BEFE_accept();
        BEFE_accept();
        stored = {stored_count(new_commcs), stored_count(new_datacs)};
    }
    close(comm_client);
    close(data_client);
    return stored;
}

TEST_F(NodeStartUp, ListensOnBothPortsAndAcceptsOnBoth)
{
    ASSERT_EQ(BEFE_node_init(), 0);
    EXPECT_EQ(local_port(listen_comm_sck), BEFE_COMM_PORT);
    EXPECT_EQ(local_port(listen_data_sck), BEFE_DATA_PORT);
    EXPECT_EQ(listening_ports(), (std::multiset<std::uint16_t>{BEFE_COMM_PORT, BEFE_DATA_PORT}));
    EXPECT_EQ(connect_to_both_and_accept(), std::make_pair(1, 1));
}

// A listener set up the plain way, as the node's are but without any option,
// on 127.0.0.1 and a port the kernel picks; or -1.
int plain_listener()
{
    const int sck = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sck >= 0 && bind(sck, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(sck, BEFE_LISTEN_BACKLOG) == 0)
        return sck;
    if (sck >= 0)
        close(sck);
    return -1;
}

struct SocketOption {
    const char* name;
    int level;
    int option;
};

// The bytes getsockopt reports for option on sck; empty when it fails.
std::vector<unsigned char> option_bytes(int sck, const SocketOption& option)
{
    std::vector<unsigned char> value(64);
    auto len = static_cast<socklen_t>(value.size());
    if (getsockopt(sck, option.level, option.option, value.data(), &len) != 0)
        return {};
    value.resize(len);
    return value;
}

int int_option(int sck, int level, int option)
{
    int value = -1;
    socklen_t len = sizeof value;
    if (getsockopt(sck, level, option, &value, &len) != 0)
        return -1;
    return value;
}

TEST_F(NodeStartUp, ListenersQueueTheirBacklog)
{
    ASSERT_EQ(BEFE_node_init(), 0);
    for (const std::int32_t listener : {listen_comm_sck, listen_data_sck}) {
        const int backlog = listen_backlog(listener);
        if (backlog < 0)
            GTEST_SKIP() << "TCP_INFO does not reach this process (as under an emulator)";
        EXPECT_EQ(backlog, BEFE_LISTEN_BACKLOG);
    }
}

// Address reuse is the listeners' one socket option: every other option
// that can be read back is as on a listener set up without any. They do not
// block, so that a peer gone by the accept can't stall the loop, and are
// closed on exec; no other descriptor flag or status flag is set.
TEST_F(NodeStartUp, ListenersSetAddressReuseNonBlockingAndCloseOnExecOnly)
{
    ASSERT_EQ(BEFE_node_init(), 0);
    const int plain = plain_listener();
    ASSERT_GE(plain, 0);
    EXPECT_EQ(int_option(plain, SOL_SOCKET, SO_REUSEADDR), 0);
    const SocketOption options[] = {
        {"SO_TYPE", SOL_SOCKET, SO_TYPE},
        {"SO_PROTOCOL", SOL_SOCKET, SO_PROTOCOL},
        {"SO_DOMAIN", SOL_SOCKET, SO_DOMAIN},
        {"SO_REUSEPORT", SOL_SOCKET, SO_REUSEPORT},
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE},
        {"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST},
        {"SO_DONTROUTE", SOL_SOCKET, SO_DONTROUTE},
        {"SO_OOBINLINE", SOL_SOCKET, SO_OOBINLINE},
        {"SO_LINGER", SOL_SOCKET, SO_LINGER},
        {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF},
        {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF},
        {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT},
        {"SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO},
        {"SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO},
        {"SO_PRIORITY", SOL_SOCKET, SO_PRIORITY},
        {"SO_MARK", SOL_SOCKET, SO_MARK},
        {"SO_TIMESTAMP", SOL_SOCKET, SO_TIMESTAMP},
        {"SO_PASSCRED", SOL_SOCKET, SO_PASSCRED},
        {"SO_BUSY_POLL", SOL_SOCKET, SO_BUSY_POLL},
        {"SO_BINDTODEVICE", SOL_SOCKET, SO_BINDTODEVICE},
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY},
        {"TCP_CORK", IPPROTO_TCP, TCP_CORK},
        {"TCP_MAXSEG", IPPROTO_TCP, TCP_MAXSEG},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT},
        {"TCP_SYNCNT", IPPROTO_TCP, TCP_SYNCNT},
        {"TCP_LINGER2", IPPROTO_TCP, TCP_LINGER2},
        {"TCP_DEFER_ACCEPT", IPPROTO_TCP, TCP_DEFER_ACCEPT},
        {"TCP_WINDOW_CLAMP", IPPROTO_TCP, TCP_WINDOW_CLAMP},
        {"TCP_QUICKACK", IPPROTO_TCP, TCP_QUICKACK},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT},
        {"TCP_FASTOPEN", IPPROTO_TCP, TCP_FASTOPEN},
        {"TCP_NOTSENT_LOWAT", IPPROTO_TCP, TCP_NOTSENT_LOWAT},
        {"TCP_CONGESTION", IPPROTO_TCP, TCP_CONGESTION},
        {"IP_TOS", IPPROTO_IP, IP_TOS},
        {"IP_TTL", IPPROTO_IP, IP_TTL},
        {"IP_FREEBIND", IPPROTO_IP, IP_FREEBIND},
        {"IP_TRANSPARENT", IPPROTO_IP, IP_TRANSPARENT},
        {"IP_MTU_DISCOVER", IPPROTO_IP, IP_MTU_DISCOVER},
        {"IP_BIND_ADDRESS_NO_PORT", IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT},
        {"IP_RECVTOS", IPPROTO_IP, IP_RECVTOS},
    };
    const struct {
        const char* name;
        std::int32_t listener;
        std::uint16_t port;
    } channels[] = {
        {"comm", listen_comm_sck, BEFE_COMM_PORT},
        {"data", listen_data_sck, BEFE_DATA_PORT},
    };
    for (const auto& channel : channels) {
        SCOPED_TRACE(channel.name);
        ASSERT_GE(channel.listener, 0);
        EXPECT_EQ(local_port(channel.listener), channel.port);
        EXPECT_EQ(int_option(channel.listener, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(int_option(channel.listener, SOL_SOCKET, SO_REUSEPORT), 0);
        const int flags = fcntl(channel.listener, F_GETFL);
        ASSERT_NE(flags, -1);
        EXPECT_EQ(flags, fcntl(plain, F_GETFL) | O_NONBLOCK);
        EXPECT_EQ(fcntl(channel.listener, F_GETFD), FD_CLOEXEC);
        for (const SocketOption& option : options) {
            EXPECT_EQ(option_bytes(channel.listener, option), option_bytes(plain, option))
                << option.name;
        }
    }
    close(plain);
}

// A taken port leaves its channel without a listener; start-up still
// succeeds, the other channel works, and no socket is left to listen on a
// port the kernel would pick at random.
TEST_F(NodeStartUp, ReturnsZeroWhenAPortIsTaken)
{
    const struct {
        const char* name;
        bool comm_taken;
        bool data_taken;
    } cases[] = {
        {"comm port taken", true, false},
        {"data port taken", false, true},
        {"both ports taken", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The holder asks for address reuse too: Linux still refuses the node.
        std::multiset<std::uint16_t> expected_ports;
        std::vector<int> holders;
        for (const auto& [taken, port] : {std::make_pair(c.comm_taken, BEFE_COMM_PORT),
                                          std::make_pair(c.data_taken, BEFE_DATA_PORT)}) {
            expected_ports.insert(port);
            if (taken) {
                holders.push_back(listen_on(port, true));
                ASSERT_GE(holders.back(), 0);
            }
        }

        ASSERT_EQ(BEFE_node_init(), 0);
        EXPECT_EQ(listen_comm_sck < 0, c.comm_taken);
        EXPECT_EQ(listen_data_sck < 0, c.data_taken);
        EXPECT_EQ(listening_ports(), expected_ports);
        EXPECT_NE(ctx, nullptr);
        // A connection to a taken port reaches the holder, not the node.
        EXPECT_EQ(connect_to_both_and_accept(),
                  std::make_pair(c.comm_taken ? 0 : 1, c.data_taken ? 0 : 1));

        for (const int holder : holders)
            close(holder);
        reset_node();
    }
}

// True if a connection in TIME_WAIT holds local port `port` on 127.0.0.1.
bool time_wait_on(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // header
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "06")
            return true;
    }
    return false;
}

// Connects to port, retrying while the node in another process starts.
int connect_when_listening(std::uint16_t port)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int client = connect_loopback(port);
        if (client >= 0)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A node that evicted a connection leaves it in TIME_WAIT on its port; a
// node started again at once must still get both ports.
TEST_F(NodeStartUp, ARestartedNodeGetsBothPortsWhileClosedConnectionsLinger)
{
    const pid_t first_node = fork();
    ASSERT_GE(first_node, 0);
    if (first_node == 0) {
        alarm(30); // never outlives a test that lost track of it
        BEFE_node_init();
        BEFE_node_loop();
    }

    std::vector<int> clients;
    const int oldest = connect_when_listening(BEFE_DATA_PORT);
    const int comm_client = connect_when_listening(BEFE_COMM_PORT);
    bool evicted = false;
    if (oldest >= 0 && comm_client >= 0) {
        clients = {oldest, comm_client};
        // 64 more data connections fill the table past its last slot; the
        // short pauses keep the kernel's queue far from its limit.
        for (int k = 0; k < BEFE_CONN_SLOTS; ++k) {
            clients.push_back(connect_loopback(BEFE_DATA_PORT));
            if (k % 16 == 15)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        evicted = saw_close(oldest, std::chrono::seconds(5));
    }
    // The evicted connection's node side now waits out TIME_WAIT.
    for (const int client : clients)
        close(client);
    kill(first_node, SIGKILL);
    waitpid(first_node, nullptr, 0);
    ASSERT_GE(oldest, 0);
    ASSERT_GE(comm_client, 0);
    ASSERT_TRUE(evicted);
    ASSERT_TRUE(time_wait_on(BEFE_DATA_PORT));

    ASSERT_EQ(BEFE_node_init(), 0);
    ASSERT_GE(listen_comm_sck, 0);
    ASSERT_GE(listen_data_sck, 0);
    EXPECT_EQ(connect_to_both_and_accept(), std::make_pair(1, 1));
}

// With the lowest free descriptor past FD_SETSIZE, neither listener could be
// waited on: start-up closes both and still returns 0, and the loop still
// waits instead of spinning.
TEST_F(NodeStartUp, ListenersPastTheSelectSetAreClosed)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = FD_SETSIZE + 16;
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max < needed)
            GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> fillers;
    for (int fd = 0; fd >= 0 && fd < FD_SETSIZE - 1;) {
        fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        fillers.push_back(fd);
    }
    const int open_before = open_descriptor_count();

    EXPECT_EQ(BEFE_node_init(), 0);
    EXPECT_EQ(listen_comm_sck, -1);
    EXPECT_EQ(listen_data_sck, -1);
    EXPECT_TRUE(listening_ports().empty());
    EXPECT_EQ(connect_loopback(BEFE_COMM_PORT), -1);
    const auto start = std::chrono::steady_clock::now();
    BEFE_accept();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
    EXPECT_EQ(open_descriptor_count(), open_before);

    for (const int fd : fillers)
        close(fd);
}

TEST_F(NodeStartUp, TheTlsContextSpeaksOnlyTls10AtTheLibrarysSecurityLevel)
{
    ASSERT_EQ(BEFE_node_init(), 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_VERSION);

    SSL_CTX* plain = SSL_CTX_new(TLS_method());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), SSL_CTX_get_security_level(plain));
    SSL_CTX_free(plain);
}

} // namespace
