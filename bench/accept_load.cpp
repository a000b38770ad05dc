// The load of the accept benchmark, in a process of its own. In turns: while
// the loop under test sleeps, it connects until each of the two listen queues
// holds the node's backlog (20), then wakes the loop for 20 passes, each of
// which finds a connection waiting on both ports. A queue is never offered
// more than it holds, so the kernel drops no connection, and the loop never
// waits for one: its own speed sets the rate.
//   usage: accept_load GATE_FD COMM_LISTENER_FD DATA_LISTENER_FD CONNECTIONS_PER_PORT
// The listeners are the benchmark's, inherited; the load reads their queue
// lengths through them and never accepts.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <thread>

#include "BEFE_node.h"
#include "accept_gate.h"
#include "support/loopback.h"

namespace {

// Client ends stay open this long (in later connections to their port), well
// past the table's 64 slots, so the loop's evictions close live connections.
constexpr std::size_t open_window = 256;

struct Channel {
    int listener = -1;
    std::uint16_t port = 0;
    std::deque<int> clients; // the most recent client ends, oldest first
};

// A close that resets the connection: neither end is left in TIME_WAIT, so
// the load can go on without running out of ports.
void close_with_reset(int sck)
{
    const linger now{1, 0};
    setsockopt(sck, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(sck);
}

bool connect_one(Channel& channel)
{
    const int sck = connect_loopback(channel.port);
    if (sck < 0)
        return false;
    channel.clients.push_back(sck);
    if (channel.clients.size() > open_window) {
        close_with_reset(channel.clients.front());
        channel.clients.pop_front();
    }
    return true;
}

bool parse(const char* text, std::int64_t& value)
{
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    return error == std::errc() && last == end && value >= 0;
}

// Waits until the loop has ended its turn (or has not started one), and
// checks that it left both queues empty.
bool wait_stopped(const AcceptGate& gate, const Channel (&channels)[2])
{
    while (gate.step.load(std::memory_order_acquire) != gate_stopped)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    return std::all_of(std::begin(channels), std::end(channels), [](const Channel& channel) {
        return pending_connections(channel.listener) == 0;
    });
}

// One turn: fills both queues to the backlog while the loop sleeps, then
// wakes it.
bool one_turn(AcceptGate& gate, Channel (&channels)[2])
{
    if (!wait_stopped(gate, channels))
        return false;
    for (int k = 0; k < BEFE_LISTEN_BACKLOG; ++k) {
        for (Channel& channel : channels) {
            if (!connect_one(channel))
                return false;
        }
    }
    // A handshake may finish a moment after its connect returns.
    for (const Channel& channel : channels) {
        if (!wait_pending_at_least(channel.listener, BEFE_LISTEN_BACKLOG))
            return false;
        const int pending = pending_connections(channel.listener);
        gate.max_pending = std::max(gate.max_pending, pending);
        gate.queued += pending;
    }
    gate.step.store(gate_run, std::memory_order_release);
    gate_wake(gate.step);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::int64_t gate_fd = 0;
    std::int64_t comm_fd = 0;
    std::int64_t data_fd = 0;
    std::int64_t per_port = 0;
    if (argc != 5 || !parse(argv[1], gate_fd) || !parse(argv[2], comm_fd) ||
        !parse(argv[3], data_fd) || !parse(argv[4], per_port)) {
        std::fputs("usage: accept_load GATE_FD COMM_LISTENER_FD DATA_LISTENER_FD "
                   "CONNECTIONS_PER_PORT\n",
                   stderr);
        return 2;
    }
    void* shared = mmap(nullptr, sizeof(AcceptGate), PROT_READ | PROT_WRITE, MAP_SHARED,
                        static_cast<int>(gate_fd), 0);
    if (shared == MAP_FAILED) {
        std::perror("accept_load: mmap");
        return 1;
    }
    auto& gate = *static_cast<AcceptGate*>(shared);
    Channel channels[2];
    channels[0].listener = static_cast<int>(comm_fd);
    channels[1].listener = static_cast<int>(data_fd);
    for (Channel& channel : channels)
        channel.port = local_port(channel.listener);

    bool ok = channels[0].port != 0 && channels[1].port != 0;
    while (ok && gate.queued < 2 * per_port)
        ok = one_turn(gate, channels);
    ok = wait_stopped(gate, channels) && ok;
    gate.failed = ok ? 0 : 1;
    gate.step.store(gate_finish, std::memory_order_release);
    gate_wake(gate.step);
    for (Channel& channel : channels) {
        for (const int client : channel.clients)
            close_with_reset(client);
    }
    return ok ? 0 : 1;
}
