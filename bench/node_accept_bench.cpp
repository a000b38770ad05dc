// Accepted connections through the node's select pass against an epoll loop
// over the same listeners, tables and eviction: connections per second while
// neither listen queue is ever empty, and the CPU the loop's process spends
// per accepted connection. The load comes from a process of its own
// (accept_load): in turns, it fills both queues to the backlog while the loop
// sleeps, then wakes the loop for as many passes as each queue holds
// connections, every one of which accepts on both ports. The loop runs in
// this process.
//
// Counters of each run:
//   conns_per_s        connections accepted over the wall time of the passes
//                      that accepted them
//   cpu_us_per_conn    this process's CPU time over the whole run, its sleeps
//                      and wake-ups between turns included, per connection
//   listen_overflows   how far the kernel's ListenOverflows and ListenDrops
//   listen_drops         counters moved during the run; both must stay 0
//   max_pending        the longest either queue was (at most the backlog, 20)
// The kernel's counters cover every socket on the machine, so another
// program's overflows would show here too.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "BEFE_node.h"
#include "accept_gate.h"
#include "epoll_loop.h"
#include "support/node_ports_lock.h"
#include "support/node_state.h"

namespace {

constexpr int connections_per_port = 20000;

// The node's ports are taken for one run at a time, waiting while another
// process holds them, so that tests run meanwhile wait for one run at most,
// not for the whole program.
bool start_node()
{
    return hold_node_ports_lock() && BEFE_node_init() == 0 && listen_comm_sck >= 0 &&
           listen_data_sck >= 0;
}

void stop_node()
{
    reset_node();
    release_node_ports_lock();
    // Else the next run would take the lock back before a waiting test asks.
    std::this_thread::sleep_for(node_ports_turn);
}

struct ListenCounters {
    std::int64_t overflows = -1;
    std::int64_t drops = -1;
};

// TcpExt's ListenOverflows and ListenDrops from /proc/net/netstat, where a
// line of names is followed by a line of values; -1 when they can't be read.
ListenCounters read_listen_counters()
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    ListenCounters counters;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        std::string name;
        std::string value;
        while (name_words >> name && value_words >> value) {
            if (name == "ListenOverflows")
                counters.overflows = std::stoll(value);
            else if (name == "ListenDrops")
                counters.drops = std::stoll(value);
        }
    }
    return counters;
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The gate in a memory file that the load process maps too; -1 on failure.
int make_gate(AcceptGate*& gate)
{
    const int fd = memfd_create("accept_gate", 0);
    if (fd < 0)
        return -1;
    void* shared = MAP_FAILED;
    if (ftruncate(fd, sizeof(AcceptGate)) == 0)
        shared = mmap(nullptr, sizeof(AcceptGate), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shared == MAP_FAILED) {
        close(fd);
        return -1;
    }
    gate = new (shared) AcceptGate;
    return fd;
}

// Starts the load on the node's listeners; the gate's and the listeners'
// descriptors are inherited. The node's listeners are close-on-exec, so the
// child clears that on its own copies before the exec.
pid_t start_load(int gate_fd)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    fcntl(listen_comm_sck, F_SETFD, 0);
    fcntl(listen_data_sck, F_SETFD, 0);
    const std::string args[] = {std::to_string(gate_fd), std::to_string(listen_comm_sck),
                                std::to_string(listen_data_sck),
                                std::to_string(connections_per_port)};
    execl(ACCEPT_LOAD_PATH, ACCEPT_LOAD_PATH, args[0].c_str(), args[1].c_str(), args[2].c_str(),
          args[3].c_str(), nullptr);
    _exit(127);
}

bool exited(pid_t child)
{
    int status = 0;
    return waitpid(child, &status, WNOHANG) == child;
}

enum class Loop { node_select, plain_epoll };

// Sleeps until the load says run, then makes one pass per connection queued
// on each port, and so on until the load says finish. Adds the passes' wall
// time to passes_s. Returns false if the load ended without saying finish.
bool serve(AcceptGate& gate, Loop which, const EpollLoop& epoll_loop, pid_t load, double& passes_s)
{
    for (;;) {
        const std::uint32_t step = gate.step.load(std::memory_order_acquire);
        if (step == gate_finish)
            return true;
        if (step != gate_run) {
            if (gate_sleep_while(gate.step, step, 100000000) && exited(load))
                return false;
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < BEFE_LISTEN_BACKLOG; ++k) {
            if (which == Loop::node_select)
                BEFE_accept();
            else
                epoll_loop_pass(epoll_loop);
        }
        const std::chrono::duration<double> passes = std::chrono::steady_clock::now() - start;
        passes_s += passes.count();
        gate.step.store(gate_stopped, std::memory_order_release);
    }
}

void run_accept_benchmark(benchmark::State& state, Loop which)
{
    EpollLoop epoll_loop;
    if (!start_node() || (which == Loop::plain_epoll && !epoll_loop_start(epoll_loop))) {
        stop_node();
        state.SkipWithError("the node's ports could not be had");
        return;
    }
    std::int64_t accepted = 0;
    double passes_s = 0;
    double cpu_s = 0;
    std::int64_t overflows = 0;
    std::int64_t drops = 0;
    std::int32_t max_pending = 0;
    bool failed = false;
    for (auto _ : state) {
        AcceptGate* gate = nullptr;
        const int gate_fd = make_gate(gate);
        const ListenCounters before = read_listen_counters();
        const pid_t load = gate_fd < 0 ? -1 : start_load(gate_fd);
        double run_s = 0;
        const double cpu_start = process_cpu_seconds();
        const bool finished = load > 0 && serve(*gate, which, epoll_loop, load, run_s);
        cpu_s += process_cpu_seconds() - cpu_start;
        int status = -1;
        if (finished)
            while (waitpid(load, &status, 0) < 0 && errno == EINTR) {
            }
        const ListenCounters after = read_listen_counters();
        failed = failed || !finished || status != 0 || gate->failed != 0 || before.drops < 0 ||
                 after.drops < 0;
        if (gate != nullptr) {
            accepted += gate->queued;
            max_pending = std::max(max_pending, gate->max_pending);
            munmap(gate, sizeof(AcceptGate));
            close(gate_fd);
        }
        passes_s += run_s;
        state.SetIterationTime(run_s);
        overflows += after.overflows - before.overflows;
        drops += after.drops - before.drops;
    }
    if (which == Loop::plain_epoll)
        epoll_loop_stop(epoll_loop);
    stop_node();
    if (failed || accepted == 0 || passes_s <= 0) {
        state.SkipWithError("the load failed");
        return;
    }
    state.counters["conns_per_s"] = static_cast<double>(accepted) / passes_s;
    state.counters["cpu_us_per_conn"] = cpu_s * 1e6 / static_cast<double>(accepted);
    state.counters["listen_overflows"] = static_cast<double>(overflows);
    state.counters["listen_drops"] = static_cast<double>(drops);
    state.counters["max_pending"] = max_pending;
}

void BM_AcceptNodeSelect(benchmark::State& state)
{
    run_accept_benchmark(state, Loop::node_select);
}
BENCHMARK(BM_AcceptNodeSelect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AcceptPlainEpoll(benchmark::State& state)
{
    run_accept_benchmark(state, Loop::plain_epoll);
}
BENCHMARK(BM_AcceptPlainEpoll)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
