// crash_states: rebuilds the disk images a power cut could leave, from the
// image at the mark and blocklog_fs's log of what reached the disk after it.
//
// Usage: crash_states info LOG            what the log holds
//        crash_states dump LOG            its records, one a line
//        crash_states count LOG           how many states there are
//        crash_states build LOG BASE N OUT   writes state N (0-based) to OUT
//
// A disk keeps what it was sent before its last completed cache flush (an
// fsync of the image); of what came after, any part may be lost. So the
// states are: every prefix of the log that ends at a flush, and, between two
// flushes, every subset of the writes when there are at most 8 of them, or
// 256 distinct subsets drawn with a fixed seed when there are more. The
// writes of a subset land in log order. Writes after the last flush (none
// when the file system was unmounted) count as one more interval.
//
// "build" prints the state's phase and what it holds, e.g.
//   after interval 5 writes 2,4 of 6
// A state is "after" when a power cut after the program's return could
// leave it: its interval ends with a flush past the return mark (or with no
// flush at all), or one of its writes came after the mark. Otherwise it is
// "before": only a cut while the program ran could leave it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sparse_copy.h"

namespace {

struct Header {
    char kind = 0;
    char pad[7] = {};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
static_assert(sizeof(Header) == 24);

// A write ('W') or discard ('D') as the log holds it, and its place in it.
struct Write {
    char kind = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::size_t data_at = 0; // into Log::bytes
    std::size_t position = 0;
};

// The writes between two flushes, or after the last one.
struct Interval {
    std::vector<Write> writes;
    std::size_t flush_position = 0; // of the flush that ends it
    bool ends_with_flush = false;
};

struct Log {
    std::string bytes;
    std::vector<Interval> intervals; // intervals[0] starts at the first mark
    std::size_t return_position = SIZE_MAX;
    std::size_t records = 0;
    std::size_t fsyncs = 0;
    std::size_t flushes = 0;
};

struct CrashState {
    std::size_t interval = 0;
    std::vector<bool> subset; // which of the interval's writes landed
    std::string phase;
    std::string label;
};

constexpr std::size_t all_subsets_up_to = 8;
constexpr std::size_t sampled_subsets = 256;
constexpr std::uint32_t seed = 20231;

bool read_file(const char* path, std::string& out)
{
    std::FILE* f = std::fopen(path, "rbe");
    if (f == nullptr)
        return false;
    char buf[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, got);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

bool parse(const char* path, Log& log)
{
    if (!read_file(path, log.bytes))
        return false;
    log.intervals.emplace_back();
    std::size_t at = 0;
    for (std::size_t position = 0; at + sizeof(Header) <= log.bytes.size(); ++position) {
        Header h;
        std::memcpy(&h, log.bytes.data() + at, sizeof h);
        at += sizeof h;
        const bool has_data = h.kind == 'W' || h.kind == 'M';
        if (has_data && h.length > log.bytes.size() - at)
            return false;
        if (h.kind == 'W' || h.kind == 'D') {
            log.intervals.back().writes.push_back(Write{h.kind, h.offset, h.length, at, position});
        } else if (h.kind == 'S') {
            ++log.fsyncs;
            log.intervals.back().flush_position = position;
            log.intervals.back().ends_with_flush = true;
            log.intervals.emplace_back();
        } else if (h.kind == 'M') {
            if (log.bytes.compare(at, h.length, "return") == 0)
                log.return_position = position;
        } else if (h.kind == 'F') {
            ++log.flushes;
        } else {
            return false;
        }
        if (has_data)
            at += h.length;
        log.records = position + 1;
    }
    return at == log.bytes.size();
}

std::string subset_text(const std::vector<bool>& subset)
{
    std::string text;
    for (std::size_t i = 0; i < subset.size(); ++i)
        if (subset[i])
            text += (text.empty() ? "" : ",") + std::to_string(i + 1);
    return text;
}

std::string phase_of(const Log& log, const Interval& interval, const std::vector<bool>& subset)
{
    if (!interval.ends_with_flush || interval.flush_position > log.return_position)
        return "after";
    for (std::size_t i = 0; i < subset.size(); ++i)
        if (subset[i] && interval.writes[i].position > log.return_position)
            return "after";
    return "before";
}

// Every state, in a fixed order: each interval's starting point (the prefix
// up to the flush before it) then its subsets. An interval's full set is the
// next interval's starting point, so it is left out, except for a last
// interval that no flush ends. A prefix equal to the one before it (two
// flushes with no write between) is left out too.
std::vector<CrashState> plan(const Log& log)
{
    std::vector<CrashState> states;
    for (std::size_t k = 0; k < log.intervals.size(); ++k) {
        const Interval& interval = log.intervals[k];
        const std::size_t n = interval.writes.size();
        if (k == 0 || !log.intervals[k - 1].writes.empty()) {
            std::vector<bool> none(n, false);
            states.push_back(CrashState{k, none, phase_of(log, interval, none),
                                        "interval " + std::to_string(k) + " start"});
        }
        if (n == 0)
            continue;
        std::vector<std::vector<bool>> subsets;
        if (n <= all_subsets_up_to) {
            for (std::uint32_t mask = 1; mask < (1U << n); ++mask) {
                std::vector<bool> subset(n);
                for (std::size_t i = 0; i < n; ++i)
                    subset[i] = ((mask >> i) & 1U) != 0;
                subsets.push_back(subset);
            }
        } else {
            std::mt19937 random(seed + static_cast<std::uint32_t>(k));
            std::set<std::vector<bool>> seen;
            while (seen.size() < sampled_subsets) {
                std::vector<bool> subset(n);
                for (std::size_t i = 0; i < n; ++i)
                    subset[i] = (random() & 1U) != 0;
                const auto landed =
                    static_cast<std::size_t>(std::count(subset.begin(), subset.end(), true));
                if (landed == 0 || landed == n || !seen.insert(subset).second)
                    continue;
                subsets.push_back(subset);
            }
        }
        if (!interval.ends_with_flush)
            subsets.emplace_back(n, true);
        for (const std::vector<bool>& subset : subsets) {
            if (interval.ends_with_flush &&
                std::count(subset.begin(), subset.end(), true) == static_cast<long>(n))
                continue;
            states.push_back(CrashState{k, subset, phase_of(log, interval, subset),
                                        "interval " + std::to_string(k) + " writes " +
                                            subset_text(subset) + " of " + std::to_string(n)});
        }
    }
    return states;
}

// A sparse copy of the image at from_path to to_path.
bool copy_image(const char* from_path, const char* to_path)
{
    const int from = open(from_path, O_RDONLY | O_CLOEXEC);
    const off_t size = from < 0 ? -1 : lseek(from, 0, SEEK_END);
    const bool ok = size >= 0 && copy_sparse(from, size, to_path);
    if (from >= 0)
        close(from);
    return ok;
}

bool apply(int fd, const Log& log, const Write& w)
{
    if (w.kind == 'D')
        return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(w.offset), static_cast<off_t>(w.length)) == 0;
    return pwrite(fd, log.bytes.data() + w.data_at, w.length, static_cast<off_t>(w.offset)) ==
           static_cast<ssize_t>(w.length);
}

bool build(const Log& log, const CrashState& s, const char* base, const char* out)
{
    if (!copy_image(base, out))
        return false;
    const int fd = open(out, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    for (std::size_t k = 0; ok && k < s.interval; ++k)
        for (const Write& w : log.intervals[k].writes)
            ok = apply(fd, log, w);
    const Interval& last = log.intervals[s.interval];
    for (std::size_t i = 0; ok && i < last.writes.size(); ++i)
        if (s.subset[i])
            ok = apply(fd, log, last.writes[i]);
    return fd >= 0 && close(fd) == 0 && ok;
}

void info(const Log& log)
{
    std::size_t writes = 0;
    std::size_t before = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
    for (const Interval& interval : log.intervals)
        for (const Write& w : interval.writes) {
            ++writes;
            before += w.position < log.return_position ? 1 : 0;
            bytes += w.length;
            largest = std::max(largest, w.length);
        }
    std::size_t largest_interval = 0;
    for (const Interval& interval : log.intervals)
        largest_interval = std::max(largest_interval, interval.writes.size());
    std::printf("records=%zu writes=%zu (before return %zu) bytes=%llu largest=%llu fsyncs=%zu "
                "flushes=%zu intervals=%zu largest_interval=%zu return_mark=%s\n",
                log.records, writes, before, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(largest), log.fsyncs, log.flushes,
                log.intervals.size(), largest_interval,
                log.return_position == SIZE_MAX ? "missing" : "found");
}

void dump(const Log& log)
{
    std::size_t at = 0;
    for (std::size_t position = 0; position < log.records; ++position) {
        Header h;
        std::memcpy(&h, log.bytes.data() + at, sizeof h);
        at += sizeof h;
        std::printf("%zu %c offset=%llu length=%llu", position, h.kind,
                    static_cast<unsigned long long>(h.offset),
                    static_cast<unsigned long long>(h.length));
        if (h.kind == 'M')
            std::printf(" %.*s", static_cast<int>(h.length), log.bytes.data() + at);
        std::printf("\n");
        if (h.kind == 'W' || h.kind == 'M')
            at += h.length;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 2 ? argv[1] : "";
    Log log;
    if (command.empty() || !parse(argv[2], log)) {
        std::fprintf(stderr, "usage: crash_states info|dump|count LOG | build LOG BASE N OUT%s\n",
                     command.empty() ? "" : " (the log is unreadable or cut short)");
        return 2;
    }
    if (command == "info" && argc == 3) {
        info(log);
        return 0;
    }
    if (command == "dump" && argc == 3) {
        dump(log);
        return 0;
    }
    const std::vector<CrashState> states = plan(log);
    if (command == "count" && argc == 3) {
        std::printf("%zu\n", states.size());
        return 0;
    }
    if (command == "build" && argc == 6) {
        const std::size_t n = std::strtoull(argv[4], nullptr, 10);
        if (n >= states.size())
            return 2;
        if (!build(log, states[n], argv[3], argv[5])) {
            std::perror(argv[5]);
            return 1;
        }
        std::printf("%s %s\n", states[n].phase.c_str(), states[n].label.c_str());
        return 0;
    }
    return 2;
}
