// The load of the accept benchmark, in a process of its own. In turns: while
// the loop under test is held, it connects until each of the two listen
// queues holds the node's backlog, then lets the loop run and times how long
// it takes to empty both. A queue is never offered more than it holds, so
// the kernel drops no connection, and the loop never waits for one while it
// is timed: its own speed sets the rate.
//   usage: accept_load GATE_FD COMM_LISTENER_FD DATA_LISTENER_FD CONNECTIONS_PER_PORT
// The listeners are the benchmark's, inherited; the load reads their queue
// lengths through them and never accepts.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "BEFE_node.h"
#include "accept_gate.h"
#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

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

void wait_for_step(const AcceptGate& gate, std::uint32_t step)
{
    while (gate.step.load(std::memory_order_acquire) != step)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// Polls until both queues are empty, or the limit has passed. Returns the
// time they were seen empty; max_pending grows to the largest length read.
bool wait_both_empty(Channel (&channels)[2], std::int32_t& max_pending, Clock::time_point& empty)
{
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        int total = 0;
        for (const Channel& channel : channels) {
            const int pending = pending_connections(channel.listener);
            if (pending < 0)
                return false;
            max_pending = std::max(max_pending, pending);
            total += pending;
        }
        empty = Clock::now();
        if (total == 0)
            return true;
        if (empty > limit)
            return false;
    }
}

// One turn: fills both queues to the backlog while the loop is held, runs the
// loop until they are empty, and asks it to stop again, waking it with one
// more connection (accepted outside the timed part) rather than leaving it
// to sleep out its wait.
bool one_turn(AcceptGate& gate, Channel (&channels)[2], std::int64_t& made)
{
    wait_for_step(gate, gate_stopped);
    for (Channel& channel : channels) {
        const int pending = pending_connections(channel.listener);
        if (pending < 0 || pending > BEFE_LISTEN_BACKLOG)
            return false;
        for (int k = pending; k < BEFE_LISTEN_BACKLOG; ++k) {
            if (!connect_one(channel))
                return false;
            ++made;
        }
    }
    // A handshake may finish a moment after its connect returns.
    for (const Channel& channel : channels) {
        if (!wait_pending_at_least(channel.listener, BEFE_LISTEN_BACKLOG))
            return false;
        gate.max_pending = std::max(gate.max_pending, pending_connections(channel.listener));
    }

    gate.step.store(gate_run, std::memory_order_release);
    gate_wake(gate.step);
    while (gate.step.load(std::memory_order_acquire) != gate_running) {
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point empty;
    if (!wait_both_empty(channels, gate.max_pending, empty))
        return false;
    gate.drain_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(empty - start).count();
    gate.connections += 2 * BEFE_LISTEN_BACKLOG;

    gate.step.store(gate_stop, std::memory_order_release);
    ++made;
    return connect_one(channels[0]);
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

    std::int64_t made = 0;
    bool ok = channels[0].port != 0 && channels[1].port != 0;
    while (ok && made < 2 * per_port)
        ok = one_turn(gate, channels, made);
    // A turn that failed may have left the loop running.
    if (gate.step.load(std::memory_order_acquire) != gate_stopped)
        gate.step.store(gate_stop, std::memory_order_release);
    wait_for_step(gate, gate_stopped);
    // The last wake-up connection may still wait in its queue.
    std::int64_t left = 0;
    for (const Channel& channel : channels)
        left += pending_connections(channel.listener);
    gate.accepted = made - left;
    gate.failed = ok ? 0 : 1;
    gate.step.store(gate_finish, std::memory_order_release);
    gate_wake(gate.step);
    for (Channel& channel : channels) {
        for (const int client : channel.clients)
            close_with_reset(client);
    }
    return ok ? 0 : 1;
}
