// Accepted connections per second through the node's select pass against a
// plain epoll loop on the same sockets, tables and load; and the CPU an idle
// loop burns per second of wall time.
#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "BEFE_node.h"
#include "support/loopback.h"
#include "support/node_ports_lock.h"

namespace {

// Connections per port in one iteration, and the most the load keeps
// queued per port: the kernel queues 20, and past that it drops SYNs and
// the client retries them a second later.
constexpr int connections_per_port = 1024;
constexpr int burst = 16;

bool node_started()
{
    static const bool started = hold_node_ports_lock() &&
        BEFE_node_init() == 0 && listen_comm_sck >= 0 && listen_data_sck >= 0;
    return started;
}

// A close that resets the connection: neither end is left in TIME_WAIT, so
// the load can go on for as long as the benchmark runs.
void close_with_reset(int sck)
{
    const linger now{1, 0};
    setsockopt(sck, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(sck);
}

// The paced load: a burst on each port, then a wait until the loop under
// test has accepted all of it, then the burst's client ends are reset.
void paced_load(std::atomic<bool>& done, std::atomic<bool>& failed)
{
    const std::int32_t listeners[] = {listen_comm_sck, listen_data_sck};
    const std::uint16_t ports[] = {BEFE_COMM_PORT, BEFE_DATA_PORT};
    std::vector<int> clients;
    for (int sent = 0; sent < connections_per_port && !failed; sent += burst) {
        for (const std::uint16_t port : ports) {
            for (int k = 0; k < burst; ++k) {
                const int client = connect_loopback(port);
                if (client < 0)
                    failed = true;
                else
                    clients.push_back(client);
            }
        }
        for (const std::int32_t listener : listeners) {
            if (!wait_pending_at_most(listener, 0))
                failed = true;
        }
        for (const int client : clients)
            close_with_reset(client);
        clients.clear();
    }
    done = true;
}

std::chrono::duration<double> thread_cpu_time()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The baseline: an epoll loop on the node's own listeners, with the same 1 ms
// wait, the same order, one accept per channel per pass, and the same tables.
struct EpollLoop {
    int epoll_fd = -1;

    bool start()
    {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0)
            return false;
        for (const std::int32_t listener : {listen_comm_sck, listen_data_sck}) {
            epoll_event interest{};
            interest.events = EPOLLIN;
            interest.data.fd = listener;
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &interest) != 0) {
                // Nothing else would close it: the caller skips the
                // benchmark without calling stop.
                stop();
                return false;
            }
        }
        return true;
    }
    void stop()
    {
        close(epoll_fd);
        epoll_fd = -1;
    }
};

void accept_one(std::int32_t listener, BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t& cursor)
{
    BEFE_conn& slot = add_newconn(table, cursor);
    socklen_t addr_len = sizeof slot.addr;
    slot.sck = accept(listener, reinterpret_cast<sockaddr*>(&slot.addr), &addr_len);
    if (slot.sck > 0) {
        slot.since = std::time(nullptr);
        slot.aux = 0;
    } else {
        slot.sck = 0;
    }
}

void epoll_pass(const EpollLoop& loop)
{
    epoll_event ready[2];
    const int count = epoll_wait(loop.epoll_fd, ready, 2, 1);
    bool comm = false;
    bool data = false;
    for (int k = 0; k < count; ++k) {
        comm = comm || ready[k].data.fd == listen_comm_sck;
        data = data || ready[k].data.fd == listen_data_sck;
    }
    if (comm)
        accept_one(listen_comm_sck, new_commcs, newconn_comm_pos);
    if (data)
        accept_one(listen_data_sck, new_datacs, newconn_data_pos);
}

enum class Loop { node_select, plain_epoll };

void run_accept_benchmark(benchmark::State& state, Loop which)
{
    EpollLoop epoll_loop;
    if (!node_started() || (which == Loop::plain_epoll && !epoll_loop.start())) {
        state.SkipWithError("the node's ports could not be had");
        return;
    }
    std::chrono::duration<double> server_cpu{0};
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        std::atomic<bool> done{false};
        const auto cpu_start = thread_cpu_time();
        const auto start = std::chrono::steady_clock::now();
        std::thread load(paced_load, std::ref(done), std::ref(failed));
        while (!done.load(std::memory_order_relaxed)) {
            if (which == Loop::node_select)
                BEFE_accept();
            else
                epoll_pass(epoll_loop);
        }
        load.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        server_cpu += thread_cpu_time() - cpu_start;
    }
    if (which == Loop::plain_epoll)
        epoll_loop.stop();
    if (failed)
        state.SkipWithError("the load lost connections");
    const double accepted = 2.0 * connections_per_port * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(accepted));
    state.counters["server_cpu_us_per_conn"] = server_cpu.count() * 1e6 / accepted;
}

void BM_AcceptNodeSelect(benchmark::State& state)
{
    run_accept_benchmark(state, Loop::node_select);
}
BENCHMARK(BM_AcceptNodeSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AcceptPlainEpoll(benchmark::State& state)
{
    run_accept_benchmark(state, Loop::plain_epoll);
}
BENCHMARK(BM_AcceptPlainEpoll)->UseManualTime()->Unit(benchmark::kMillisecond);

// An idle node: passes with nothing pending for one second of wall time;
// the counter is the CPU they used, in percent of one core.
void BM_IdleLoopCpu(benchmark::State& state)
{
    if (!node_started()) {
        state.SkipWithError("the node's ports could not be had");
        return;
    }
    double percent = 0;
    for (auto _ : state) {
        const auto cpu_start = thread_cpu_time();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(1);
        std::int64_t passes = 0;
        while (std::chrono::steady_clock::now() < end) {
            BEFE_accept();
            BEFE_process_comm();
            BEFE_process_data();
            ++passes;
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        percent = 100.0 * (thread_cpu_time() - cpu_start) / wall;
        state.counters["passes_per_s"] = static_cast<double>(passes) / wall.count();
    }
    state.counters["cpu_percent_of_core"] = percent;
}
BENCHMARK(BM_IdleLoopCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
