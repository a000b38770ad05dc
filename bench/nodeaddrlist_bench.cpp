// Cost of loading and saving a generated node list, against two floors:
// the allocation floor, which one heap record per entry sets (allocating,
// zeroing and linking as many records), and the I/O floor, that plus what a
// durable copy of the file costs (reading it, then writing and syncing a
// copy in the steps of a save that replaces a list; copy_durably says
// which). The list files are generated at run time into a temporary folder,
// which is removed at the end.
//
// The warm benchmarks run many loads in this one process, on a heap that held
// lists before; BM_ColdLoadSaveOverFloor runs load plus save and the I/O
// floor each as a fresh process of this program, as a node meets its list
// when it starts.
//
// The benchmarks are named for how malloc gets its memory: run with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1, malloc asks for transparent huge
// pages and the names end in "HugePages"; a node that keeps large lists runs
// so. Each timed load starts from a heap trimmed back to the system, as a
// fresh process's would be.
//
// Goals, for 1,000,000 records, from BM_LoadSaveOverFloors (the floors, the
// load and the save are all timed in every iteration, side by side):
//   with huge pages: "over_io_floor" (load plus save over the I/O floor) at
//         most 1.15, and "load_over_allocation_floor" at most 1.1;
//   with malloc's default pages: "over_io_floor" no worse than the loader
//         and writer before this goal, 1.60 (1.34 to 1.67 over 9 runs);
//   memory: BM_LoadSave's "peak_bytes_per_record" at most 300;
//   instructions: at most 560 per record for load plus save, counted on
//         100,000 records in a single iteration with (one command line)
//     valgrind --tool=callgrind --toggle-collect='BEFE_nodeaddrlist_*'
//         --callgrind-out-file=/tmp/nodeaddrlist.callgrind
//         build/bench/bench/nodeaddrlist_bench --benchmark_filter='BM_LoadSave/100000$'
//         --benchmark_min_time=0
//   as the "Collected" count divided by 100,000. It covers all the two
//   functions run, the allocations included.
// Goals from BM_ColdLoadSaveOverFloor, for 1,000,000 records, fresh processes:
//   with huge pages: "cold_over_io_floor" at most 1.10;
//   with malloc's default pages: "cold_over_io_floor" no worse than the
//         loader and writer before this goal, 1.19 (1.17, 1.15 to 1.19 over
//         3 runs of 7 pairs).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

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

// Frees the list and gives the freed heap back to the system, so that the
// next list's records meet fresh pages, as in a new process.
void free_list(BEFE_nodeaddr* head)
{
    while (head != nullptr) {
        BEFE_nodeaddr* next = head->next;
        delete head;
        head = next;
    }
    malloc_trim(0);
}

// The allocation floor: one zeroed heap record per entry, linked as the
// loader links them.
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

// What the I/O floor adds to the allocation floor: a durable copy of the file
// at from to the path to, through buf of copy_chunk bytes, in the steps that
// a save replacing a list takes: the folder is opened; the copy goes to an
// unnamed file, which is synced, linked under a temporary name and synced
// again; the last copy, held open, is exchanged with it, the folder is
// synced, the temporary name (now the last copy's) removed and the last
// copy synced. Returns false when any step fails. The floors of the warm and
// the cold benchmarks both copy through here.
constexpr std::size_t copy_chunk = std::size_t{1} << 20;

[[gnu::noinline]] bool copy_durably(const char* from, const fs::path& to, char* buf)
{
    const std::string name = to.filename().string();
    const std::string temp = name + ".tmp";
    const int dir = open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    bool ok = dir >= 0 && in >= 0 && out >= 0;
    for (ssize_t got = 1; ok && got > 0;) {
        got = read(in, buf, copy_chunk);
        ok = got >= 0 && write(out, buf, static_cast<std::size_t>(got)) == got;
    }
    const std::string proc_name = "/proc/self/fd/" + std::to_string(out);
    ok = ok && fsync(out) == 0 &&
         linkat(AT_FDCWD, proc_name.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
         fsync(out) == 0;
    close(in);
    close(out);
    // The first copy has no last one to keep.
    const int last = openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC);
    if (last >= 0) {
        ok = ok && renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0 &&
             fsync(dir) == 0 && unlinkat(dir, temp.c_str(), 0) == 0 && fsync(last) == 0;
        close(last);
    } else {
        ok = ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0 && fsync(dir) == 0;
    }
    close(dir);
    return ok;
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

// A field of a /proc file in kB (VmRSS, VmHWM of status; AnonHugePages of
// smaps_rollup), as bytes.
std::int64_t proc_bytes(const char* file, const std::string& field)
{
    std::ifstream status(file);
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

// The first huge pages the kernel hands out after a while may cost it
// compaction, which the runs after do not pay; one list allocated and freed
// before the timed runs takes that cost.
void warm_up(std::int64_t count)
{
    free_list(allocate_and_touch(count));
}

void set_rate(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AllocateAndTouch(benchmark::State& state)
{
    warm_up(state.range(0));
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
        const std::int64_t before = proc_bytes("/proc/self/status", "VmRSS");
        state.ResumeTiming();
        BEFE_nodeaddr* head = load(path, state);
        save(head, state);
        state.PauseTiming();
        const auto peak = static_cast<double>(proc_bytes("/proc/self/status", "VmHWM") - before);
        peak_per_record = std::max(peak_per_record, peak / static_cast<double>(state.range(0)));
        free_list(head);
        state.ResumeTiming();
    }
    state.counters["peak_bytes_per_record"] = peak_per_record;
    set_rate(state);
}

// The middle value of a run's figures, one per iteration.
double median(std::vector<double> figures)
{
    const auto middle = figures.begin() + static_cast<std::ptrdiff_t>(figures.size() / 2);
    std::nth_element(figures.begin(), middle, figures.end());
    return *middle;
}

// The two floors, the load and the save, timed one after the other in every
// iteration, so that all see the same machine: the allocation floor is the
// first part of the I/O floor. Each figure is the median over the run's
// iterations, and each ratio the median of the iterations' own ratios: the
// machine here switches between a fast and a slow state for whole
// iterations, and a kernel that stops to compact memory for a huge page can
// stall one part of one iteration threefold, either of which would sway a
// ratio of sums. "huge_page_share" is how much of the loaded list's memory
// was in huge pages, which tells whether malloc got what it asked for.
void BM_LoadSaveOverFloors(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    const std::string& path = list_file(state.range(0));
    const fs::path copy = folder / "copy.txt";
    const std::unique_ptr<char[]> buf(new char[copy_chunk]);
    std::map<std::string, std::vector<double>> figures;
    double huge_page_share = 0;
    warm_up(state.range(0));
    for (auto _ : state) {
        const clock::time_point start = clock::now();
        BEFE_nodeaddr* floor_head = allocate_and_touch(state.range(0));
        const clock::time_point allocated = clock::now();
        if (!copy_durably(path.c_str(), copy, buf.get()))
            state.SkipWithError("the floor's copy failed");
        const clock::time_point copied = clock::now();
        state.PauseTiming();
        free_list(floor_head);
        state.ResumeTiming();
        const clock::time_point again = clock::now();
        BEFE_nodeaddr* head = load(path, state);
        const clock::time_point loaded = clock::now();
        save(head, state);
        const clock::time_point saved = clock::now();
        state.PauseTiming();
        huge_page_share =
            static_cast<double>(proc_bytes("/proc/self/smaps_rollup", "AnonHugePages")) /
            static_cast<double>(proc_bytes("/proc/self/smaps_rollup", "Anonymous"));
        free_list(head);
        const double allocation = ms(allocated - start);
        const double io = ms(copied - start);
        const double load = ms(loaded - again);
        const double load_save = ms(saved - again);
        figures["allocation_floor_ms"].push_back(allocation);
        figures["io_floor_ms"].push_back(io);
        figures["load_ms"].push_back(load);
        figures["load_save_ms"].push_back(load_save);
        figures["over_allocation_floor"].push_back(load_save / allocation);
        figures["over_io_floor"].push_back(load_save / io);
        figures["load_over_allocation_floor"].push_back(load / allocation);
        state.ResumeTiming();
    }
    for (const auto& [name, values] : figures)
        state.counters[name] = median(values);
    state.counters["huge_page_share"] = huge_page_share;
}

// The cold benchmark's fresh processes: the program, run again as
//   nodeaddrlist_bench --cold=load_save|io_floor COUNT LIST OUT
// does that work once on a heap that has never held a record, as a node
// starting up meets it, and exits without freeing, as a node keeps its list.
constexpr std::string_view cold_flag = "--cold=";

// The fresh process's list, kept to its exit.
BEFE_nodeaddr* kept_list = nullptr;

int run_cold(std::string_view what, std::int64_t count, const char* list, const char* out)
{
    if (what == "io_floor") {
        const std::unique_ptr<char[]> buf(new char[copy_chunk]);
        kept_list = allocate_and_touch(count);
        return copy_durably(list, out, buf.get()) ? 0 : 1;
    }
    if (what != "load_save")
        return 2;
    BEFE_nodeaddr* tail = nullptr;
    if (BEFE_nodeaddrlist_load(list, kept_list, tail) != count)
        return 1;
    return BEFE_nodeaddrlist_save(out, kept_list) == 0 ? 0 : 1;
}

// What one fresh process cost, from its start to its exit: wall time on this
// process's clock, and the kernel's accounting of the finished child.
struct ProcessCost {
    bool ok;
    double wall_ms;
    double user_ms;
    double system_ms;
    double page_faults;
};

ProcessCost run_fresh(const std::string& what, std::int64_t count, const std::string& list,
                      const std::string& out)
{
    using clock = std::chrono::steady_clock;
    std::string args[] = {"nodeaddrlist_bench", std::string(cold_flag) + what,
                          std::to_string(count), list, out};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(),
                    args[3].data(), args[4].data(), nullptr};
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    const clock::time_point start = clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0)
        return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return {};
    const clock::time_point end = clock::now();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): glibc's rusage holds unions
    const long faults = usage.ru_minflt;
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
            std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime),
            ms(usage.ru_stime), static_cast<double>(faults)};
}

// Load plus save and the I/O floor each as a whole fresh process, in turns
// (floor, load plus save, floor, ...), timed from start to exit: what a
// node's start-up meets, where the warm benchmarks run on a heap that held
// lists before. Figures as in BM_LoadSaveOverFloors: medians over the
// iterations, and the ratio the median of each pair's own ratio.
void BM_ColdLoadSaveOverFloor(benchmark::State& state)
{
    const std::int64_t count = state.range(0);
    const std::string& path = list_file(count);
    const std::string copy = (folder / "copy.txt").string();
    const std::string saved = (folder / "saved.txt").string();
    std::map<std::string, std::vector<double>> figures;
    // An untimed pair first, as the runs after it find the files in place.
    run_fresh("io_floor", count, path, copy);
    run_fresh("load_save", count, path, saved);
    for (auto _ : state) {
        const ProcessCost floor = run_fresh("io_floor", count, path, copy);
        const ProcessCost load_save = run_fresh("load_save", count, path, saved);
        if (!floor.ok || !load_save.ok) {
            state.SkipWithError("a fresh process failed");
            break;
        }
        figures["cold_io_floor_ms"].push_back(floor.wall_ms);
        figures["cold_load_save_ms"].push_back(load_save.wall_ms);
        figures["cold_over_io_floor"].push_back(load_save.wall_ms / floor.wall_ms);
        figures["cold_io_floor_user_ms"].push_back(floor.user_ms);
        figures["cold_load_save_user_ms"].push_back(load_save.user_ms);
        figures["cold_io_floor_system_ms"].push_back(floor.system_ms);
        figures["cold_load_save_system_ms"].push_back(load_save.system_ms);
        figures["cold_io_floor_page_faults"].push_back(floor.page_faults);
        figures["cold_load_save_page_faults"].push_back(load_save.page_faults);
    }
    for (const auto& [name, values] : figures)
        state.counters[name] = median(values);
}

// Whether malloc was told to ask for huge pages.
bool huge_pages_asked()
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, "glibc.malloc.hugetlb=1") != nullptr;
}

void register_benchmarks()
{
    const std::string suffix = huge_pages_asked() ? "HugePages" : "";
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
        bool small_too;
        double min_seconds;
        std::int64_t iterations;
    } benchmarks[] = {
        {"BM_AllocateAndTouch", BM_AllocateAndTouch, true, 0, 0},
        {"BM_Load", BM_Load, true, 0, 0},
        {"BM_Save", BM_Save, true, 0, 0},
        {"BM_LoadSave", BM_LoadSave, true, 0, 0},
        // Several iterations in every run, so that a run's ratios are not
        // one pair's, which another process on the machine may upset.
        {"BM_LoadSaveOverFloors", BM_LoadSaveOverFloors, false, 2, 0},
        {"BM_ColdLoadSaveOverFloor", BM_ColdLoadSaveOverFloor, false, 0, 7},
    };
    for (const auto& b : benchmarks) {
        auto* registered = benchmark::RegisterBenchmark((b.name + suffix).c_str(), b.run);
        // 100 records: what a node's usual list costs, where the save's
        // system calls, not the records, are the time.
        if (b.small_too)
            registered->Arg(100)->Arg(100000);
        registered->Arg(1000000)->Unit(benchmark::kMillisecond);
        if (b.min_seconds > 0)
            registered->MinTime(b.min_seconds);
        if (b.iterations > 0)
            registered->Iterations(b.iterations)->UseRealTime();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string_view(argv[1]).starts_with(cold_flag))
        return run_cold(std::string_view(argv[1]).substr(cold_flag.size()),
                        std::strtoll(argv[2], nullptr, 10), argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string pattern = (fs::temp_directory_path() / "nodeaddrlist_bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    folder = pattern;
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder);
    return 0;
}
