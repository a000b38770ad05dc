// Cost of handing out a connection-table slot: the fast path, a scan of the
// whole table, and a scan that ends in an eviction.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "BEFE_node.h"

namespace {

// Far past any descriptor limit, so shutdown and close both fail at once.
constexpr std::int32_t unopened_sck = 1 << 30;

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

// The two calls an eviction makes, failing as they do on a stale descriptor.
void BM_FailingShutdownAndClose(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(shutdown(unopened_sck, SHUT_RDWR));
        benchmark::DoNotOptimize(close(unopened_sck));
    }
}
BENCHMARK(BM_FailingShutdownAndClose);

// A full table: the scan reads all 64 slots and evicts the last.
void BM_AddNewconnFullScanAndEviction(benchmark::State& state)
{
    BEFE_conn table[BEFE_CONN_SLOTS];
    fill_with_oldest_last(table);
    for (auto _ : state) {
        std::int32_t cursor = BEFE_CONN_SLOTS;
        benchmark::DoNotOptimize(&add_newconn(table, cursor));
        benchmark::DoNotOptimize(cursor);
    }
}
BENCHMARK(BM_AddNewconnFullScanAndEviction);

} // namespace

BENCHMARK_MAIN();
