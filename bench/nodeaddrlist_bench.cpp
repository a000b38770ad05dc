// Cost of loading and saving a generated node list, against the floor that
// one heap record per entry sets: allocating and touching as many records.
// The list files are generated at run time into a temporary folder, which is
// removed at the end.
//
// Goals, for 1,000,000 records:
//   time: BM_LoadSaveOverFloor's "ratio" counter (load plus save over the
//         floor, both timed in every iteration, side by side) at most 1.2;
//   memory: BM_LoadSave's "peak_bytes_per_record" at most 300;
//   instructions: at most 750 per record for load plus save, counted on
//         100,000 records in a single iteration with (one command line)
//     valgrind --tool=callgrind --toggle-collect='BEFE_nodeaddrlist_*'
//         --callgrind-out-file=/tmp/nodeaddrlist.callgrind
//         build/bench/bench/nodeaddrlist_bench --benchmark_filter='BM_LoadSave/100000$'
//         --benchmark_min_time=0
//   as the "Collected" count divided by 100,000. It covers all the two
//   functions run, the allocations included.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include "BEFE_nodeaddrlist.h"

namespace {

namespace fs = std::filesystem;

fs::path folder;

std::uint64_t next_random(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15U);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9U;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBU;
    return z ^ (z >> 31);
}

// Half IPv4 hosts and half DNS names of varied length; ports and infos over
// their whole ranges.
std::string generate_list(std::int64_t count)
{
    std::string text;
    std::uint64_t state = 2024;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::uint64_t r = next_random(state);
        if ((r & 1) != 0) {
            text += std::to_string((r >> 8) & 0xFF) + '.' + std::to_string((r >> 16) & 0xFF) + '.' +
                    std::to_string((r >> 24) & 0xFF) + '.' + std::to_string((r >> 32) & 0xFF);
        } else {
            text += "node-" + std::to_string(k) + '.';
            text.append(1 + (r >> 8) % 24, static_cast<char>('a' + (r >> 16) % 26));
            text += ".example.org";
        }
        const std::uint64_t values = next_random(state);
        text += ' ' + std::to_string(values & 0xFFFF) + ' ' + std::to_string(values >> 32) + '\n';
    }
    return text;
}

// The path of a generated list of count records, made on first use.
const std::string& list_file(std::int64_t count)
{
    static std::map<std::int64_t, std::string> files;
    auto [it, added] = files.try_emplace(count);
    if (added) {
        it->second = (folder / ("list-" + std::to_string(count) + ".txt")).string();
        std::ofstream(it->second, std::ios::binary) << generate_list(count);
    }
    return it->second;
}

void free_list(BEFE_nodeaddr* head)
{
    while (head != nullptr) {
        BEFE_nodeaddr* next = head->next;
        delete head;
        head = next;
    }
}

// The floor: one zeroed heap record per entry, linked as the loader links
// them.
[[gnu::noinline]] BEFE_nodeaddr* allocate_and_touch(std::int64_t count)
{
    BEFE_nodeaddr* head = nullptr;
    BEFE_nodeaddr* tail = nullptr;
    for (std::int64_t k = 0; k < count; ++k) {
        auto* record = new (std::nothrow) BEFE_nodeaddr{};
        if (record == nullptr)
            break;
        record->prev = tail;
        (head == nullptr ? head : tail->next) = record;
        tail = record;
    }
    return head;
}

BEFE_nodeaddr* load(const std::string& path, benchmark::State& state)
{
    BEFE_nodeaddr* head = nullptr;
    BEFE_nodeaddr* tail = nullptr;
    if (BEFE_nodeaddrlist_load(path.c_str(), head, tail) != state.range(0))
        state.SkipWithError("the list did not load whole");
    return head;
}

void save(const BEFE_nodeaddr* head, benchmark::State& state)
{
    const std::string saved = (folder / "saved.txt").string();
    if (BEFE_nodeaddrlist_save(saved.c_str(), head) != 0)
        state.SkipWithError("the save failed");
}

// A field of /proc/self/status in kB (VmRSS, VmHWM), as bytes.
std::int64_t status_bytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    std::int64_t kb = 0;
    while (status >> name) {
        if (name == field + ":" && status >> kb)
            return kb * 1024;
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// Returns freed heap to the system and starts a fresh peak: "5" resets the
// process's peak resident size.
void start_peak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

void set_rate(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AllocateAndTouch(benchmark::State& state)
{
    for (auto _ : state) {
        BEFE_nodeaddr* head = allocate_and_touch(state.range(0));
        benchmark::DoNotOptimize(head);
        state.PauseTiming();
        free_list(head);
        state.ResumeTiming();
    }
    set_rate(state);
}

void BM_Load(benchmark::State& state)
{
    const std::string& path = list_file(state.range(0));
    for (auto _ : state) {
        BEFE_nodeaddr* head = load(path, state);
        state.PauseTiming();
        free_list(head);
        state.ResumeTiming();
    }
    set_rate(state);
}

void BM_Save(benchmark::State& state)
{
    BEFE_nodeaddr* head = load(list_file(state.range(0)), state);
    for (auto _ : state)
        save(head, state);
    free_list(head);
    set_rate(state);
}

void BM_LoadSave(benchmark::State& state)
{
    const std::string& path = list_file(state.range(0));
    double peak_per_record = 0;
    for (auto _ : state) {
        state.PauseTiming();
        start_peak();
        const std::int64_t before = status_bytes("VmRSS");
        state.ResumeTiming();
        BEFE_nodeaddr* head = load(path, state);
        save(head, state);
        state.PauseTiming();
        const auto peak = static_cast<double>(status_bytes("VmHWM") - before);
        peak_per_record = std::max(peak_per_record, peak / static_cast<double>(state.range(0)));
        free_list(head);
        state.ResumeTiming();
    }
    state.counters["peak_bytes_per_record"] = peak_per_record;
    set_rate(state);
}

// The floor and load plus save, timed one after the other in every
// iteration, so both see the same machine; "ratio" is the goal's figure.
void BM_LoadSaveOverFloor(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const std::string& path = list_file(state.range(0));
    clock::duration floor_time{};
    clock::duration load_save_time{};
    for (auto _ : state) {
        const clock::time_point start = clock::now();
        BEFE_nodeaddr* floor_head = allocate_and_touch(state.range(0));
        const clock::time_point floor_done = clock::now();
        state.PauseTiming();
        free_list(floor_head);
        state.ResumeTiming();
        const clock::time_point again = clock::now();
        BEFE_nodeaddr* head = load(path, state);
        save(head, state);
        const clock::time_point load_save_done = clock::now();
        state.PauseTiming();
        free_list(head);
        state.ResumeTiming();
        floor_time += floor_done - start;
        load_save_time += load_save_done - again;
    }
    const auto ms = [&](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["floor_ms"] = ms(floor_time);
    state.counters["load_save_ms"] = ms(load_save_time);
    state.counters["ratio"] = ms(load_save_time) / ms(floor_time);
}

BENCHMARK(BM_AllocateAndTouch)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSave)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSaveOverFloor)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string pattern = (fs::temp_directory_path() / "nodeaddrlist_bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    folder = pattern;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder);
    return 0;
}
