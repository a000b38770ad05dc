// Cost of telling a message's size, against the bare load of its header.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BEFE_msgproc.h"

namespace {

// The floor: a 5-byte big-endian load and nothing else, kept out of line as
// the library function is.
[[gnu::noinline]] std::uint64_t bare_five_byte_load(const std::uint8_t* p)
{
    return (std::uint64_t{p[0]} << 32) | (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) |
           (std::uint64_t{p[3]} << 8) | std::uint64_t{p[4]};
}

std::vector<std::uint8_t> sample_message(std::uint32_t payload)
{
    std::vector<std::uint8_t> message(5 + payload, 0x5A);
    message[0] = 0xCF;
    message[1] = 0xCF;
    message[2] = static_cast<std::uint8_t>(payload >> 16);
    message[3] = static_cast<std::uint8_t>(payload >> 8);
    message[4] = static_cast<std::uint8_t>(payload);
    return message;
}

void BM_BareFiveByteLoad(benchmark::State& state)
{
    const std::vector<std::uint8_t> message = sample_message(1024);
    const std::uint8_t* p = message.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(bare_five_byte_load(p));
    }
}
BENCHMARK(BM_BareFiveByteLoad);

void BM_MsgGetSize(benchmark::State& state)
{
    const std::vector<std::uint8_t> message = sample_message(1024);
    const std::uint8_t* p = message.data();
    const auto len = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(BEFE_msggetsize(p, len));
    }
}
// The header alone, then the whole message.
BENCHMARK(BM_MsgGetSize)->Arg(5)->Arg(5 + 1024);

} // namespace

BENCHMARK_MAIN();
