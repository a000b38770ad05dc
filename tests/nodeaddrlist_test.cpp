// The node address list reader and writer, on real files in a temporary
// folder: what a file loads to, how a list is appended to, what a save
// writes, and that a failed save leaves the old list as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sighandler_t is not in <csignal>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "list_writer.h"
#include "support/end_child.h"
#include "support/node_list.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class NodeAddrList : public NodeListFolder {
  protected:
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
};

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
         {"x", "8x", "x8", "+", "-", "--1", "+-1", "1-", "0x10", "1.5", "1,5", "\xC2\xB9",
          // The bytes just past '9' and just before '0', inside a number
          // short and long enough for the word-at-a-time parse.
          "4889:", "4889/", "1234567:", "12345678/9", ":", "/"}) {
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

// A file that can't be opened and one that opens but fails to read before
// giving any record (a folder; memory that is not mapped, which reads with
// EIO) both say so and leave the list empty.
TEST_F(NodeAddrList, LoadOfWhatCantBeReadSaysSo)
{
    for (const std::string& target :
         {path("missing.txt"), dir.string(), std::string("/proc/self/mem")}) {
        OwnedList list;
        testing::internal::CaptureStdout();
        EXPECT_EQ(BEFE_nodeaddrlist_load(target.c_str(), list.head, list.tail), 0U) << target;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "error reading node list\n") << target;
        EXPECT_EQ(list.head, nullptr) << target;
        EXPECT_EQ(list.tail, nullptr) << target;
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

// An empty list empties a list replaced whole and one written in place (it
// has two names), and makes an empty new list.
// The writer's buffers hold a record's line by its longest length: a host
// that fills its array without a terminator, with the widest port and info.
TEST_F(NodeAddrList, TheWidestRecordsLineIsAsLongAsTheWriterMakesRoomFor)
{
    OwnedList list;
    append(list, {"", 65535, 0xFFFFFFFF});
    std::memset(list.head->host, 'h', sizeof list.head->host);
    std::string printed;
    ASSERT_EQ(save(path("list.txt"), list, printed), 0);
    const std::string text = read_file("list.txt");
    EXPECT_EQ(text, repeat('h', sizeof list.head->host) + " 65535 4294967295\n");
    EXPECT_EQ(text.size(), list_writer::record_text_max);
}

TEST_F(NodeAddrList, SaveOfAnEmptyListEmptiesTheFile)
{
    write_file("list.txt", "alpha 48894 7\n");
    write_file("two-names.txt", "alpha 48894 7\n");
    ASSERT_EQ(link(path("two-names.txt").c_str(), path("other.txt").c_str()), 0);
    const OwnedList empty;
    std::string printed;
    EXPECT_EQ(save(path("list.txt"), empty, printed), 0);
    EXPECT_EQ(read_file("list.txt"), "");
    EXPECT_EQ(save(path("two-names.txt"), empty, printed), 0);
    EXPECT_EQ(read_file("other.txt"), "");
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

// Writing to a file takes its set-id bits away from any saver but root; a
// list of the saver's own keeps them all the same, replaced whole or written
// in place (it has two names).
TEST_F(NodeAddrList, SaveKeepsSetIdBits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the saver is another user, whom only root can become";
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    OwnedList list;
    const std::string text = append_many(list, 100);
    for (const mode_t mode : {04755U, 02750U}) {
        for (const bool two_names : {false, true}) {
            const std::string name = std::to_string(mode) + (two_names ? ", two names" : "");
            write_file("list.txt", "beta 48895 9\n");
            ASSERT_EQ(chown(path("list.txt").c_str(), nobody, nobody), 0) << name;
            ASSERT_EQ(chmod(path("list.txt").c_str(), mode), 0) << name;
            if (two_names) {
                ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0) << name;
            }
            EXPECT_EQ(save_in_child(path("list.txt"), list, [] { return become_user(nobody); }),
                      child_saved)
                << name;
            struct stat st {};
            ASSERT_EQ(stat(path("list.txt").c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, mode) << name;
            EXPECT_EQ(read_file("list.txt"), text) << name;
            fs::remove(path("list.txt"));
            fs::remove(path("other.txt"));
        }
    }
}

// A save in place that fails before it writes (the list is over the
// file-size limit) leaves the file exactly as it was: size, set-id bits and
// modification time; one that took room past the old end gives it back and
// keeps the set-id bits.
TEST_F(NodeAddrList, FailedSaveInPlaceLeavesTheFileAsItWas)
{
    const std::string old_text = "beta 48895 9\n";
    OwnedList list;
    append_many(list, 2000);
    write_file("list.txt", old_text);
    ASSERT_EQ(chmod(path("list.txt").c_str(), 04755), 0);
    ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("list.txt").c_str(), long_ago, 0), 0);
    // Not root: a cut would clear the set-id bits, which root's writes keep.
    constexpr uid_t nobody = 65534;
    const bool as_nobody = geteuid() == 0;
    if (as_nobody) {
        ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(path("list.txt").c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(path("list.txt").c_str(), 04755), 0);
    }
    EXPECT_EQ(
        save_in_child(path("list.txt"), list,
                      [&] { return (!as_nobody || become_user(nobody)) && limit_file_size(4096); }),
        child_save_failed);
    struct stat st {};
    ASSERT_EQ(stat(path("list.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755U);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_file("list.txt"), old_text);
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

// A name that leads to no file the list can go to fails at once: a missing
// folder, a folder, an empty name, a name that ends in a slash, a file used
// as a folder, links that lead to one another without end, a part of a name
// or a whole name too long for Linux.
TEST_F(NodeAddrList, SaveThatCantOpenAnythingSaysSo)
{
    const OwnedList empty;
    write_file("file.txt", "");
    fs::create_symlink("loop", path("loop"));
    fs::create_symlink("ping", path("pong"));
    fs::create_symlink("pong", path("ping"));
    const std::set<std::string> made = folder_entries();
    for (const std::string& target :
         {path("missing/list.txt"), dir.string(), std::string(""), path("list.txt/"),
          path("file.txt/list.txt"), path("loop"), path("ping"), path("loop/list.txt"),
          path(repeat('n', 256)), path(repeat('/', 4096) + "list.txt")}) {
        std::string printed;
        EXPECT_EQ(save(target, empty, printed), -1) << target;
        EXPECT_EQ(printed, "error opening node list for save\n") << target;
    }
    EXPECT_EQ(folder_entries(), made);
}

// A regular file is replaced whole wherever it lives (a folder in memory
// under /dev/shm too) and whatever its name's length: a save that fails
// part-way, here at the file-size limit, leaves the old list and nothing
// else; one that succeeds puts a new file in its place.
TEST_F(NodeAddrList, SaveReplacesARegularFileWhereverItLives)
{
    std::string shm_pattern = "/dev/shm/nodeaddrlist-XXXXXX";
    const bool have_shm = mkdtemp(shm_pattern.data()) != nullptr;
    const fs::path shm_folder = have_shm ? fs::path(shm_pattern) : dir;
    const std::string longest_name = repeat('n', 250) + ".txt";
    const struct {
        const char* name;
        fs::path folder;
        std::string file;
    } cases[] = {
        {"temporary folder", dir, "list.txt"},
        {"memory folder under /dev/shm", shm_folder, "list.txt"},
        {"name with no room for an ending", dir, longest_name},
    };
    const std::string old_text = "alpha 48894 7\nbeta 48895 9\n";
    OwnedList long_list;
    const std::string long_text = append_many(long_list, 2000);
    for (const auto& c : cases) {
        const std::string target = (c.folder / c.file).string();
        std::ofstream(target, std::ios::binary) << old_text;
        const ino_t inode = inode_of(target);
        std::string printed;
        EXPECT_EQ(save_with_small_file_limit(target, long_list, printed), -1) << c.name;
        EXPECT_EQ(printed, "") << c.name;
        EXPECT_EQ(file_bytes(target), old_text) << c.name;
        EXPECT_EQ(inode_of(target), inode) << c.name;

        EXPECT_EQ(save(target, long_list, printed), 0) << c.name;
        EXPECT_EQ(printed, "") << c.name;
        EXPECT_EQ(file_bytes(target), long_text) << c.name;
        EXPECT_NE(inode_of(target), inode) << c.name;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(c.folder))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{c.file}) << c.name;
        fs::remove(target);
    }
    if (have_shm)
        fs::remove_all(shm_folder);
    else
        GTEST_SKIP() << "no /dev/shm to make a folder in; only the temporary folder was tried";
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

    lower_capabilities(permission_capabilities);
    std::string printed_writable;
    std::string printed_new;
    std::string printed_readonly;
    const std::int32_t writable = save(path("writable.txt"), list, printed_writable);
    const std::int32_t fresh = save(path("new.txt"), list, printed_new);
    const std::int32_t readonly = save(path("readonly.txt"), list, printed_readonly);
    raise_capabilities();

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

    lower_capabilities(permission_capabilities);
    std::string printed;
    const std::int32_t result = save(path("readonly.txt"), list, printed);
    raise_capabilities();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "error opening node list for save\n");
    EXPECT_EQ(read_file("readonly.txt"), old_text);
    EXPECT_EQ(folder_entries(), std::set<std::string>{"readonly.txt"});
}

// A file with several names (hard links) is written in place, so every name
// shows the new list, whichever name or symbolic link the save went through.
TEST_F(NodeAddrList, SaveToAFileWithSeveralNamesWritesThemAll)
{
    write_file("list.txt", "beta 48895 9\n");
    ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0);
    fs::create_symlink("other.txt", path("link.txt"));
    const ino_t inode = inode_of(path("list.txt"));
    const struct {
        std::string target;
        Rec rec;
    } cases[] = {{"list.txt", alpha}, {"link.txt", beta}};
    for (const auto& c : cases) {
        OwnedList list;
        append(list, c.rec);
        const std::string text =
            c.rec.host + ' ' + std::to_string(c.rec.port) + ' ' + std::to_string(c.rec.info) + '\n';
        std::string printed;
        EXPECT_EQ(save(path(c.target), list, printed), 0) << c.target;
        EXPECT_EQ(printed, "") << c.target;
        EXPECT_EQ(read_file("list.txt"), text) << c.target;
        EXPECT_EQ(read_file("other.txt"), text) << c.target;
        EXPECT_EQ(inode_of(path("list.txt")), inode) << c.target;
        EXPECT_EQ(inode_of(path("other.txt")), inode) << c.target;
    }
    EXPECT_TRUE(fs::is_symlink(path("link.txt")));
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"list.txt", "other.txt", "link.txt"}));
}

// A save keeps the list's owner and group: root gives the new file to them;
// without that power the file is written in place rather than taken over by
// whoever saved it.
TEST_F(NodeAddrList, SaveKeepsTheOwnerAndGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of other users can only be made by root";
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        bool may_give_away; // CAP_CHOWN stays raised
        bool replaced;      // a new file takes the old one's place
    } cases[] = {
        {"another owner, given the new file", 60002, 60002, true, true},
        {"another owner, who can't be given it", 60002, 0, false, false},
        {"another group, which can't be given it", 0, 60003, false, false},
    };
    OwnedList list;
    append(list, alpha);
    for (const auto& c : cases) {
        write_file("list.txt", "beta 48895 9\n");
        ASSERT_EQ(chown(path("list.txt").c_str(), c.owner, c.group), 0) << c.name;
        ASSERT_EQ(chmod(path("list.txt").c_str(), 0666), 0) << c.name;
        const ino_t inode = inode_of(path("list.txt"));
        if (!c.may_give_away)
            lower_capabilities(capability_bit(CAP_CHOWN));
        std::string printed;
        const std::int32_t result = save(path("list.txt"), list, printed);
        raise_capabilities();

        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(printed, "") << c.name;
        EXPECT_EQ(read_file("list.txt"), "alpha 48894 7\n") << c.name;
        struct stat st {};
        ASSERT_EQ(stat(path("list.txt").c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_uid, c.owner) << c.name;
        EXPECT_EQ(st.st_gid, c.group) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0666U) << c.name;
        EXPECT_EQ(st.st_ino != inode, c.replaced) << c.name;
        EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"}) << c.name;
        fs::remove(path("list.txt"));
    }
}

// A file mounted on its name (a bind mount, as containers are given files)
// can't be replaced by a rename, but it can be written: the list goes into
// the mounted file, in place.
TEST_F(NodeAddrList, SaveToAMountedFileWritesItInPlace)
{
    const std::string covered_text = "covered 1 2\n";
    write_file("source.txt", "beta 48895 9\n");
    write_file("list.txt", covered_text);
    const std::string source = path("source.txt");
    const std::string target = path("list.txt");
    OwnedList list;
    append(list, alpha);
    // The mount is made in a namespace of the child's own, private so that
    // it shows nowhere else, and it goes away with the child.
    const int result = save_in_child(target, list, [&] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    if (result == child_not_set_up)
        GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(result, child_saved);
    EXPECT_EQ(read_file("source.txt"), "alpha 48894 7\n");
    EXPECT_EQ(read_file("list.txt"), covered_text);
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"source.txt", "list.txt"}));
}

// A name that stands for a descriptor the process holds, however it is
// reached, leads to that open file, which is written in place so that the
// descriptor sees the new list.
TEST_F(NodeAddrList, SaveToTheNameOfAnOpenDescriptorWritesItsFile)
{
    OwnedList list;
    append(list, alpha);
    fs::create_directory(dir / "sub");
    for (const std::string& folder :
         {std::string("/proc/self/fd/"), std::string("/dev/fd/"),
          std::string("/proc/thread-self/fd/"), "/proc/" + std::to_string(getpid()) + "/fd/",
          std::string("/dev/../proc/self/fd/"), std::string("link to /proc/self/fd/"),
          std::string("link to /dev/fd/")}) {
        write_file("list.txt", "beta 48895 9\n");
        const ino_t inode = inode_of(path("list.txt"));
        const int fd = open(path("list.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string target = folder + std::to_string(fd);
        if (folder.starts_with("link to ")) {
            fs::create_symlink(target.substr(8), path("sub/link"));
            target = path("sub/link");
        }
        std::string printed;
        EXPECT_EQ(save(target, list, printed), 0) << folder;
        EXPECT_EQ(printed, "") << folder;
        char seen[64] = {};
        const ssize_t got = pread(fd, seen, sizeof seen, 0);
        close(fd);
        EXPECT_EQ(std::string(seen, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
                  "alpha 48894 7\n")
            << folder;
        EXPECT_EQ(read_file("list.txt"), "alpha 48894 7\n") << folder;
        EXPECT_EQ(inode_of(path("list.txt")), inode) << folder;
        EXPECT_EQ(folder_entries(), (std::set<std::string>{"list.txt", "sub"})) << folder;
        fs::remove(path("sub/link"));
    }
}

// A file that the program's standard output or error goes to is written
// through that stream's descriptor: the list comes after what the program
// printed before the save, buffered or not, and before what it prints after,
// whether the stream writes at its offset or appends. The file-size limit
// counts what was printed: a list that fits only when it is not is refused
// before any of it is written.
TEST_F(NodeAddrList, SaveToTheFileOfTheProgramsOwnOutput)
{
    OwnedList list;
    const std::string list_text = append_many(list, 100);
    const std::string old_text = "old 1 2\n";
    const std::string printed_first = "printed first\n";
    const struct {
        const char* name;
        bool to_stdout;
        bool appended;
        bool limited; // files limited to the old text and the list, and a little more
    } cases[] = {
        {"standard output", true, false, false},
        {"standard error", false, false, false},
        {"standard output, appended", true, true, false},
        {"standard error, appended", false, true, false},
        {"standard output, appended, over the limit with what was printed", true, true, true},
    };
    for (const auto& c : cases) {
        const int stream_fd = c.to_stdout ? STDOUT_FILENO : STDERR_FILENO;
        FILE* const stream = c.to_stdout ? stdout : stderr;
        write_file("out.txt", old_text);
        const ino_t inode = inode_of(path("out.txt"));
        const int file_fd =
            open(path("out.txt").c_str(), O_WRONLY | O_CLOEXEC | (c.appended ? O_APPEND : O_TRUNC));
        ASSERT_GE(file_fd, 0) << c.name;
        std::fflush(stream);
        const int kept_fd = dup(stream_fd);
        ASSERT_GE(kept_fd, 0) << c.name;
        dup2(file_fd, stream_fd);
        rlimit old_limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0) << c.name;
        if (c.limited) {
            ASSERT_TRUE(limit_file_size(old_text.size() + list_text.size() + 4)) << c.name;
        }
        std::fputs(printed_first.c_str(), stream);
        const std::int32_t result = BEFE_nodeaddrlist_save(path("out.txt").c_str(), list.head);
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::fputs("printed after\n", stream);
        std::fflush(stream);
        dup2(kept_fd, stream_fd);
        close(kept_fd);
        close(file_fd);

        EXPECT_EQ(result, c.limited ? -1 : 0) << c.name;
        EXPECT_EQ(read_file("out.txt"), (c.appended ? old_text : "") + printed_first +
                                            (c.limited ? "" : list_text) + "printed after\n")
            << c.name;
        EXPECT_EQ(inode_of(path("out.txt")), inode) << c.name;
        EXPECT_EQ(folder_entries(), std::set<std::string>{"out.txt"}) << c.name;
    }
}

// A standard output opened read and write over a longer file, not cut:
// the list starts where the stream's offset is, after what was printed, not
// at the file's end; under a file-size limit that the list meets only from
// there, it is saved, and the old bytes past it stay.
TEST_F(NodeAddrList, SaveToOwnOutputOpenedWithoutCuttingStartsAtItsOffset)
{
    OwnedList list;
    const std::string list_text = append_many(list, 100);
    const std::string printed_first = "printed first\n";
    const std::string old_text = repeat('o', printed_first.size() + list_text.size() + 100);
    write_file("out.txt", old_text);
    const int file_fd = open(path("out.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    std::fflush(stdout);
    const int kept_fd = dup(STDOUT_FILENO);
    ASSERT_GE(kept_fd, 0);
    dup2(file_fd, STDOUT_FILENO);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::fputs(printed_first.c_str(), stdout);
    const bool limited = limit_file_size(printed_first.size() + list_text.size());
    const std::int32_t result = BEFE_nodeaddrlist_save(path("out.txt").c_str(), list.head);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::fflush(stdout);
    dup2(kept_fd, STDOUT_FILENO);
    close(kept_fd);
    close(file_fd);

    ASSERT_TRUE(limited);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file("out.txt"),
              printed_first + list_text + old_text.substr(printed_first.size() + list_text.size()));
}

// After what the program printed to the same file, the file-size limit
// counts from the start of the file: a list that ends right at the limit is
// saved, one that would end a byte past it fails before anything is written,
// without the signal that a write past the limit sends a caller that left
// SIGXFSZ at its default.
TEST_F(NodeAddrList, SaveAfterPrintedOutputMeetsTheFileSizeLimitAtTheListsEnd)
{
    OwnedList list;
    const std::string list_text = append_many(list, 100);
    const std::string printed_first = "printed first\n";
    const std::string out = path("out.txt");
    for (const bool one_byte_over : {false, true}) {
        const rlim_t limit = printed_first.size() + list_text.size() - (one_byte_over ? 1 : 0);
        const int result = save_in_child(out, list, [&] {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            rlimit small{};
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || getrlimit(RLIMIT_FSIZE, &small) != 0)
                return false;
            small.rlim_cur = limit;
            // Printed, not yet written: the save writes it first.
            std::fputs(printed_first.c_str(), stdout);
            return signal(SIGXFSZ, SIG_DFL) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &small) == 0;
        });
        EXPECT_EQ(result, one_byte_over ? child_save_failed : child_saved) << limit;
        EXPECT_EQ(read_file("out.txt"), printed_first + (one_byte_over ? "" : list_text)) << limit;
    }
}

// A name relative to the current folder works even where a folder above it
// can't be searched; a save by such a name still replaces the file whole, so
// one that fails part-way keeps the old list, through a link as well.
TEST_F(NodeAddrList, SaveByARelativeNameBelowAFolderThatCantBeSearched)
{
    const std::string old_text = "beta 48895 9\n";
    fs::create_directories(dir / "outer" / "inner");
    write_file("outer/inner/list.txt", old_text);
    fs::create_symlink("list.txt", path("outer/inner/link.txt"));
    OwnedList long_list;
    append_many(long_list, 2000);
    OwnedList short_list;
    append(short_list, alpha);

    const fs::path old_folder = fs::current_path();
    fs::current_path(dir / "outer" / "inner");
    ASSERT_EQ(chmod(path("outer").c_str(), 0), 0);
    lower_capabilities(permission_capabilities);
    std::string printed_list;
    std::string printed_link;
    std::string printed_short;
    const std::int32_t failed_list =
        save_with_small_file_limit("list.txt", long_list, printed_list);
    const std::int32_t failed_link =
        save_with_small_file_limit("link.txt", long_list, printed_link);
    const std::string text_after_failures = file_bytes("list.txt");
    const ino_t inode_before = inode_of("list.txt");
    const std::int32_t saved = save("link.txt", short_list, printed_short);
    const ino_t inode_after = inode_of("list.txt");
    raise_capabilities();
    chmod(path("outer").c_str(), 0700);
    fs::current_path(old_folder);

    EXPECT_EQ(failed_list, -1);
    EXPECT_EQ(failed_link, -1);
    EXPECT_EQ(text_after_failures, old_text);
    EXPECT_EQ(saved, 0);
    EXPECT_NE(inode_after, inode_before);
    EXPECT_EQ(printed_list + printed_link + printed_short, "");
    EXPECT_EQ(read_file("outer/inner/list.txt"), "alpha 48894 7\n");
    EXPECT_TRUE(fs::is_symlink(path("outer/inner/link.txt")));
    EXPECT_EQ(folder_entries("outer/inner"), (std::set<std::string>{"list.txt", "link.txt"}));
}

// A pipe is written in place: its reader gets the whole list, more than the
// pipe holds at once, and nothing is made beside it.
TEST_F(NodeAddrList, SaveToAPipeWritesThroughIt)
{
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    OwnedList list;
    const std::string expected = append_many(list, 5000);
    ASSERT_GT(expected.size(), std::size_t{128} * 1024);

    std::string received;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(fd, chunk, sizeof chunk)) > 0)
            received.append(chunk, static_cast<std::size_t>(got));
        close(fd);
    });
    std::string printed;
    const std::int32_t result = save(fifo, list, printed);
    // Should the save never have opened the pipe, the reader still waits for
    // a writer; this one lets it go.
    const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0)
        close(release);
    reader.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(received, expected);
    EXPECT_EQ(folder_entries(), std::set<std::string>{"pipe"});
}

// A save through a symbolic link that fails leaves the link and the list it
// leads to as they were: one that fails part-way, and one that can't open
// the list because the list and its folder are read-only.
TEST_F(NodeAddrList, SaveThroughASymbolicLinkThatFailsKeepsBoth)
{
    const std::string old_text = "beta 48895 9\n";
    fs::create_directory(dir / "lists");
    write_file("lists/list.txt", old_text);
    fs::create_symlink("lists/list.txt", path("link.txt"));
    OwnedList list;
    append_many(list, 2000);
    for (const bool read_only : {false, true}) {
        const char* const name = read_only ? "read-only list and folder" : "fails part-way";
        std::string printed;
        std::int32_t result = 0;
        if (read_only) {
            ASSERT_EQ(chmod(path("lists/list.txt").c_str(), 0444), 0);
            ASSERT_EQ(chmod(path("lists").c_str(), 0555), 0);
            lower_capabilities(permission_capabilities);
            result = save(path("link.txt"), list, printed);
            raise_capabilities();
            chmod(path("lists").c_str(), 0755);
        } else {
            result = save_with_small_file_limit(path("link.txt"), list, printed);
        }

        EXPECT_EQ(result, -1) << name;
        EXPECT_EQ(printed, read_only ? "error opening node list for save\n" : "") << name;
        EXPECT_TRUE(fs::is_symlink(path("link.txt"))) << name;
        EXPECT_EQ(fs::read_symlink(path("link.txt")), "lists/list.txt") << name;
        EXPECT_EQ(read_file("lists/list.txt"), old_text) << name;
        EXPECT_EQ(folder_entries(), (std::set<std::string>{"lists", "link.txt"})) << name;
        EXPECT_EQ(folder_entries("lists"), std::set<std::string>{"list.txt"}) << name;
    }
}

// Links are followed one at a time, so a link whose text nearly fills a
// path, put before the rest of a name, still leads to the list, which is
// replaced whole; a name that does not fit a path once a link's text is put
// in fails and leaves the list as it was.
TEST_F(NodeAddrList, SaveThroughLongLinks)
{
    const std::string old_text = "beta 48895 9\n";
    fs::create_directory(dir / "lists");
    std::string dots;
    for (int k = 0; k < 2040; ++k)
        dots += "./";
    fs::create_symlink(dots + "lists/list.txt", path("long-link.txt"));
    fs::create_symlink(dots + "lists", path("long-folder-link"));
    OwnedList list;
    const std::string new_text = append_many(list, 10);
    const struct {
        const char* name;
        std::string target;
        bool fits;
    } cases[] = {
        {"a link's text of 4,094 characters", path("long-link.txt"), true},
        {"the rest of the name after it", path("long-folder-link/list.txt"), true},
        {"a rest that does not fit after it",
         path("long-folder-link/" + repeat('x', 40) + "/../list.txt"), false},
    };
    for (const auto& c : cases) {
        write_file("lists/list.txt", old_text);
        const ino_t inode = inode_of(path("lists/list.txt"));
        std::string printed;
        EXPECT_EQ(save(c.target, list, printed), c.fits ? 0 : -1) << c.name;
        EXPECT_EQ(printed, c.fits ? "" : "error opening node list for save\n") << c.name;
        EXPECT_EQ(read_file("lists/list.txt"), c.fits ? new_text : old_text) << c.name;
        EXPECT_EQ(inode_of(path("lists/list.txt")) != inode, c.fits) << c.name;
        EXPECT_EQ(folder_entries("lists"), std::set<std::string>{"list.txt"}) << c.name;
    }
}

// Links are followed as Linux follows them, at most 40 in one name: a chain
// of 40 leads to the list, one of 41 fails and leaves it as it was.
TEST_F(NodeAddrList, SaveThroughAChainOfLinks)
{
    const std::string old_text = "beta 48895 9\n";
    OwnedList list;
    const std::string new_text = append_many(list, 10);
    for (const int links : {40, 41}) {
        write_file("list.txt", old_text);
        for (int k = 0; k < links; ++k) {
            fs::create_symlink(k + 1 == links ? "list.txt" : "link-" + std::to_string(k + 1),
                               path("link-" + std::to_string(k)));
        }
        std::string printed;
        EXPECT_EQ(save(path("link-0"), list, printed), links <= 40 ? 0 : -1) << links;
        EXPECT_EQ(printed, links <= 40 ? "" : "error opening node list for save\n") << links;
        EXPECT_EQ(read_file("list.txt"), links <= 40 ? new_text : old_text) << links;
        fs::remove_all(dir);
        fs::create_directory(dir);
    }
}

// A caller that leaves SIGXFSZ at its default would be killed by a write
// past the file-size limit; the save finds the list too long first.
TEST_F(NodeAddrList, SaveOverTheFileSizeLimitFailsWithoutTheSignal)
{
    const std::string old_text = "beta 48895 9\n";
    OwnedList list;
    append_many(list, 2000);
    for (const bool had_list : {true, false}) {
        SCOPED_TRACE(had_list ? "over a list" : "new list");
        if (had_list)
            write_file("list.txt", old_text);
        const int result = save_in_child(path("list.txt"), list, [] {
            rlimit small{};
            if (getrlimit(RLIMIT_FSIZE, &small) != 0)
                return false;
            small.rlim_cur = 4096;
            return signal(SIGXFSZ, SIG_DFL) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &small) == 0;
        });
        EXPECT_EQ(result, child_save_failed);
        EXPECT_EQ(folder_entries(),
                  had_list ? std::set<std::string>{"list.txt"} : std::set<std::string>{});
        if (had_list) {
            EXPECT_EQ(read_file("list.txt"), old_text);
        }
        fs::remove(path("list.txt"));
    }
}

// A save that runs out of room fails before the old list is touched: a new
// file that doesn't fit, a folder with no inode left for one, and a list
// written in place (it has two names) that would not fit, on a full memory
// file system or over the file-size limit.
TEST_F(NodeAddrList, SaveThatDoesNotFitKeepsTheOldList)
{
    const std::string old_text = "alpha 48894 7\nbeta 48895 9\n";
    OwnedList long_list;
    append_many(long_list, 4000);
    const struct {
        const char* name;
        const char* tmpfs_options; // null: the temporary folder itself
        bool two_names;
        bool file_size_limit;
        const char* printed;
    } cases[] = {
        // First the case that needs no mount, which a skip leaves checked.
        {"in place: file-size limit", nullptr, true, true, ""},
        {"new file: no room", "size=64k", false, false, ""},
        {"new file: no inode", "nr_inodes=8", false, false, "error opening node list for save\n"},
        {"in place: no room", "size=64k", true, false, ""},
    };
    for (const auto& c : cases) {
        const fs::path folder = c.tmpfs_options == nullptr ? dir / "plain" : dir / "small";
        if (c.tmpfs_options != nullptr) {
            const std::string why = mount_small_tmpfs(folder, c.tmpfs_options);
            if (!why.empty())
                GTEST_SKIP() << why;
        } else {
            fs::create_directory(folder);
        }
        const std::string target = (folder / "list.txt").string();
        std::ofstream(target, std::ios::binary) << old_text;
        if (c.two_names) {
            ASSERT_EQ(link(target.c_str(), (folder / "other.txt").c_str()), 0) << c.name;
        }
        // Every inode left goes to a file of its own.
        for (int k = 0; c.tmpfs_options != nullptr && std::strncmp(c.tmpfs_options, "nr_", 3) == 0;
             ++k) {
            const std::string filler = (folder / ("filler-" + std::to_string(k))).string();
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            close(fd);
        }
        std::set<std::string> names_before;
        for (const auto& entry : fs::directory_iterator(folder))
            names_before.insert(entry.path().filename().string());

        std::string printed;
        const std::int32_t result = c.file_size_limit
                                        ? save_with_small_file_limit(target, long_list, printed)
                                        : save(target, long_list, printed);
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(file_bytes(target), old_text) << c.name;
        if (c.two_names) {
            EXPECT_EQ(file_bytes(folder / "other.txt"), old_text) << c.name;
        }
        std::set<std::string> names_after;
        for (const auto& entry : fs::directory_iterator(folder))
            names_after.insert(entry.path().filename().string());
        EXPECT_EQ(names_after, names_before) << c.name;
        if (c.tmpfs_options != nullptr)
            umount2(folder.c_str(), MNT_DETACH);
        fs::remove_all(folder);
    }
}

// With descriptors running out at every step of a save, it either saves the
// new list or fails and leaves the old one, never writing it in place.
TEST_F(NodeAddrList, SaveWhenDescriptorsRunOut)
{
    const std::string old_text = "beta 48895 9\n";
    OwnedList list;
    const std::string new_text = append_many(list, 3000);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    int failures = 0;
    for (int left = 0; left <= 4; ++left) {
        write_file("list.txt", old_text);
        const ino_t inode = inode_of(path("list.txt"));
        testing::internal::CaptureStdout();
        rlimit low = old_limit;
        low.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        for (int fd = 0; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        for (int k = 0; k < left && !held.empty(); ++k) {
            close(held.back());
            held.pop_back();
        }
        const std::int32_t result = BEFE_nodeaddrlist_save(path("list.txt").c_str(), list.head);
        for (const int fd : held)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &old_limit);
        const std::string printed = testing::internal::GetCapturedStdout();

        if (result == 0) {
            EXPECT_EQ(read_file("list.txt"), new_text) << left << " left";
            EXPECT_NE(inode_of(path("list.txt")), inode) << left << " left";
        } else {
            ++failures;
            EXPECT_EQ(printed, "error opening node list for save\n") << left << " left";
            EXPECT_EQ(read_file("list.txt"), old_text) << left << " left";
        }
        EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"}) << left << " left";
    }
    EXPECT_GE(failures, 1);
    EXPECT_LT(failures, 5);
}

// A second name that a killed save left on the list ("NAME.INODE.old",
// which the save gives the old list where names can't be exchanged) leaves
// the next save a whole replace, in an ordinary folder and in a sticky one
// that every user may write; there only on the saver's own list, since on
// anyone else's such a name may be another user's doing. A name of another
// kind beside it still makes the list shared: written in place, or refused
// in the sticky folder. The saver is another user, whom root makes.
TEST_F(NodeAddrList, SecondNameAKilledSaveLeftLeavesTheNextSaveAWholeReplace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the saver is another user, whom only root can become";
    constexpr uid_t nobody = 65534;
    constexpr uid_t folder_owner = 60001;
    enum class Outcome : std::uint8_t { replaced, in_place, refused };
    const struct {
        const char* name;
        const char* second_name; // beside the leftover; null: none
        uid_t list_owner;        // the list's mode is 0666
        bool sticky;             // else a folder of the saver's own
        Outcome outcome;
    } cases[] = {
        {"ordinary folder", nullptr, nobody, false, Outcome::replaced},
        {"ordinary folder, another name beside", "other.txt", nobody, false, Outcome::in_place},
        {"sticky folder", nullptr, nobody, true, Outcome::replaced},
        {"sticky folder, another name beside", "other.txt", nobody, true, Outcome::refused},
        {"sticky folder, the folder owner's list", nullptr, folder_owner, true, Outcome::refused},
    };
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    OwnedList list;
    const std::string text = append_many(list, 100);
    const std::string old_text = "beta 48895 9\n";
    for (const auto& c : cases) {
        const std::string folder = path("folder");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << c.name;
        ASSERT_EQ(chown(folder.c_str(), c.sticky ? folder_owner : nobody, nobody), 0) << c.name;
        ASSERT_EQ(chmod(folder.c_str(), c.sticky ? 01777 : 0755), 0) << c.name;
        const std::string target = folder + "/list.txt";
        write_file("folder/list.txt", old_text);
        ASSERT_EQ(chown(target.c_str(), c.list_owner, c.list_owner), 0) << c.name;
        ASSERT_EQ(chmod(target.c_str(), 0666), 0) << c.name;
        const std::string leftover = second_name_of("list.txt", inode_of(target));
        std::set<std::string> names{"list.txt", leftover};
        const std::string leftover_path = path("folder/" + leftover);
        ASSERT_EQ(link(target.c_str(), leftover_path.c_str()), 0) << c.name;
        if (c.second_name != nullptr) {
            const std::string second = folder + "/" + c.second_name;
            ASSERT_EQ(link(target.c_str(), second.c_str()), 0) << c.name;
            names.insert(c.second_name);
        }
        const ino_t inode = inode_of(target);

        const int saved = save_in_child(target, list, [] { return become_user(nobody); });

        EXPECT_EQ(saved, c.outcome == Outcome::refused ? child_save_failed : child_saved) << c.name;
        EXPECT_EQ(read_file("folder/list.txt"), c.outcome == Outcome::refused ? old_text : text)
            << c.name;
        EXPECT_EQ(inode_of(target) == inode, c.outcome != Outcome::replaced) << c.name;
        EXPECT_EQ(folder_entries("folder"),
                  c.outcome == Outcome::replaced ? std::set<std::string>{"list.txt"} : names)
            << c.name;
        fs::remove_all(folder);
    }
}

// A save killed at any moment leaves the old list or the new one, whole,
// and no other file: over an old list and where there was none.
TEST_F(NodeAddrList, KilledSaveLeavesAWholeListAndNothingElse)
{
    const std::string old_text = "beta 48895 9\n";
    OwnedList list;
    const std::string new_text = append_many(list, 200000);
    const std::string target = path("list.txt");
    // How long one save takes here, to spread the kills over it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(save_in_child(target, list, [] { return true; }), child_saved);
    const auto save_time = std::chrono::steady_clock::now() - started;
    fs::remove(target);

    // A fixed seed makes a failing run's kill times repeatable. On a machine
    // busier (or idler) than it was for the timed save, every kill may come
    // too early (or too late) to show both outcomes: more rounds follow, their
    // kills moved later (or earlier), until both are seen.
    std::mt19937 random(8); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::int64_t longest_delay_us =
        std::chrono::duration_cast<std::chrono::microseconds>(save_time).count() * 3 / 2;
    int kept_old = 0;
    int saw_new = 0;
    for (int round = 0; round < 24 || ((kept_old == 0 || saw_new == 0) && round < 96); ++round) {
        if (round >= 24 && round % 8 == 0)
            longest_delay_us = saw_new == 0 ? longest_delay_us * 2 : longest_delay_us / 2;
        const bool had_list = round % 2 == 0;
        if (had_list)
            write_file("list.txt", old_text);
        const pid_t child = fork();
        if (child == 0)
            end_child(BEFE_nodeaddrlist_save(target.c_str(), list.head) == 0 ? child_saved
                                                                             : child_save_failed);
        ASSERT_GT(child, 0);
        usleep(static_cast<useconds_t>(
            std::uniform_int_distribution<std::int64_t>(0, longest_delay_us)(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        std::set<std::string> names = folder_entries();
        // The two windows the contract allows over an old list: the new file
        // named, not yet in its place; and the old list, exchanged with it
        // under its temporary name (or under a second name where names can't
        // be exchanged), until the folder is synced with the new one in its
        // place.
        for (const std::string& name : std::set<std::string>(names)) {
            const bool new_file_named = name.ends_with(".tmp") && read_file(name) == new_text;
            const bool old_list_kept = (name.ends_with(".tmp") || name.ends_with(".old")) &&
                                       read_file(name) == old_text &&
                                       read_file("list.txt") == new_text;
            if (had_list && name.starts_with("list.txt.") && (new_file_named || old_list_kept)) {
                names.erase(name);
                fs::remove(path(name));
            }
        }
        if (names.empty()) {
            EXPECT_FALSE(had_list) << "round " << round;
            ++kept_old;
            continue;
        }
        EXPECT_EQ(names, std::set<std::string>{"list.txt"}) << "round " << round;
        const std::string text = read_file("list.txt");
        EXPECT_TRUE(text == new_text || (had_list && text == old_text)) << "round " << round;
        kept_old += text == new_text ? 0 : 1;
        saw_new += text == new_text ? 1 : 0;
        fs::remove(target);
    }
    RecordProperty("kills_before_the_new_list_was_in_place", kept_old);
    // Kills that all came too early or too late would show nothing.
    EXPECT_GT(kept_old, 0);
    EXPECT_GT(saw_new, 0);
}

// Where the file system makes no unnamed files, the new file gets a name of
// its own that fits, even beside a list whose name leaves no room for an
// ending, and is gone after a save that fails.
TEST_F(NodeAddrList, SaveWhereTheFileSystemMakesNoUnnamedFiles)
{
    const std::string old_text = "beta 48895 9\n";
    OwnedList list;
    const std::string new_text = append_many(list, 2000);
    const std::string name = repeat('n', 250) + ".txt";
    write_file(name, old_text);
    const ino_t inode = inode_of(path(name));

    const int failed = save_in_child(
        path(name), list, [] { return refuse_unnamed_files() && limit_file_size(4096); });
    if (failed == child_not_set_up)
        GTEST_SKIP() << "can't refuse unnamed files to a child here";
    EXPECT_EQ(failed, child_save_failed);
    EXPECT_EQ(read_file(name), old_text);
    EXPECT_EQ(folder_entries(), std::set<std::string>{name});

    EXPECT_EQ(save_in_child(path(name), list, [] { return refuse_unnamed_files(); }), child_saved);
    EXPECT_EQ(read_file(name), new_text);
    EXPECT_NE(inode_of(path(name)), inode);
    EXPECT_EQ(folder_entries(), std::set<std::string>{name});
}

// Where the system keeps the tool called name; empty when it has none.
std::string system_tool(const std::string& name)
{
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string tool = std::string(folder) + '/' + name;
        if (access(tool.c_str(), X_OK) == 0)
            return tool;
    }
    return "";
}

// Runs a system tool; returns whether it succeeded, and in output what it
// printed, without the last newline.
bool run_tool(const std::string& name, const std::vector<std::string>& args, std::string& output)
{
    const ProgramRun run = run_program(system_tool(name), args);
    output = run.out + run.err;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return run.exit_status == 0;
}

// exFAT through its FUSE driver, as a USB stick is often mounted, makes no
// unnamed files, knows no RENAME_NOREPLACE and no hard links: a new list is
// saved all the same, and a list replaced, with nothing left beside them.
TEST_F(NodeAddrList, SaveOnAFileSystemWithoutLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices and FUSE mounts take root";
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"}) {
        if (system_tool(tool).empty())
            GTEST_SKIP() << tool << " is missing (scripts/install-deps installs it)";
    }
    const std::string image = path("exfat.img");
    const fs::path mounted = dir / "stick";
    fs::create_directory(mounted);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 8 << 20);
    std::string output;
    ASSERT_TRUE(run_tool("mkfs.exfat", {image}, output)) << output;
    std::string device;
    if (!run_tool("losetup", {"-f", "--show", image}, device))
        GTEST_SKIP() << "no loop device here: " << device;
    if (!run_tool("mount.exfat-fuse", {device, mounted.string()}, output)) {
        run_tool("losetup", {"-d", device}, output);
        GTEST_SKIP() << "no FUSE mount here: " << output;
    }
    OwnedList list;
    const std::string text = append_many(list, 2000);
    const std::string target = (mounted / "list.txt").string();
    for (const char* round : {"new list", "over a list"}) {
        std::string printed;
        EXPECT_EQ(save(target, list, printed), 0) << round;
        EXPECT_EQ(printed, "") << round;
        EXPECT_EQ(file_bytes(target), text) << round;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(mounted))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"list.txt"}) << round;
    }
    EXPECT_TRUE(run_tool("umount", {mounted.string()}, output)) << output;
    EXPECT_TRUE(run_tool("losetup", {"-d", device}, output)) << output;
}

// Without /proc (a mount namespace that hides it), an unnamed file could not
// be given a name: the save makes a named one instead, for a new list and
// over an old one, and leaves nothing else.
TEST_F(NodeAddrList, SaveWithoutProc)
{
    OwnedList list;
    const std::string new_text = append_many(list, 2000);
    for (const bool over_old_list : {false, true}) {
        const char* const name = over_old_list ? "over a list" : "new list";
        if (over_old_list)
            write_file("list.txt", "beta 48895 9\n");
        const ino_t inode = inode_of(path("list.txt"));
        const int result = save_in_child(path("list.txt"), list, [] {
            struct stat st {};
            return unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0 &&
                   stat("/proc/self", &st) != 0;
        });
        if (result == child_not_set_up)
            GTEST_SKIP() << "can't hide /proc from a child here";
        EXPECT_EQ(result, child_saved) << name;
        EXPECT_EQ(read_file("list.txt"), new_text) << name;
        if (over_old_list) {
            EXPECT_NE(inode_of(path("list.txt")), inode) << name;
        }
        EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"}) << name;
    }
}

// A folder that lets no name in it be removed (append-only) could keep
// neither a new file that failed to replace the list nor the old list's
// name once replaced: the old list is written in place, save after save,
// and nothing is left beside it. A new list is made whole where the file
// system makes unnamed files, and refused where it would need a named one.
TEST_F(NodeAddrList, SaveIntoAnAppendOnlyFolder)
{
    const std::string folder = path("append-only");
    fs::create_directory(folder);
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd, 0);
    int flags = 0;
    bool marked = ioctl(folder_fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_APPEND_FL;
    marked = marked && ioctl(folder_fd, FS_IOC_SETFLAGS, &flags) == 0;
    const std::string why = std::strerror(errno);
    if (!marked) {
        close(folder_fd);
        GTEST_SKIP() << "can't make a folder append-only here: " << why;
    }
    write_file("append-only/list.txt", "beta 48895 9\n");
    const ino_t inode = inode_of(folder + "/list.txt");
    OwnedList list;
    std::string text;
    for (int round = 0; round < 3; ++round) {
        text += append_many(list, 1000);
        std::string printed;
        EXPECT_EQ(save(folder + "/list.txt", list, printed), 0) << "round " << round;
        EXPECT_EQ(printed, "") << "round " << round;
        EXPECT_EQ(read_file("append-only/list.txt"), text) << "round " << round;
        EXPECT_EQ(inode_of(folder + "/list.txt"), inode) << "round " << round;
        EXPECT_EQ(folder_entries("append-only"), std::set<std::string>{"list.txt"})
            << "round " << round;
    }
    std::string printed;
    EXPECT_EQ(save(folder + "/new.txt", list, printed), 0);
    const int named =
        save_in_child(folder + "/named.txt", list, [] { return refuse_unnamed_files(); });
    EXPECT_TRUE(named == child_save_failed || named == child_not_set_up);
    EXPECT_EQ(folder_entries("append-only"), (std::set<std::string>{"list.txt", "new.txt"}));

    flags &= ~FS_APPEND_FL;
    ioctl(folder_fd, FS_IOC_SETFLAGS, &flags);
    close(folder_fd);
}

// A list that arrives through a pipe in pieces, one byte at a time or in
// pieces of random sizes, loads exactly as the whole file does.
TEST_F(NodeAddrList, ListThroughAPipeInPiecesLoadsAsTheWholeFile)
{
    std::string text;
    for (std::size_t len = 6; len <= BEFE_NODEADDR_LINE_MAX; len += 3) {
        std::string line = "n" + std::to_string(len) + "\t" + std::to_string(len) + " -" +
                           std::to_string(len * 7919);
        line += repeat(len % 2 == 0 ? ' ' : '\r', len - std::min(len, line.size()));
        text += line + (len % 5 == 0 ? "\n\n" : "\n");
    }
    text += text + "last 1 2\nbroken 1\nafter 3 4\n";
    ASSERT_GT(text.size(), std::size_t{64} * 1024 + 4096);
    const std::vector<Rec> whole = load_text(text);
    ASSERT_GT(whole.size(), 300U);

    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The loader stops at the broken line and closes its end early.
    const sighandler_t old_handler = signal(SIGPIPE, SIG_IGN);
    for (const bool one_byte : {true, false}) {
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            std::mt19937 random(one_byte ? 1 : 2);
            std::uniform_int_distribution<std::size_t> piece(1, 2000);
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t n = std::min(one_byte ? 1 : piece(random), text.size() - at);
                if (write(fd, text.data() + at, n) != static_cast<ssize_t>(n))
                    break;
                at += n;
            }
            close(fd);
        });
        OwnedList list;
        const std::uint32_t count = BEFE_nodeaddrlist_load(fifo.c_str(), list.head, list.tail);
        writer.join();
        EXPECT_EQ(count, whole.size()) << (one_byte ? "one byte" : "random pieces");
        EXPECT_EQ(records_of(list), whole) << (one_byte ? "one byte" : "random pieces");
    }
    signal(SIGPIPE, old_handler);
}

// Load and save keep their buffers off the stack: a thread that leaves them
// 64 KiB of its stack, less than one read buffer, loads a list longer than
// one read buffer and saves it, replacing a file and writing one in place.
TEST_F(NodeAddrList, LoadAndSaveOnAThreadWithASmallStack)
{
    OwnedList made;
    const std::string text = append_many(made, 6000);
    ASSERT_GT(text.size(), std::size_t{128} * 1024);
    write_file("in.txt", text);
    write_file("two-names.txt", "beta 48895 9\n");
    ASSERT_EQ(link(path("two-names.txt").c_str(), path("other.txt").c_str()), 0);
    // A thread's stack is no smaller than the platform's minimum (with glibc,
    // 128 KiB on aarch64); the thread takes up what lies above 64 KiB before
    // it loads.
    constexpr std::size_t left = std::size_t{64} * 1024;
    const long minimum = sysconf(_SC_THREAD_STACK_MIN);
    const std::size_t stack_size = std::max(left, static_cast<std::size_t>(std::max(minimum, 0L)));
    struct Job {
        std::size_t taken;
        std::string in;
        std::string out;
        std::string in_place;
        std::uint32_t count;
        std::int32_t saved;
        std::int32_t saved_in_place;
    } job{stack_size - left, path("in.txt"), path("out.txt"), path("two-names.txt"), 0, -1, -1};
    pthread_attr_t attr{};
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0) << stack_size << " bytes";
    pthread_t thread{};
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto& j = *static_cast<Job*>(arg);
                      void* const taken = __builtin_alloca(j.taken);
                      asm volatile("" : : "r"(taken) : "memory");
                      OwnedList list;
                      j.count = BEFE_nodeaddrlist_load(j.in.c_str(), list.head, list.tail);
                      j.saved = BEFE_nodeaddrlist_save(j.out.c_str(), list.head);
                      j.saved_in_place = BEFE_nodeaddrlist_save(j.in_place.c_str(), list.head);
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.count, 6000U);
    EXPECT_EQ(job.saved, 0);
    EXPECT_EQ(job.saved_in_place, 0);
    EXPECT_EQ(read_file("out.txt"), text);
    EXPECT_EQ(read_file("two-names.txt"), text);
    EXPECT_EQ(read_file("other.txt"), text);
}

} // namespace
