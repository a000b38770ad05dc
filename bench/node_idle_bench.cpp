// The CPU an idle node costs: a whole node process (node_process), started
// as a user starts it and measured from outside while nothing connects to it,
// next to the same process running the epoll baseline, which also wakes
// every 1 ms. This program never binds the node's ports itself; each
// node_process takes their lock for its one run, and waits for it while
// others hold them.
//
// Counters of each run, over measured_for of wall time:
//   cpu_percent_of_core  the process's CPU time (all its threads, as the
//                        scheduler accounts it) over the wall time, in percent
//   wakeups_per_s        how often the process was put on a processor
#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/node_ports_lock.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto measured_for = std::chrono::seconds(10);

struct Started {
    pid_t pid = -1;
    bool ready = false;
};

// Starts node_process with the loop named and waits for its "ready" line,
// which comes once it holds the node's ports.
Started start_node_process(const char* loop)
{
    Started started;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return started;
    started.pid = fork();
    if (started.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(NODE_PROCESS_PATH, NODE_PROCESS_PATH, loop, nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    ssize_t got = 0;
    while ((got = read(out[0], &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
        if (got == 1 && c == '\n')
            break;
        if (got == 1)
            line += c;
    }
    close(out[0]);
    started.ready = started.pid > 0 && line == "ready";
    return started;
}

struct Accounted {
    std::int64_t cpu_ns = 0;
    std::int64_t slices = 0;
};

// Sums /proc/PID/task/*/schedstat: nanoseconds on a processor, nanoseconds
// waiting for one, and times put on one.
Accounted accounted(pid_t pid)
{
    Accounted total;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::int64_t on_cpu = 0;
        std::int64_t waiting = 0;
        std::int64_t slices = 0;
        if (schedstat >> on_cpu >> waiting >> slices) {
            total.cpu_ns += on_cpu;
            total.slices += slices;
        }
    }
    return total;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void run_idle_benchmark(benchmark::State& state, const char* loop)
{
    double percent = 0;
    double wakeups = 0;
    for (auto _ : state) {
        const Started node = start_node_process(loop);
        if (!node.ready) {
            stop(node.pid);
            state.SkipWithError("node_process did not start");
            return;
        }
        const Accounted before = accounted(node.pid);
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(measured_for);
        const Accounted after = accounted(node.pid);
        const std::chrono::duration<double> wall = Clock::now() - start;
        stop(node.pid);
        // The next node_process would take the ports back before a waiting
        // test asks for them.
        std::this_thread::sleep_for(node_ports_turn);
        state.SetIterationTime(wall.count());
        percent = 100.0 * static_cast<double>(after.cpu_ns - before.cpu_ns) * 1e-9 / wall.count();
        wakeups = static_cast<double>(after.slices - before.slices) / wall.count();
    }
    state.counters["cpu_percent_of_core"] = percent;
    state.counters["wakeups_per_s"] = wakeups;
}

void BM_IdleNodeSelect(benchmark::State& state)
{
    run_idle_benchmark(state, "select");
}
BENCHMARK(BM_IdleNodeSelect)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdlePlainEpoll(benchmark::State& state)
{
    run_idle_benchmark(state, "epoll");
}
BENCHMARK(BM_IdlePlainEpoll)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
