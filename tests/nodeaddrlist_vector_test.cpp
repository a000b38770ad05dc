// The node list's SSE2 code against its plain code, on real files in a
// temporary folder: every byte of every record loaded, and every byte of
// every file saved, must be the same whichever code ran, across the read
// chunks' ends too. Builds without SSE2 (every target but x86-64) check the
// plain code alone, against what each test expects, and then skip the
// comparison.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "list_reader.h"
#include "support/node_list.h"
#include "vector_code.h"

namespace {

using vector_code::Kind;

std::vector<Kind> kinds_built()
{
    std::vector<Kind> kinds{Kind::plain};
    if (vector_code::have_sse2)
        kinds.push_back(Kind::sse2);
    return kinds;
}

const char* name_of(Kind kind)
{
    return kind == Kind::sse2 ? "sse2" : "plain";
}

// Ends a test whose plain code passed its checks as skipped where the build
// has no SSE2 code: the comparison the test is for did not happen.
void skip_comparison_without_sse2()
{
    if (!vector_code::have_sse2 && !::testing::Test::HasFailure())
        GTEST_SKIP() << "this build has no SSE2 code to compare the plain code with (x86-64 "
                        "builds have it); the plain code passed this test's own checks";
}

// The bytes of a record before its links: host, info, port and padding.
constexpr std::size_t bytes_before_links = offsetof(BEFE_nodeaddr, prev);

std::string record_bytes(const BEFE_nodeaddr& record)
{
    return {reinterpret_cast<const char*>(&record), bytes_before_links};
}

// What a record with these fields holds: a zeroed record that got them.
std::string zeroed_record_bytes(const BEFE_nodeaddr& record)
{
    BEFE_nodeaddr zeroed{};
    std::memcpy(zeroed.host, record.host, strnlen(record.host, sizeof zeroed.host - 1));
    zeroed.info = record.info;
    zeroed.port = record.port;
    return record_bytes(zeroed);
}

class NodeAddrListVector : public NodeListFolder {
  protected:
    void TearDown() override
    {
        vector_code::in_use = kinds_built().back();
        NodeListFolder::TearDown();
    }

    // Loads the file with each code the build has, checks that each record
    // is a zeroed record with its fields, and that the codes agree byte for
    // byte; returns the records.
    std::vector<Rec> load_each_way(const std::string& name, const std::string& what)
    {
        std::vector<std::string> first_bytes;
        std::vector<Rec> first_records;
        for (const Kind kind : kinds_built()) {
            vector_code::in_use = kind;
            OwnedList list;
            const std::uint32_t count =
                BEFE_nodeaddrlist_load(path(name).c_str(), list.head, list.tail);
            std::vector<std::string> bytes;
            for (const BEFE_nodeaddr* r = list.head; r != nullptr; r = r->next) {
                bytes.push_back(record_bytes(*r));
                EXPECT_EQ(bytes.back(), zeroed_record_bytes(*r))
                    << what << ", " << name_of(kind) << ", record " << bytes.size() - 1;
            }
            EXPECT_EQ(count, bytes.size()) << what << ", " << name_of(kind);
            std::vector<Rec> records = records_of(list);
            if (kind == Kind::plain) {
                first_bytes = bytes;
                first_records = records;
            } else {
                EXPECT_EQ(bytes, first_bytes) << what << ", " << name_of(kind);
            }
        }
        return first_records;
    }
};

// Lines of the usual form and every way of leaving it, one at a time
// between two usual lines: the SSE2 code must hand each to the careful
// parse unchanged, or read it exactly as that parse does.
TEST_F(NodeAddrListVector, LinesOfEveryShapeLoadTheSameEitherWay)
{
    std::vector<std::string> lines;
    // Hosts of every length, across the 16-byte blocks and past the 64
    // bytes the SSE2 code reads at once.
    for (std::size_t len = 1; len <= 256; ++len)
        lines.push_back(repeat(static_cast<char>('a' + len % 26), len) + " 48894 7");
    // Numbers of every width, their extremes, signs and wrapping.
    for (const char* numbers : {"0 0",
                                "9 9",
                                "65535 4294967295",
                                "65536 4294967296",
                                "99999 9999999999",
                                "100000 10000000000",
                                "00001 0000000001",
                                "1 12345678",
                                "1 123456789",
                                "1 1234567890",
                                "1 12345678901",
                                "12345 99999999",
                                "12345 100000000",
                                "+1 2",
                                "1 +2",
                                "-1 -1",
                                "1 -0",
                                "- 1",
                                "1 -",
                                "1x 2",
                                "1 2x",
                                "1: 2",
                                "1 2:",
                                "/1 2",
                                "1 /2",
                                "1 2 3",
                                "1 2 trailing words",
                                "1  2",
                                "1\t2",
                                "1 2\r",
                                "1 2 ",
                                "1",
                                "",
                                "1 2\v",
                                "1 2\f",
                                "1 2\x01",
                                "\x01 2"})
        lines.push_back(std::string("host ") + numbers);
    // Blanks, control bytes, NUL bytes and high bytes where the SSE2 code
    // tells them apart.
    for (const std::string& line :
         {std::string(" lead 1 2"), std::string("\tlead 1 2"), std::string("tab\t1\t2"),
          std::string("cr\r1\r2"), std::string("ctl\x01host 1 2"), std::string("\x7f\x80\xff 1 2"),
          std::string("nul\0host 1 2", 12), std::string("nul 1\0 2", 8),
          std::string("nul 1 2\0", 8), std::string("\0", 1), std::string(" "), std::string("\r"),
          std::string(511, ' '), "h 1 2" + repeat(' ', 506), "h 1 2" + repeat(' ', 507),
          repeat('h', 63) + " 65535 " + "4294967295", repeat('h', 64) + " 1 2"})
        lines.push_back(line);

    const std::string before = "before 1 2\n";
    const std::string after = "after 3 4\n";
    for (const std::string& line : lines) {
        for (const bool last : {false, true}) {
            // As the last line, with no '\n', the reader's own ends it.
            write_file("in.txt", before + line + (last ? "" : "\n" + after));
            load_each_way("in.txt", "line \"" + line + "\"" + (last ? " last" : ""));
        }
    }

    // Many lines of random shapes in one file, across many chunks.
    std::mt19937 random(18); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::string text;
    const std::string pieces[] = {
        "h",     "host.example.org", "10.0.0.1", " ",  "\t", "\r",          "0",
        "65535", "4294967295",       "-1",       "+7", "x",  "123456789012"};
    while (text.size() < 3 * list_reader::read_chunk) {
        const std::size_t fields = std::uniform_int_distribution<std::size_t>(3, 7)(random);
        std::string line = repeat('n', std::uniform_int_distribution<std::size_t>(1, 70)(random));
        for (std::size_t k = 0; k < fields; ++k)
            line += pieces[std::uniform_int_distribution<std::size_t>(0, 12)(random)];
        // Mostly good lines, so that loading goes on past the odd ones.
        if (std::uniform_int_distribution<int>(0, 9)(random) < 8)
            line = line.substr(0, line.find_first_of(" \t\r")) + ' ' +
                   std::to_string(random() % 70000) + ' ' + std::to_string(random());
        text += line + '\n';
    }
    write_file("random.txt", text);
    load_each_way("random.txt", "random lines");
    skip_comparison_without_sse2();
}

// Text of size bytes whose records are appended to expected: long lines,
// then lines of the usual form up to the end, the last one's host as long
// as it takes to end exactly there.
std::string filler(std::size_t size, std::vector<Rec>& expected)
{
    const std::string long_line = "long 1 2" + repeat(' ', 391) + '\n';
    const std::string usual = "filler.example.org 48894 123456789\n";
    std::string text;
    while (size - text.size() > long_line.size() + 12 * usual.size()) {
        text += long_line;
        expected.push_back({"long", 1, 2});
    }
    while (size - text.size() >= 2 * usual.size()) {
        text += usual;
        expected.push_back({"filler.example.org", 48894, 123456789});
    }
    const std::string host = repeat('f', size - text.size() - 5);
    text += host + " 3 4\n";
    expected.push_back({host, 3, 4});
    return text;
}

// The first read fills a whole chunk. A line is parsed where it lies when it
// starts early enough to end within the chunk whatever its length, and moved
// to the front with the rest before the next read otherwise. Records that
// start at every offset around both points, up to ending exactly at them,
// load the same either way.
TEST_F(NodeAddrListVector, RecordsAcrossTheChunkEndAtEveryOffset)
{
    const struct {
        std::string line;
        std::vector<Rec> records; // what the line and "after 5 6" load to
        bool at_chunk_end;        // tried at the chunk's end too, not only where lines move
    } crossing[] = {
        {"node-42.example.org 65535 4294967295\n",
         {{"node-42.example.org", 65535, 0xFFFFFFFF}, {"after", 5, 6}},
         true},
        {repeat('h', 63) + " 1 2\n", {{repeat('h', 63), 1, 2}, {"after", 5, 6}}, true},
        {"\tcareful\t1\t-2 with trailing words\r\n",
         {{"careful", 1, 0xFFFFFFFE}, {"after", 5, 6}},
         true},
        {repeat('l', 90) + " 12345 1234567890" + repeat(' ', 30) + "\n",
         {{repeat('l', 90), 12345, 1234567890}, {"after", 5, 6}},
         false},
        // One byte too long: cut where lines move, it would look whole.
        {"long 1 2" + repeat(' ', BEFE_NODEADDR_LINE_MAX + 1 - 8) + "\n", {}, false},
    };
    const std::size_t parsed_in_place_before = list_reader::read_chunk - BEFE_NODEADDR_LINE_MAX;
    for (const auto& c : crossing) {
        for (const std::size_t point : {parsed_in_place_before, list_reader::read_chunk}) {
            if (point == list_reader::read_chunk && !c.at_chunk_end)
                continue;
            for (std::size_t offset = 0; offset <= c.line.size() + 1; ++offset) {
                // offset 0: the line ends just before the point.
                const std::size_t start = point - c.line.size() + offset;
                std::vector<Rec> expected;
                std::string text = filler(start, expected);
                ASSERT_EQ(text.size(), start);
                text += c.line + "after 5 6\n";
                expected.insert(expected.end(), c.records.begin(), c.records.end());
                write_file("in.txt", text);
                EXPECT_EQ(load_each_way("in.txt", "starting at " + std::to_string(start)), expected)
                    << "starting at " << start << ": " << c.line;
            }
        }
    }
    skip_comparison_without_sse2();
}

#if !defined(__SANITIZE_ADDRESS__)
// The bytes this process may still add to its address space before its
// records outgrow them: its present size, from /proc/self/status, plus room.
rlim_t address_space_with_room(rlim_t room)
{
    std::ifstream status("/proc/self/status");
    std::string field;
    rlim_t kb = 0;
    while (status >> field && field != "VmSize:")
        status.ignore(1 << 16, '\n');
    status >> kb;
    return kb * 1024 + room;
}
#endif

// Where memory runs out mid-load, loading stops with the records made so
// far, each whole and linked, whichever code parses the lines.
TEST_F(NodeAddrListVector, LoadStopsWhereMemoryRunsOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator does not return null when memory runs out";
#else
    // Far more records than the room left below: 200,000 take 56 MiB.
    constexpr std::uint32_t lines = 200000;
    std::string text;
    for (std::uint32_t k = 0; k < lines; ++k)
        text += "node-" + std::to_string(k) + ".example.org " + std::to_string(k % 65536) + ' ' +
                std::to_string(k * 7U) + '\n';
    write_file("in.txt", text);
    constexpr int child_loaded_part = 0;
    constexpr int child_without_limit = 3;
    for (const Kind kind : kinds_built()) {
        const pid_t child = fork();
        if (child == 0) {
            vector_code::in_use = kind;
            constexpr rlim_t room = rlim_t{8} << 20;
            const rlimit limit{address_space_with_room(room), RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                end_child(2);
            // qemu-user takes the limit and does not hold its guest to it.
            void* const beyond =
                mmap(nullptr, 2 * room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (beyond != MAP_FAILED)
                end_child(child_without_limit);
            OwnedList list;
            const std::uint32_t count =
                BEFE_nodeaddrlist_load(path("in.txt").c_str(), list.head, list.tail);
            // Checked without allocating: the walk both ways must meet every
            // record once, each holding its line.
            std::uint32_t k = 0;
            const BEFE_nodeaddr* before = nullptr;
            bool whole = count > 0 && count < lines;
            char host[64];
            for (const BEFE_nodeaddr* r = list.head; whole && r != nullptr; r = r->next, ++k) {
                std::snprintf(host, sizeof host, "node-%u.example.org", k);
                whole = r->prev == before && std::strcmp(r->host, host) == 0 &&
                        r->port == k % 65536 && static_cast<std::uint32_t>(r->info) == k * 7U;
                before = r;
            }
            end_child(whole && k == count && list.tail == before ? child_loaded_part : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == child_without_limit)
            GTEST_SKIP() << "this process's address space limit is not enforced (an emulator)";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == child_loaded_part)
            << name_of(kind) << ": status " << status;
    }
    skip_comparison_without_sse2();
#endif
}

// Hosts of every length, up to an array with no terminator, and numbers of
// every width at both ends of it: each code writes "%s %u %u\n" exactly.
TEST_F(NodeAddrListVector, SavesTheSameTextEitherWay)
{
    OwnedList list;
    std::string expected;
    const auto add = [&](const std::string& host, std::uint16_t port, std::uint32_t info) {
        auto* r = new BEFE_nodeaddr{};
        std::memcpy(r->host, host.data(), host.size());
        r->port = port;
        r->info = static_cast<std::int32_t>(info);
        r->prev = list.tail;
        (list.head == nullptr ? list.head : list.tail->next) = r;
        list.tail = r;
        char numbers[32];
        std::snprintf(numbers, sizeof numbers, " %u %u\n", unsigned{port}, unsigned{info});
        expected += host + numbers;
    };
    std::mt19937 random(2); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    for (std::size_t len = 1; len <= sizeof(BEFE_nodeaddr::host); ++len)
        add(repeat(static_cast<char>('A' + len % 26), len), static_cast<std::uint16_t>(random()),
            static_cast<std::uint32_t>(random()));
    add(repeat('Z', sizeof(BEFE_nodeaddr::host)), 65535, 0xFFFFFFFF); // the widest record
    std::vector<std::uint32_t> numbers = {0xFFFFFFFF, 0xFFFFFFFE, 0x80000000, 0x7FFFFFFF};
    for (std::uint64_t power = 1; power <= 0xFFFFFFFFU; power *= 10)
        for (const std::uint64_t n : {power - 1, power, power + 1, 2 * power, 9 * power + 1})
            if (n <= 0xFFFFFFFFU)
                numbers.push_back(static_cast<std::uint32_t>(n));
    for (const std::uint32_t n : numbers)
        add("n", static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 65535)), n);

    for (const Kind kind : kinds_built()) {
        vector_code::in_use = kind;
        std::string printed;
        ASSERT_EQ(save(path("out.txt"), list, printed), 0) << name_of(kind);
        EXPECT_EQ(read_file("out.txt"), expected) << name_of(kind);
        // In place (a second name), each record is measured first in a
        // room of its own, which the widest must fit.
        ASSERT_EQ(link(path("out.txt").c_str(), path("twin.txt").c_str()), 0) << name_of(kind);
        write_file("out.txt", "old 1 2\n");
        ASSERT_EQ(save(path("out.txt"), list, printed), 0) << name_of(kind);
        EXPECT_EQ(read_file("twin.txt"), expected) << name_of(kind);
        std::filesystem::remove(path("twin.txt"));
    }
    skip_comparison_without_sse2();
}

} // namespace
