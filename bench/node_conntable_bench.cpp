// Cost of handing out a connection-table slot: the fast path, a scan of the
// whole table, and a scan that ends in an eviction, with the share of the
// eviction's two system calls.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "BEFE_node.h"

namespace {

// Far past any descriptor limit, so shutdown and close both fail at once.
constexpr std::int32_t unopened_sck = 1 << 30;

std::int64_t thread_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Every slot held, the oldest in the last slot: the scan reads all 64.
void fill_with_oldest_last(BEFE_conn (&table)[BEFE_CONN_SLOTS])
{
    for (std::int32_t k = 0; k < BEFE_CONN_SLOTS; ++k)
        table[k] = BEFE_conn{unopened_sck, {}, k + 100, 0, 0};
    table[BEFE_CONN_SLOTS - 1].since = 5;
}

void BM_AddNewconnFastPath(benchmark::State& state)
{
    BEFE_conn table[BEFE_CONN_SLOTS]{};
    for (auto _ : state) {
        std::int32_t cursor = 0;
        benchmark::DoNotOptimize(&add_newconn(table, cursor));
        benchmark::DoNotOptimize(cursor);
    }
}
BENCHMARK(BM_AddNewconnFastPath);

// A scan over 63 held slots to the one free slot at the end: the scan alone.
void BM_AddNewconnScanToLastSlot(benchmark::State& state)
{
    BEFE_conn table[BEFE_CONN_SLOTS];
    fill_with_oldest_last(table);
    table[BEFE_CONN_SLOTS - 1].sck = 0;
    for (auto _ : state) {
        std::int32_t cursor = BEFE_CONN_SLOTS;
        benchmark::DoNotOptimize(&add_newconn(table, cursor));
        benchmark::DoNotOptimize(cursor);
    }
}
BENCHMARK(BM_AddNewconnScanToLastSlot);

// A full table: the scan reads all 64 slots and evicts the last, whose
// descriptor is not open. Each iteration times, one after the other, a batch
// of evictions, a batch of the same scan ending at a free last slot (no
// system call), and a batch of the two calls an eviction makes (shutdown and
// close, failing as they do on a stale descriptor) alone: every part comes
// from the same run and the same moments of the machine. Times are this
// thread's CPU time, as the benchmark library's own are, so that other work
// on a shared machine does not land in them; the batches are long enough for
// the clock's own cost to vanish. Counters, per eviction:
//   eviction_ns     the scan and the eviction: the whole
//   scan_ns         the scan alone
//   syscalls_ns     the whole less the scan: the calls' part, never more
//                   than the whole
//   syscall_share   syscalls_ns over eviction_ns
//   calls_alone_ns  the two calls timed on their own, a check on syscalls_ns
void BM_AddNewconnFullScanAndEviction(benchmark::State& state)
{
    constexpr int evictions_per_batch = 256;
    constexpr int scans_per_batch = 4096;
    BEFE_conn full[BEFE_CONN_SLOTS];
    fill_with_oldest_last(full);
    BEFE_conn last_free[BEFE_CONN_SLOTS];
    fill_with_oldest_last(last_free);
    last_free[BEFE_CONN_SLOTS - 1].sck = 0;
    std::int64_t evictions_ns = 0;
    std::int64_t scans_ns = 0;
    std::int64_t calls_ns = 0;
    for (auto _ : state) {
        const std::int64_t start = thread_cpu_ns();
        for (int k = 0; k < evictions_per_batch; ++k) {
            std::int32_t cursor = BEFE_CONN_SLOTS;
            benchmark::DoNotOptimize(&add_newconn(full, cursor));
            benchmark::DoNotOptimize(cursor);
        }
        const std::int64_t evicted = thread_cpu_ns();
        for (int k = 0; k < scans_per_batch; ++k) {
            std::int32_t cursor = BEFE_CONN_SLOTS;
            benchmark::DoNotOptimize(&add_newconn(last_free, cursor));
            benchmark::DoNotOptimize(cursor);
        }
        const std::int64_t scanned = thread_cpu_ns();
        for (int k = 0; k < evictions_per_batch; ++k) {
            benchmark::DoNotOptimize(shutdown(unopened_sck, SHUT_RDWR));
            benchmark::DoNotOptimize(close(unopened_sck));
        }
        const std::int64_t called = thread_cpu_ns();
        evictions_ns += evicted - start;
        scans_ns += scanned - evicted;
        calls_ns += called - scanned;
    }
    const auto iterations = static_cast<double>(state.iterations());
    const double eviction_ns = static_cast<double>(evictions_ns) / iterations / evictions_per_batch;
    const double scan_ns = static_cast<double>(scans_ns) / iterations / scans_per_batch;
    state.counters["eviction_ns"] = eviction_ns;
    state.counters["scan_ns"] = scan_ns;
    state.counters["syscalls_ns"] = eviction_ns - scan_ns;
    state.counters["syscall_share"] = (eviction_ns - scan_ns) / eviction_ns;
    state.counters["calls_alone_ns"] =
        static_cast<double>(calls_ns) / iterations / evictions_per_batch;
}
BENCHMARK(BM_AddNewconnFullScanAndEviction);

} // namespace

BENCHMARK_MAIN();
