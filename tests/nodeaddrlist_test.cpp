// The node address list reader and writer, on real files in a temporary
// folder: what a file loads to, how a list is appended to, what a save
// writes, and that a failed save leaves the old list as it was.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sighandler_t is not in <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Rec {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t info = 0;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rec& r)
{
    return out << '{' << r.host << ' ' << r.port << ' ' << r.info << '}';
}

// A list the test owns; its records are freed with it.
struct OwnedList {
    BEFE_nodeaddr* head = nullptr;
    BEFE_nodeaddr* tail = nullptr;
    OwnedList() = default;
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    OwnedList(OwnedList&&) = delete;
    OwnedList& operator=(OwnedList&&) = delete;
    ~OwnedList()
    {
        while (head != nullptr) {
            BEFE_nodeaddr* next = head->next;
            delete head;
            head = next;
        }
    }
};

// The records of a list, after checking that its links agree both ways, that
// tail is its last record and that every host is terminated text without
// white space.
std::vector<Rec> records_of(const OwnedList& list)
{
    std::vector<Rec> records;
    const BEFE_nodeaddr* prev = nullptr;
    for (const BEFE_nodeaddr* r = list.head; r != nullptr; r = r->next) {
        EXPECT_EQ(r->prev, prev) << "record " << records.size();
        const void* terminator = std::memchr(r->host, '\0', sizeof r->host);
        EXPECT_NE(terminator, nullptr) << "record " << records.size();
        if (terminator == nullptr)
            break;
        const std::string host = r->host;
        EXPECT_EQ(host.find_first_of(" \t\r\n\v\f"), std::string::npos) << host;
        records.push_back({host, r->port, static_cast<std::uint32_t>(r->info)});
        prev = r;
    }
    EXPECT_EQ(list.tail, prev);
    return records;
}

// Appends a record made by hand, as a caller may build a list to save.
void append(OwnedList& list, const Rec& rec)
{
    auto* r = new BEFE_nodeaddr{};
    std::strncpy(r->host, rec.host.c_str(), sizeof r->host - 1);
    r->port = rec.port;
    r->info = static_cast<std::int32_t>(rec.info);
    r->prev = list.tail;
    (list.head == nullptr ? list.head : list.tail->next) = r;
    list.tail = r;
}

// Root passes permission bits through CAP_DAC_OVERRIDE. Lowering it (and
// CAP_DAC_READ_SEARCH) from the effective set makes root obey the bits like
// any user; raising it again restores what the process had. Without root
// this changes nothing, as the bits already hold.
void obey_permission_bits(bool obey)
{
    if (geteuid() != 0)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    const std::uint32_t bits = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);
    if (obey)
        data[0].effective &= ~bits;
    else
        data[0].effective |= bits & data[0].permitted;
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

std::string repeat(char c, std::size_t n)
{
    // Braces would pick the initializer-list constructor: the two characters
    // n and c instead of n copies of c.
    // NOLINTNEXTLINE(modernize-return-braced-init-list)
    return std::string(n, c);
}

class NodeAddrList : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_temp_folder("nodeaddrlist");
        ASSERT_FALSE(dir.empty());
    }

    void TearDown() override
    {
        obey_permission_bits(false);
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }

    [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }

    void write_file(const std::string& name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::binary) << text;
    }

    [[nodiscard]] std::string read_file(const std::string& name) const
    {
        return file_bytes(path(name));
    }

    [[nodiscard]] std::set<std::string> folder_entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Loads text from a file into an empty list and returns the records,
    // checking that the count is the number of records and nothing printed.
    std::vector<Rec> load_text(const std::string& text)
    {
        write_file("in.txt", text);
        OwnedList list;
        testing::internal::CaptureStdout();
        const std::uint32_t count =
            BEFE_nodeaddrlist_load(path("in.txt").c_str(), list.head, list.tail);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::vector<Rec> records = records_of(list);
        EXPECT_EQ(count, records.size());
        return records;
    }

    // Saves list to name; returns the result and, in printed, what it printed.
    static std::int32_t save(const std::string& target, const OwnedList& list, std::string& printed)
    {
        testing::internal::CaptureStdout();
        const std::int32_t result = BEFE_nodeaddrlist_save(target.c_str(), list.head);
        printed = testing::internal::GetCapturedStdout();
        return result;
    }

    fs::path dir;
};

const Rec alpha{"alpha", 48894, 7};
const Rec beta{"beta", 48895, 9};

TEST_F(NodeAddrList, LoadCases)
{
    const std::string host255 = repeat('h', 255);
    const std::string pad_to_511 = repeat(' ', 511 - 5);
    const struct {
        const char* name;
        std::string text;
        std::vector<Rec> expected;
    } cases[] = {
        {"empty file", "", {}},
        {"two records", "alpha 48894 7\nbeta 48895 9\n", {alpha, beta}},
        {"blank line between records", "alpha 48894 7\n\nbeta 48895 9\n", {alpha, beta}},
        {"lines of blanks only",
         " \t\r\n\v\f\nalpha 48894 7\n  \r\nbeta 48895 9\n\n\n",
         {alpha, beta}},
        {"CR-LF, tabs, no final newline", "alpha\t48894\t7\r\nbeta 48895 9", {alpha, beta}},
        {"leading blanks and trailing text", "  alpha 48894 7 more words\n", {alpha}},
        {"port and info wrap",
         "a 65535 -1\nb -1 4294967295\nc 65536 2147483648\nd 70000 4294967296\ne -65536 "
         "-2147483648\n",
         {{"a", 65535, 0xFFFFFFFF},
          {"b", 65535, 0xFFFFFFFF},
          {"c", 0, 0x80000000},
          {"d", 4464, 0},
          {"e", 0, 0x80000000}}},
        {"signs and long digit runs",
         "a +80 -0\nb 0000000000000000000080 99999999999999999999\n",
         {{"a", 80, 0}, {"b", 80, 1661992959}}},
        {"host of 255 characters", host255 + " 1 2\n", {{host255, 1, 2}}},
        {"host of 256 characters ends loading",
         "a 1 2\n" + host255 + "h 3 4\nb 5 6\n",
         {{"a", 1, 2}}},
        {"missing field ends loading", "a 1 2\nb 3\nc 5 6\n", {{"a", 1, 2}}},
        {"missing port and info", "a 1 2\nb\nc 5 6\n", {{"a", 1, 2}}},
        {"line of 511 characters", "a 1 2" + pad_to_511 + "\nb 3 4\n", {{"a", 1, 2}, {"b", 3, 4}}},
        {"last line of 511 characters", "a 1 2" + pad_to_511, {{"a", 1, 2}}},
        // Only the first 511 characters would fit a line buffer; the rest
        // of the line looks like a record, and must not become one.
        {"line of 512 characters ends loading",
         "a 1 2\nb 3 4" + pad_to_511 + "c 5 6\nd 7 8\n",
         {{"a", 1, 2}}},
        {"last line of 512 characters", "a 1 2\nb 3 4 " + pad_to_511, {{"a", 1, 2}}},
        {"over-long line of blanks ends loading",
         "a 1 2\n" + repeat(' ', 600) + "\nb 3 4\n",
         {{"a", 1, 2}}},
        {"NUL byte in a host", std::string("a 1 2\nb\0c 3 4\nd 5 6\n", 20), {{"a", 1, 2}}},
        {"NUL byte as a line", std::string("a 1 2\n\0\nd 5 6\n", 14), {{"a", 1, 2}}},
        {"NUL byte after the third field",
         std::string("a 1 2 \0x\nb 3 4\n", 15),
         {{"a", 1, 2}, {"b", 3, 4}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load_text(c.text), c.expected) << c.name;
}

TEST_F(NodeAddrList, ANumberOtherThanSignAndDigitsEndsLoading)
{
    for (const char* token :
         {"x", "8x", "x8", "+", "-", "--1", "+-1", "1-", "0x10", "1.5", "1,5", "\xC2\xB9"}) {
        for (const bool in_port : {true, false}) {
            const std::string bad =
                in_port ? std::string("b ") + token + " 4\n" : std::string("b 3 ") + token + "\n";
            EXPECT_EQ(load_text("a 1 2\n" + bad + "c 5 6\n"), (std::vector<Rec>{{"a", 1, 2}}))
                << (in_port ? "port " : "info ") << token;
        }
    }
}

// The reader takes the file in chunks; lines of every length from the
// shortest record to the longest line cross the chunk ends at many offsets.
TEST_F(NodeAddrList, LinesOfEveryLengthAcrossReadChunks)
{
    std::string text;
    std::vector<Rec> expected;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t len = 6; len <= BEFE_NODEADDR_LINE_MAX; ++len) {
            const Rec rec{"n" + std::to_string(len), static_cast<std::uint16_t>(len),
                          static_cast<std::uint32_t>(round)};
            std::string line =
                rec.host + '\t' + std::to_string(rec.port) + ' ' + std::to_string(rec.info);
            line += repeat(' ', len - line.size());
            text += line + '\n';
            expected.push_back(rec);
        }
    }
    ASSERT_GT(text.size(), 300000U);
    EXPECT_EQ(load_text(text), expected);

    // An over-long line past the first chunk ends loading right there.
    const std::size_t cut = text.find('\n', 100000) + 1;
    const std::size_t kept = static_cast<std::size_t>(
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
    text.insert(cut, "z 1 1" + repeat(' ', 507) + "z 2 2\n");
    expected.resize(kept);
    EXPECT_EQ(load_text(text), expected);
}

TEST_F(NodeAddrList, LoadAppendsAfterTheTailOfANonEmptyList)
{
    write_file("first.txt", "alpha 48894 7\nbeta 48895 9\n");
    write_file("second.txt", "gamma 1 2\r\n\ndelta 3 4\n");
    write_file("empty.txt", "");
    OwnedList list;
    ASSERT_EQ(BEFE_nodeaddrlist_load(path("first.txt").c_str(), list.head, list.tail), 2U);
    BEFE_nodeaddr* const old_head = list.head;
    BEFE_nodeaddr* const old_tail = list.tail;

    EXPECT_EQ(BEFE_nodeaddrlist_load(path("empty.txt").c_str(), list.head, list.tail), 0U);
    testing::internal::CaptureStdout();
    EXPECT_EQ(BEFE_nodeaddrlist_load(path("missing.txt").c_str(), list.head, list.tail), 0U);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error reading node list\n");
    EXPECT_EQ(list.head, old_head);
    EXPECT_EQ(list.tail, old_tail);
    EXPECT_EQ(old_tail->next, nullptr);

    EXPECT_EQ(BEFE_nodeaddrlist_load(path("second.txt").c_str(), list.head, list.tail), 2U);
    EXPECT_EQ(list.head, old_head);
    ASSERT_NE(old_tail->next, nullptr);
    EXPECT_EQ(old_tail->next->prev, old_tail);
    EXPECT_EQ(records_of(list), (std::vector<Rec>{alpha, beta, {"gamma", 1, 2}, {"delta", 3, 4}}));
}

TEST_F(NodeAddrList, LoadOfWhatCantBeReadLeavesTheListEmpty)
{
    // A missing file can't be opened and says so; a folder opens but can't
    // be read, which only ends loading.
    const struct {
        std::string target;
        const char* printed;
    } cases[] = {
        {path("missing.txt"), "error reading node list\n"},
        {dir.string(), ""},
    };
    for (const auto& c : cases) {
        OwnedList list;
        testing::internal::CaptureStdout();
        EXPECT_EQ(BEFE_nodeaddrlist_load(c.target.c_str(), list.head, list.tail), 0U);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.target;
        EXPECT_EQ(list.head, nullptr);
        EXPECT_EQ(list.tail, nullptr);
    }
}

TEST_F(NodeAddrList, SaveWritesWhatLoadReadsBackUnchanged)
{
    const std::string host255 = repeat('q', 255);
    OwnedList list;
    for (const Rec& rec : {alpha, Rec{host255, 65535, 0xFFFFFFFF}, Rec{"10.0.0.1", 0, 0x80000000},
                           Rec{"n.example.org", 1, 2147483647}})
        append(list, rec);
    std::string expected = "alpha 48894 7\n" + host255 +
                           " 65535 4294967295\n"
                           "10.0.0.1 0 2147483648\n"
                           "n.example.org 1 2147483647\n";
    // Numbers of every width, at both ends of it.
    std::uint32_t power = 1;
    for (int digits = 1; digits <= 10; ++digits, power *= 10) {
        const std::uint32_t last = digits == 10 ? 0xFFFFFFFFU : power * 10 - 1;
        const auto port = static_cast<std::uint16_t>(std::min<std::uint32_t>(power, 65535));
        append(list, {"w" + std::to_string(digits), port, last});
        append(list, {"w" + std::to_string(digits), 0, power});
        expected += "w" + std::to_string(digits) + ' ' + std::to_string(port) + ' ' +
                    std::to_string(last) + "\nw" + std::to_string(digits) + " 0 " +
                    std::to_string(power) + '\n';
    }
    std::string printed;
    ASSERT_EQ(save(path("out.txt"), list, printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_file("out.txt"), expected);

    OwnedList again;
    EXPECT_EQ(BEFE_nodeaddrlist_load(path("out.txt").c_str(), again.head, again.tail), 24U);
    EXPECT_EQ(records_of(again), records_of(list));
    ASSERT_EQ(save(path("again.txt"), again, printed), 0);
    EXPECT_EQ(read_file("again.txt"), expected);
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"out.txt", "again.txt"}));
}

TEST_F(NodeAddrList, SaveOfAnEmptyListEmptiesTheFile)
{
    write_file("list.txt", "alpha 48894 7\n");
    const OwnedList empty;
    std::string printed;
    EXPECT_EQ(save(path("list.txt"), empty, printed), 0);
    EXPECT_EQ(read_file("list.txt"), "");
    EXPECT_EQ(save(path("new.txt"), empty, printed), 0);
    EXPECT_TRUE(fs::is_regular_file(path("new.txt")));
    EXPECT_EQ(printed, "");
}

TEST_F(NodeAddrList, SaveKeepsTheOldModeAndGivesANewFileTheUsualOne)
{
    OwnedList list;
    append(list, alpha);
    write_file("old.txt", "beta 48895 9\n");
    ASSERT_EQ(chmod(path("old.txt").c_str(), 0604), 0);
    const mode_t old_mask = umask(027);
    std::string printed;
    const std::int32_t old_result = save(path("old.txt"), list, printed);
    const std::int32_t new_result = save(path("new.txt"), list, printed);
    umask(old_mask);
    ASSERT_EQ(old_result, 0);
    ASSERT_EQ(new_result, 0);
    struct stat st {};
    ASSERT_EQ(stat(path("old.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604U);
    ASSERT_EQ(stat(path("new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(read_file("old.txt"), "alpha 48894 7\n");
}

TEST_F(NodeAddrList, SaveThroughASymbolicLinkKeepsTheLink)
{
    OwnedList list;
    append(list, alpha);
    write_file("target.txt", "beta 48895 9\n");
    fs::create_symlink("target.txt", path("link.txt"));
    fs::create_symlink("created.txt", path("dangling.txt"));
    std::string printed;
    EXPECT_EQ(save(path("link.txt"), list, printed), 0);
    EXPECT_EQ(save(path("dangling.txt"), list, printed), 0);
    for (const char* link : {"link.txt", "dangling.txt"})
        EXPECT_TRUE(fs::is_symlink(path(link))) << link;
    EXPECT_EQ(read_file("target.txt"), "alpha 48894 7\n");
    EXPECT_EQ(read_file("created.txt"), "alpha 48894 7\n");
    EXPECT_EQ(folder_entries(),
              (std::set<std::string>{"target.txt", "link.txt", "dangling.txt", "created.txt"}));
}

TEST_F(NodeAddrList, SaveToADeviceWritesInPlace)
{
    OwnedList list;
    append(list, alpha);
    std::string printed;
    EXPECT_EQ(save("/dev/null", list, printed), 0);
    // The only write comes when the buffered line is flushed at the end.
    EXPECT_EQ(save("/dev/full", list, printed), -1);
    EXPECT_EQ(printed, "");
}

TEST_F(NodeAddrList, SaveThatCantOpenAnythingSaysSo)
{
    const OwnedList empty;
    for (const std::string& target :
         {path("missing/list.txt"), dir.string(), std::string(""), path("list.txt/")}) {
        std::string printed;
        EXPECT_EQ(save(target, empty, printed), -1) << target;
        EXPECT_EQ(printed, "error opening node list for save\n") << target;
    }
    EXPECT_TRUE(folder_entries().empty());
}

// A write that fails part-way through, here at the file size limit, leaves
// the old list whole and no partial file behind.
TEST_F(NodeAddrList, SaveThatFailsPartWayKeepsTheOldList)
{
    const std::string old_text = "alpha 48894 7\nbeta 48895 9\n";
    write_file("list.txt", old_text);
    OwnedList list;
    for (std::uint32_t k = 0; k < 2000; ++k)
        append(list, {"node-" + std::to_string(k) + ".example.org", 48894, k});

    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small_limit = old_limit;
    small_limit.rlim_cur = 4096;
    // Without this, a write past the limit ends the process.
    const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    std::string printed;
    const std::int32_t result = save(path("list.txt"), list, printed);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_file("list.txt"), old_text);
    EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"});
}

// A folder that takes no new file: an existing, writable list is still
// saved, in place; a new list or a read-only one can't be, and the old list
// stays.
TEST_F(NodeAddrList, SaveIntoAReadOnlyFolder)
{
    const std::string old_text = "beta 48895 9\n";
    write_file("writable.txt", old_text);
    write_file("readonly.txt", old_text);
    ASSERT_EQ(chmod(path("readonly.txt").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    OwnedList list;
    append(list, alpha);

    obey_permission_bits(true);
    std::string printed_writable;
    std::string printed_new;
    std::string printed_readonly;
    const std::int32_t writable = save(path("writable.txt"), list, printed_writable);
    const std::int32_t fresh = save(path("new.txt"), list, printed_new);
    const std::int32_t readonly = save(path("readonly.txt"), list, printed_readonly);
    obey_permission_bits(false);

    EXPECT_EQ(writable, 0);
    EXPECT_EQ(printed_writable, "");
    EXPECT_EQ(read_file("writable.txt"), "alpha 48894 7\n");
    EXPECT_EQ(fresh, -1);
    EXPECT_EQ(printed_new, "error opening node list for save\n");
    EXPECT_EQ(readonly, -1);
    EXPECT_EQ(printed_readonly, "error opening node list for save\n");
    EXPECT_EQ(read_file("readonly.txt"), old_text);
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"writable.txt", "readonly.txt"}));
}

// A read-only list in a folder that takes new files is not replaced either:
// what could not be saved before is not saved now.
TEST_F(NodeAddrList, SaveLeavesAReadOnlyListAlone)
{
    const std::string old_text = "beta 48895 9\n";
    write_file("readonly.txt", old_text);
    ASSERT_EQ(chmod(path("readonly.txt").c_str(), 0444), 0);
    OwnedList list;
    append(list, alpha);

    obey_permission_bits(true);
    std::string printed;
    const std::int32_t result = save(path("readonly.txt"), list, printed);
    obey_permission_bits(false);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "error opening node list for save\n");
    EXPECT_EQ(read_file("readonly.txt"), old_text);
    EXPECT_EQ(folder_entries(), std::set<std::string>{"readonly.txt"});
}

} // namespace
