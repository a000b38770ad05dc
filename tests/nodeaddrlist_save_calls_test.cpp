// The node list save seen through the C library functions it calls, which
// this test binary wraps: the order of the steps that make a save durable,
// the mode and the names of the new file, and what the save does when the
// name changes under it, naming the new file fails or the file system
// reserves no room. Every wrapper passes the call on to the C library unless
// a test asks otherwise.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/node_list.h"
#include "support/temp_folder.h"

namespace {

// What the wrappers record and change. Only calls made while recording is on
// are recorded, so that those of the test itself stay out.
struct Calls {
    bool recording = false;
    std::vector<std::string> log;
    bool refuse_unnamed_files = false; // O_TMPFILE fails with unnamed_refusal
    int unnamed_refusal = EOPNOTSUPP;
    bool refuse_reservations = false; // fallocate fails with EOPNOTSUPP
    int names_taken = 0;              // so many O_EXCL creations fail with EEXIST
    int links_taken = 0;              // so many links of an unnamed file fail with EEXIST
    bool no_rename_noreplace = false; // renameat2 fails with EINVAL, as on NFS
    bool no_exchange = false;         // RENAME_EXCHANGE fails with EINVAL, as on ext2 or FUSE
    bool rename_busy = false;         // renames fail with EBUSY, as over a mounted file
    // Just before the save's first exchange of its new file with the list,
    // this name is exchanged with the list's, behind the saves' backs (once).
    std::string swapped_in_before_exchange;
    int unlinks_failing = 0;           // so many unlinks fail with EIO
    bool writes_fail = false;          // writes fail with EIO
    bool reservation_part_way = false; // fallocate reserves half, then fails with ENOSPC
    // The link through /proc made this many links from now leads to this
    // file instead (once); 0: none.
    int proc_link_astray = 0;
    std::string astray_to;
    std::vector<ino_t> synced; // the files fsync was given, by inode
    // Just before the save opens the name swap_name for writing, swap_from
    // is renamed over it (once).
    std::string swap_name;
    std::string swap_from;
    // At the save's first write, the file at this path is renamed over the
    // path swap_at_write_to (once).
    std::string swap_at_write_from;
    std::string swap_at_write_to;
    // Just before the save links or renames a file to this name, another
    // file is made there (once).
    std::string plant_at;
    // At the save's first write, the file written is given to this user and
    // group, as another process of root's might (once); 0: not.
    uid_t give_away_to = 0;
    gid_t give_away_group = 0;  // with give_away_to, the group it gets; 0: the same
    bool no_hard_links = false; // links fail with EPERM, as on exFAT
};

Calls calls;

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Logs entry, once for a run of the same entries (the list is written in
// as many pieces as its size takes).
void log_call(const std::string& entry)
{
    if (calls.recording && (calls.log.empty() || calls.log.back() != entry))
        calls.log.push_back(entry);
}

// Makes a file at name in folder when a test asked for one there.
void plant_if_asked(int folder, const char* name)
{
    if (calls.plant_at.empty() || calls.plant_at != name)
        return;
    calls.plant_at.clear();
    const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Whether the process holds open a regular file that has lost its last name,
// as the old list the save takes off its name: a FUSE file system keeps
// such a file under a hidden name in its folder until it is closed.
bool unnamed_file_is_open()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0)
            return true;
    }
    return false;
}

bool is_folder(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

using OpenatFunction = int (*)(int, const char*, int, ...);

int seen_openat(OpenatFunction next, int folder, const char* name, int flags, mode_t mode)
{
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (unnamed && calls.recording)
        calls.log.push_back("unnamed " + octal(mode));
    if (unnamed && calls.refuse_unnamed_files) {
        errno = calls.unnamed_refusal;
        return -1;
    }
    if ((flags & O_CREAT) != 0 && calls.recording) {
        calls.log.push_back(std::string("create ") + name + ' ' + octal(mode));
        if ((flags & O_EXCL) != 0 && calls.names_taken > 0) {
            --calls.names_taken;
            errno = EEXIST;
            return -1;
        }
    }
    if ((flags & (O_PATH | O_CREAT)) == 0 && (flags & O_ACCMODE) == O_WRONLY &&
        !calls.swap_name.empty() && calls.swap_name == name) {
        calls.swap_name.clear();
        EXPECT_EQ(renameat(folder, calls.swap_from.c_str(), folder, name), 0);
    }
    return unnamed || (flags & O_CREAT) != 0 ? next(folder, name, flags, mode)
                                             : next(folder, name, flags);
}

mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

} // namespace

// The wrappers. The module may call either name of a function that has a
// 64-bit twin, depending on how it was built.
extern "C" {

int openat(int folder, const char* name, int flags, ...)
{
    static const auto next = next_definition<OpenatFunction>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return seen_openat(next, folder, name, flags, mode);
}

int openat64(int folder, const char* name, int flags, ...)
{
    static const auto next = next_definition<OpenatFunction>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return seen_openat(next, folder, name, flags, mode);
}

int fsync(int fd)
{
    static const auto next = next_definition<int (*)(int)>("fsync");
    if (calls.recording) {
        const bool folder = is_folder(fd);
        calls.log.emplace_back(!folder                  ? "fsync file"
                               : unnamed_file_is_open() ? "fsync folder, a file without a name open"
                                                        : "fsync folder");
        struct stat st {};
        if (!folder && fstat(fd, &st) == 0)
            calls.synced.push_back(st.st_ino);
    }
    return next(fd);
}

int syncfs(int fd) noexcept
{
    static const auto next = next_definition<int (*)(int)>("syncfs");
    if (calls.recording)
        calls.log.emplace_back("syncfs");
    return next(fd);
}

int fchmod(int fd, mode_t mode) noexcept
{
    static const auto next = next_definition<int (*)(int, mode_t)>("fchmod");
    if (calls.recording)
        calls.log.push_back("fchmod " + octal(mode));
    return next(fd, mode);
}

ssize_t write(int fd, const void* bytes, size_t n)
{
    static const auto next = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    log_call("write");
    if (!calls.swap_at_write_from.empty()) {
        EXPECT_EQ(rename(calls.swap_at_write_from.c_str(), calls.swap_at_write_to.c_str()), 0);
        calls.swap_at_write_from.clear();
    }
    if (calls.give_away_to != 0) {
        const gid_t group = calls.give_away_group != 0 ? calls.give_away_group : calls.give_away_to;
        EXPECT_EQ(fchown(fd, calls.give_away_to, group), 0);
        calls.give_away_to = 0;
    }
    if (calls.writes_fail) {
        errno = EIO;
        return -1;
    }
    return next(fd, bytes, n);
}

// Only the zeros that make room in place are written at an offset.
ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at)
{
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    log_call("zeros");
    return next(fd, bytes, n, at);
}

ssize_t pwrite64(int fd, const void* bytes, size_t n, off64_t at)
{
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    log_call("zeros");
    return next(fd, bytes, n, at);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (calls.recording)
        calls.log.push_back(std::string("link ") + to);
    plant_if_asked(to_folder, to);
    if (calls.no_hard_links) {
        errno = EPERM;
        return -1;
    }
    const bool through_proc = std::string(from).starts_with("/proc/self/fd/");
    if (calls.links_taken > 0 && through_proc) {
        --calls.links_taken;
        errno = EEXIST;
        return -1;
    }
    if (through_proc && calls.proc_link_astray > 0 && --calls.proc_link_astray == 0)
        return next(AT_FDCWD, calls.astray_to.c_str(), to_folder, to, 0);
    return next(from_folder, from, to_folder, to, flags);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    if (calls.recording)
        calls.log.push_back(std::string("rename ") + from + ' ' + to);
    if (calls.rename_busy) {
        errno = EBUSY;
        return -1;
    }
    return next(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (calls.recording)
        calls.log.push_back(std::string(flags == RENAME_NOREPLACE  ? "rename-new "
                                        : flags == RENAME_EXCHANGE ? "exchange "
                                                                   : "rename? ") +
                            from + ' ' + to);
    if (flags == RENAME_EXCHANGE && !calls.swapped_in_before_exchange.empty()) {
        EXPECT_EQ(next(to_folder, calls.swapped_in_before_exchange.c_str(), to_folder, to,
                       RENAME_EXCHANGE),
                  0);
        calls.swapped_in_before_exchange.clear();
    }
    if ((flags == RENAME_NOREPLACE && calls.no_rename_noreplace) ||
        (flags == RENAME_EXCHANGE && calls.no_exchange)) {
        errno = EINVAL;
        return -1;
    }
    if (flags == RENAME_EXCHANGE && calls.rename_busy) {
        errno = EBUSY;
        return -1;
    }
    plant_if_asked(to_folder, to);
    return next(from_folder, from, to_folder, to, flags);
}

int unlinkat(int folder, const char* name, int flags) noexcept
{
    static const auto next = next_definition<int (*)(int, const char*, int)>("unlinkat");
    if (calls.recording)
        calls.log.push_back(std::string("unlink ") + name);
    if (calls.unlinks_failing > 0) {
        --calls.unlinks_failing;
        errno = EIO;
        return -1;
    }
    return next(folder, name, flags);
}

int ftruncate(int fd, off_t length) noexcept
{
    static const auto next = next_definition<int (*)(int, off_t)>("ftruncate");
    if (calls.recording)
        calls.log.push_back("cut " + std::to_string(length));
    return next(fd, length);
}

int ftruncate64(int fd, off64_t length) noexcept
{
    static const auto next = next_definition<int (*)(int, off64_t)>("ftruncate64");
    if (calls.recording)
        calls.log.push_back("cut " + std::to_string(length));
    return next(fd, length);
}

int fallocate(int fd, int mode, off_t at, off_t len)
{
    static const auto next = next_definition<int (*)(int, int, off_t, off_t)>("fallocate");
    if (calls.recording)
        calls.log.push_back("reserve " + std::to_string(at) + ' ' + std::to_string(len));
    if (calls.refuse_reservations) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (calls.reservation_part_way) {
        next(fd, mode, at, len / 2);
        errno = ENOSPC;
        return -1;
    }
    return next(fd, mode, at, len);
}

int fallocate64(int fd, int mode, off64_t at, off64_t len)
{
    static const auto next = next_definition<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    if (calls.recording)
        calls.log.push_back("reserve " + std::to_string(at) + ' ' + std::to_string(len));
    if (calls.refuse_reservations) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (calls.reservation_part_way) {
        next(fd, mode, at, len / 2);
        errno = ENOSPC;
        return -1;
    }
    return next(fd, mode, at, len);
}

} // extern "C"

namespace {

namespace fs = std::filesystem;

const std::string old_text = "beta 48895 9\n";

class NodeAddrListCalls : public NodeListFolder {
  protected:
    void TearDown() override
    {
        calls = Calls{};
        NodeListFolder::TearDown();
    }

    // Saves list to target, recording the calls; returns the result and, in
    // printed, what the save printed.
    static std::int32_t recorded_save(const std::string& target, const OwnedList& list,
                                      std::string& printed)
    {
        calls.log.clear();
        calls.recording = true;
        const std::int32_t result = save(target, list, printed);
        calls.recording = false;
        return result;
    }
};

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Whether name is one the save gives a new file beside list.txt (tail
// ".tmp") or the old list for a while (tail ".old"): the list's name, a dot,
// random hexadecimal digits and tail.
bool is_random_name(const std::string& name, const std::string& tail = ".tmp")
{
    const std::string head = "list.txt.";
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail))
        return false;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    return digits.size() <= 16 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The log with each new file's random name written TEMP, and the old list's
// second name OLD.
std::vector<std::string> with_temp_names(std::vector<std::string> log)
{
    for (std::string& entry : log) {
        std::string words;
        std::size_t at = 0;
        while (at <= entry.size()) {
            const std::size_t end = std::min(entry.find(' ', at), entry.size());
            const std::string word = entry.substr(at, end - at);
            const std::string shown = is_random_name(word)           ? "TEMP"
                                      : is_random_name(word, ".old") ? "OLD"
                                                                     : word;
            words += (words.empty() ? "" : " ") + shown;
            at = end + 1;
        }
        entry = words;
    }
    return log;
}

// The new file is synced before any name of the list leads to it, and
// named only once its link count is on the disk too. Over an old list, the
// old list stays in use until the folder is synced with the new file under
// the list's name: exchanged with the new file, under its temporary name,
// or, where names can't be exchanged, under a second name; without one (no
// hard links) it is closed before the last sync of the folder. On a file
// system without a journal no other order keeps a name of the list from
// leading to an inode the disk counts as free. The old list, its last name
// gone, is synced, so that the disk counts it free rather than in use
// without a name. A new file over an old list is the saver's alone until it
// takes the old list's mode; a new list has the usual mode. A folder the
// saver can't read is made durable through its whole file system.
TEST_F(NodeAddrListCalls, DurableStepsInOrder)
{
    const struct {
        const char* name;
        bool named;
        bool over_old_list;
        bool unreadable_folder;
        bool no_exchange;
        bool no_hard_links;
        std::vector<std::string> expected;
    } cases[] = {
        {"unnamed, new list",
         false,
         false,
         false,
         false,
         false,
         {"unnamed 0666", "write", "fsync file", "link list.txt", "fsync file", "fsync folder"}},
        {"unnamed, over a list",
         false,
         true,
         false,
         false,
         false,
         {"unnamed 0600", "fchmod 0640", "write", "fsync file", "link TEMP", "fsync file",
          "exchange TEMP list.txt", "fsync folder", "unlink TEMP", "fsync file"}},
        {"unnamed, over a list, no exchange",
         false,
         true,
         false,
         true,
         false,
         {"unnamed 0600", "fchmod 0640", "write", "fsync file", "link TEMP", "fsync file",
          "exchange TEMP list.txt", "link OLD", "rename TEMP list.txt", "fsync folder",
          "unlink OLD", "fsync file"}},
        {"named, new list",
         true,
         false,
         false,
         false,
         false,
         {"unnamed 0666", "create TEMP 0666", "write", "fsync file", "rename-new TEMP list.txt",
          "fsync folder"}},
        {"named, over a list",
         true,
         true,
         false,
         false,
         false,
         {"unnamed 0600", "create TEMP 0600", "fchmod 0640", "write", "fsync file",
          "exchange TEMP list.txt", "fsync folder", "unlink TEMP", "fsync file"}},
        {"named, over a list, neither exchange nor hard links",
         true,
         true,
         false,
         true,
         true,
         {"unnamed 0600", "create TEMP 0600", "fchmod 0640", "write", "fsync file",
          "exchange TEMP list.txt", "link OLD", "rename TEMP list.txt",
          "fsync folder, a file without a name open", "fsync file", "fsync folder"}},
        {"unnamed, over a list, folder the saver can't read",
         false,
         true,
         true,
         false,
         false,
         {"unnamed 0600", "fchmod 0640", "write", "fsync file", "link TEMP", "fsync file",
          "exchange TEMP list.txt", "syncfs", "unlink TEMP", "fsync file"}},
        {"named, new list, folder the saver can't read",
         true,
         false,
         true,
         false,
         false,
         {"unnamed 0666", "create TEMP 0666", "write", "fsync file", "rename-new TEMP list.txt",
          "syncfs"}},
    };
    OwnedList list;
    append(list, alpha);
    const mode_t old_mask = umask(022);
    for (const auto& c : cases) {
        if (c.over_old_list) {
            write_file("list.txt", old_text);
            ASSERT_EQ(chmod(path("list.txt").c_str(), 0640), 0) << c.name;
        }
        calls.refuse_unnamed_files = c.named;
        calls.no_exchange = c.no_exchange;
        calls.no_hard_links = c.no_hard_links;
        if (c.unreadable_folder) {
            ASSERT_EQ(chmod(dir.c_str(), 0300), 0) << c.name;
            lower_capabilities(permission_capabilities);
        }
        std::string printed;
        const std::int32_t result = recorded_save(path("list.txt"), list, printed);
        raise_capabilities();
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0) << c.name;

        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(printed, "") << c.name;
        EXPECT_EQ(with_temp_names(calls.log), c.expected) << c.name;
        EXPECT_EQ(read_file("list.txt"), "alpha 48894 7\n") << c.name;
        struct stat st {};
        ASSERT_EQ(stat(path("list.txt").c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 0777, c.over_old_list ? 0640U : 0644U) << c.name;
        EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"}) << c.name;
        fs::remove(path("list.txt"));
        calls = Calls{};
    }
    umask(old_mask);
}

// A kernel or file system that makes no unnamed files says so in one of
// three ways (older kernels with EISDIR): each leads to a named new file.
TEST_F(NodeAddrListCalls, EveryRefusalOfUnnamedFilesLeadsToANamedOne)
{
    OwnedList list;
    append(list, alpha);
    for (const int refusal : {EOPNOTSUPP, EISDIR, EINVAL}) {
        SCOPED_TRACE(refusal);
        write_file("list.txt", old_text);
        calls.refuse_unnamed_files = true;
        calls.unnamed_refusal = refusal;
        std::string printed;
        EXPECT_EQ(recorded_save(path("list.txt"), list, printed), 0);
        const std::vector<std::string> log = with_temp_names(calls.log);
        EXPECT_NE(std::find(log.begin(), log.end(), "create TEMP 0600"), log.end());
        EXPECT_EQ(read_file("list.txt"), "alpha 48894 7\n");
        EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"});
    }
}

// The new file's name can't be guessed: files others made beforehand under
// every name that the process id and a count would give don't stop a save,
// and no two saves try the same name. A name taken by chance is tried again
// with new random bits.
TEST_F(NodeAddrListCalls, NamesOfNewFilesCantBeGuessed)
{
    const std::string pid = std::to_string(getpid());
    std::set<std::string> planted;
    for (int k = 0; k < 100; ++k) {
        const std::string name = "list.txt." + pid + "-" + std::to_string(k) + ".tmp";
        write_file(name, "");
        planted.insert(name);
    }
    OwnedList list;
    append(list, alpha);
    calls.refuse_unnamed_files = true;
    std::set<std::string> tried;
    for (int round = 0; round < 5; ++round) {
        write_file("list.txt", old_text);
        calls.names_taken = round == 4 ? 3 : 0;
        std::string printed;
        EXPECT_EQ(recorded_save(path("list.txt"), list, printed), 0) << "round " << round;
        EXPECT_EQ(printed, "") << "round " << round;
        EXPECT_EQ(read_file("list.txt"), "alpha 48894 7\n") << "round " << round;
        for (const std::string& entry : calls.log) {
            if (entry.starts_with("create ")) {
                const std::string name = entry.substr(7, entry.rfind(' ') - 7);
                EXPECT_TRUE(is_random_name(name)) << name;
                EXPECT_EQ(name.find(pid), std::string::npos) << name;
                EXPECT_TRUE(tried.insert(name).second) << name << " tried twice";
            }
        }
    }
    EXPECT_EQ(tried.size(), 5U + 3U);
    std::set<std::string> expected = planted;
    expected.insert("list.txt");
    EXPECT_EQ(folder_entries(), expected);
}

// The list's name is swapped for a link to another file, or for a second
// name of another file (victim.txt), while the list has one name (to be
// replaced) or two (to be written in place). Before the save's open, the
// swap is seen once the list is locked: the save resolves the name again
// and decides on what it leads to now, except that a link is never followed
// by that open (the save fails with the message). After the save's lock and
// decision, at its first write, nothing is written into the file swapped
// in: a list with two names is written in place into the file the save
// decided on, and what the exchange would take off the name goes back.
TEST_F(NodeAddrListCalls, NameSwappedUnderTheSave)
{
    const std::string victim_text = "victim 1 2\n";
    OwnedList list;
    const std::string text = append_many(list, 100);
    enum class Ends : std::uint8_t {
        failed_to_open, // -1 with the message; nothing written
        in_victim,      // 0, written in place into victim.txt, decided on after the swap
        in_old_list,    // 0, written in place into the old list (other.txt)
        failed,         // -1 without the message; nothing written
    };
    const struct {
        const char* name;
        bool two_names;
        bool swapped_for_link;
        bool at_write; // else just before the save's open of the name
        Ends ends;
    } cases[] = {
        {"one name, a link before the open", false, true, false, Ends::failed_to_open},
        {"one name, a file before the open", false, false, false, Ends::in_victim},
        {"two names, a link before the open", true, true, false, Ends::failed_to_open},
        {"two names, a file before the open", true, false, false, Ends::in_victim},
        {"one name, a link at the first write", false, true, true, Ends::failed},
        {"one name, a file at the first write", false, false, true, Ends::failed},
        {"two names, a link at the first write", true, true, true, Ends::in_old_list},
        {"two names, a file at the first write", true, false, true, Ends::in_old_list},
    };
    for (const auto& c : cases) {
        write_file("list.txt", old_text);
        if (c.two_names) {
            ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0) << c.name;
        }
        write_file("victim.txt", victim_text);
        if (c.swapped_for_link)
            fs::create_symlink("victim.txt", path("swap"));
        else
            ASSERT_EQ(link(path("victim.txt").c_str(), path("swap").c_str()), 0) << c.name;
        if (c.at_write) {
            calls.swap_at_write_from = path("swap");
            calls.swap_at_write_to = path("list.txt");
        } else {
            calls.swap_name = "list.txt";
            calls.swap_from = "swap";
        }
        const ino_t victim = inode_of(path("victim.txt"));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0) << c.name;
        ASSERT_GE(inotify_add_watch(watch, path("victim.txt").c_str(), IN_OPEN), 0) << c.name;

        std::string printed;
        const std::int32_t result = save(path("list.txt"), list, printed);
        char event[sizeof(inotify_event) + NAME_MAX + 1];
        const bool opened = read(watch, event, sizeof event) > 0;
        close(watch);

        EXPECT_TRUE(calls.swap_name.empty() && calls.swap_at_write_from.empty())
            << c.name << ": the name was never swapped";
        const bool saved = c.ends == Ends::in_victim || c.ends == Ends::in_old_list;
        EXPECT_EQ(result, saved ? 0 : -1) << c.name;
        EXPECT_EQ(printed,
                  c.ends == Ends::failed_to_open ? "error opening node list for save\n" : "")
            << c.name;
        if (c.swapped_for_link) {
            EXPECT_FALSE(opened) << c.name << ": the link was followed";
        }
        EXPECT_EQ(read_file("victim.txt"), c.ends == Ends::in_victim ? text : victim_text)
            << c.name;
        if (c.two_names) {
            EXPECT_EQ(read_file("other.txt"), c.ends == Ends::in_old_list ? text : old_text)
                << c.name;
        }
        // The name still leads to what was swapped in: written in place, not replaced.
        EXPECT_EQ(inode_of(path("list.txt")), victim) << c.name;
        EXPECT_EQ(fs::is_symlink(path("list.txt")), c.swapped_for_link) << c.name;
        std::set<std::string> names{"list.txt", "victim.txt"};
        if (c.two_names)
            names.insert("other.txt");
        EXPECT_EQ(folder_entries(), names) << c.name;
        calls = Calls{};
        for (const std::string& name : names)
            fs::remove(path(name));
    }
}

// A list written in place (it has two names) that another process of root's
// gives to someone else while it is written, which clears its set-id bits,
// keeps them cleared: they were its first owner's, or its first group's;
// with the owner and group it had, they come back after the writes.
TEST_F(NodeAddrListCalls, SetIdBitsComeBackOnlyToTheOwnerTheyWereSeenWith)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away takes root";
    constexpr uid_t first_owner = 60002;
    constexpr uid_t second_owner = 60003;
    const struct {
        const char* name;
        mode_t mode;
        uid_t give_to;    // 0: the file stays with its owner
        gid_t give_group; // 0: given to give_to's group
        uid_t owner;      // the owner and group it ends with
        gid_t group;
        mode_t mode_after;
    } cases[] = {
        {"same owner", 04755, 0, 0, first_owner, first_owner, 04755},
        {"given away", 04755, second_owner, 0, second_owner, second_owner, 0755},
        {"given to another group only", 02755, first_owner, second_owner, first_owner, second_owner,
         0755},
    };
    OwnedList list;
    const std::string text = append_many(list, 100);
    for (const auto& c : cases) {
        write_file("list.txt", old_text);
        ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0) << c.name;
        ASSERT_EQ(chown(path("list.txt").c_str(), first_owner, first_owner), 0) << c.name;
        ASSERT_EQ(chmod(path("list.txt").c_str(), c.mode), 0) << c.name;
        // Root's own writes keep the bits; the change of owner or group
        // clears them.
        calls.give_away_to = c.give_to;
        calls.give_away_group = c.give_group;
        std::string printed;
        EXPECT_EQ(recorded_save(path("list.txt"), list, printed), 0) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(path("list.txt").c_str(), &st), 0) << c.name;
        EXPECT_EQ(read_file("list.txt"), text) << c.name;
        EXPECT_EQ(st.st_uid, c.owner) << c.name;
        EXPECT_EQ(st.st_gid, c.group) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode_after) << c.name;
        fs::remove(path("list.txt"));
        fs::remove(path("other.txt"));
        calls = Calls{};
    }
}

// Where the file system reserves no room, a list written in place (it has
// two names) still fails before its old bytes are overwritten when it does
// not fit, and gives back the room it took; one that fits is written once
// the room it needs past the old end is written and synced, and one no
// longer than the old list at once.
TEST_F(NodeAddrListCalls, InPlaceWhereTheFileSystemReservesNothing)
{
    const fs::path folder = dir / "small";
    const std::string why = mount_small_tmpfs(folder, "size=64k");
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string target = (folder / "list.txt").string();
    const std::string other = (folder / "other.txt").string();
    std::ofstream(target, std::ios::binary) << old_text;
    ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
    calls.refuse_reservations = true;
    struct statvfs before {};
    ASSERT_EQ(statvfs(folder.c_str(), &before), 0);

    OwnedList long_list;
    append_many(long_list, 4000);
    std::string printed;
    EXPECT_EQ(save(target, long_list, printed), -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(file_bytes(target), old_text);
    EXPECT_EQ(file_bytes(other), old_text);
    struct statvfs after {};
    ASSERT_EQ(statvfs(folder.c_str(), &after), 0);
    EXPECT_EQ(after.f_bfree, before.f_bfree);

    // The zeros are on the disk before any old byte is overwritten.
    OwnedList short_list;
    const std::string short_text = append_many(short_list, 400);
    EXPECT_EQ(recorded_save(target, short_list, printed), 0);
    const std::string short_size = std::to_string(short_text.size());
    EXPECT_EQ(calls.log, (std::vector<std::string>{"reserve 0 " + short_size, "zeros", "fsync file",
                                                   "write", "cut " + short_size, "fsync file"}));
    EXPECT_EQ(file_bytes(target), short_text);
    EXPECT_EQ(file_bytes(other), short_text);

    // A list that fits within the old bytes needs no room made.
    OwnedList shorter_list;
    const std::string shorter_text = append_many(shorter_list, 10);
    const std::string shorter_size = std::to_string(shorter_text.size());
    EXPECT_EQ(recorded_save(target, shorter_list, printed), 0);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"reserve 0 " + shorter_size, "write",
                                                   "cut " + shorter_size, "fsync file"}));
    EXPECT_EQ(file_bytes(other), shorter_text);

    // Nor does one of the old list's very length.
    EXPECT_EQ(recorded_save(target, shorter_list, printed), 0);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"reserve 0 " + shorter_size, "write",
                                                   "cut " + shorter_size, "fsync file"}));
    EXPECT_EQ(file_bytes(other), shorter_text);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"list.txt", "other.txt"}));
    umount2(folder.c_str(), MNT_DETACH);
}

// Giving the complete new file the list's name: a file that comes to a new
// list's name meanwhile is neither replaced nor written, and the save says
// it could not save there; a file system without RENAME_NOREPLACE still
// names it without replacing, through a link, or, without links either,
// after a look at the name; a list replaced where the old one can have no
// second name is replaced all the same; a rename over the old list that fails (the
// name is a mount point) fails the save and keeps the old list; names taken
// by chance are tried again. Nothing is left beside the list either way, and
// nothing open.
TEST_F(NodeAddrListCalls, NamingTheNewFile)
{
    const std::string planted_text; // what a file that comes to the name holds
    const struct {
        const char* name;
        bool over_old_list;
        bool named;
        bool plant;
        bool no_rename_noreplace;
        bool no_hard_links;
        bool rename_busy;
        int links_taken;
        std::int32_t result;
    } cases[] = {
        {"new list, a file comes to the name", false, false, true, false, false, false, 0, -1},
        {"new named list, a file comes to the name", false, true, true, false, false, false, 0, -1},
        {"new named list, no RENAME_NOREPLACE", false, true, false, true, false, false, 0, 0},
        {"new named list, no RENAME_NOREPLACE, a file comes", false, true, true, true, false, false,
         0, -1},
        {"new named list, neither RENAME_NOREPLACE nor links", false, true, false, true, true,
         false, 0, 0},
        {"new named list, neither, a file comes", false, true, true, true, true, false, 0, -1},
        {"over a named list, no links", true, true, false, false, true, false, 0, 0},
        {"over a list, the rename fails", false, false, false, false, false, true, 0, -1},
        {"over a named list, the rename fails", true, true, false, false, false, true, 0, -1},
        {"over a list, names taken by chance", true, false, false, false, false, false, 3, 0},
    };
    OwnedList list;
    append(list, alpha);
    for (const auto& c : cases) {
        const bool over_old_list = c.over_old_list || c.rename_busy;
        if (over_old_list)
            write_file("list.txt", old_text);
        calls.refuse_unnamed_files = c.named;
        calls.plant_at = c.plant ? "list.txt" : "";
        calls.no_rename_noreplace = c.no_rename_noreplace;
        calls.no_hard_links = c.no_hard_links;
        calls.rename_busy = c.rename_busy;
        calls.links_taken = c.links_taken;
        const std::size_t open_before = open_descriptors();
        std::string printed;
        EXPECT_EQ(recorded_save(path("list.txt"), list, printed), c.result) << c.name;
        EXPECT_EQ(open_descriptors(), open_before) << c.name << ": a descriptor left open";

        EXPECT_EQ(printed, c.plant ? "error opening node list for save\n" : "") << c.name;
        const std::string expected_text =
            c.result == 0 ? "alpha 48894 7\n" : (c.plant ? planted_text : old_text);
        EXPECT_EQ(read_file("list.txt"), expected_text) << c.name;
        EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"}) << c.name;
        if (c.no_rename_noreplace) {
            EXPECT_NE(std::find(calls.log.begin(), calls.log.end(), "link list.txt"),
                      calls.log.end())
                << c.name;
        }
        std::set<std::string> linked;
        for (const std::string& entry : calls.log) {
            if (entry.starts_with("link ") && entry != "link list.txt" &&
                !is_random_name(entry.substr(5), ".old"))
                linked.insert(entry);
        }
        EXPECT_EQ(linked.size(), c.links_taken > 0 ? 4U : (over_old_list && !c.named ? 1U : 0U))
            << c.name;
        calls = Calls{};
        fs::remove(path("list.txt"));
    }
}

// Written after what the program printed to the same file, the list is
// reserved from where it starts, not from the start of the file.
TEST_F(NodeAddrListCalls, ReservationStartsWhereTheListDoes)
{
    OwnedList list;
    const std::string list_text = append_many(list, 100);
    const std::string printed_first = "printed first\n";
    const int file_fd =
        open(path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file_fd, 0);
    std::fflush(stdout);
    const int kept_fd = dup(STDOUT_FILENO);
    ASSERT_GE(kept_fd, 0);
    dup2(file_fd, STDOUT_FILENO);
    std::fputs(printed_first.c_str(), stdout);
    calls.recording = true;
    const std::int32_t result = BEFE_nodeaddrlist_save(path("out.txt").c_str(), list.head);
    calls.recording = false;
    std::fflush(stdout);
    dup2(kept_fd, STDOUT_FILENO);
    close(kept_fd);
    close(file_fd);

    EXPECT_EQ(result, 0);
    const std::string reserved =
        "reserve " + std::to_string(printed_first.size()) + ' ' + std::to_string(list_text.size());
    EXPECT_EQ(calls.log, (std::vector<std::string>{reserved, "write", "fsync file"}));
    EXPECT_EQ(read_file("out.txt"), printed_first + list_text);
}

// A save in place (the list has two names) that fails gives back all the
// room it took past the old end, whether the reservation failed part way,
// or was made and the write failed, or the file system reserves nothing and
// the list grew the file until the disk was full. One that fails before a
// byte of the list is written also keeps the modification time (which the
// reservation stamped), and one that reserved nothing past the old end
// makes no cut.
TEST_F(NodeAddrListCalls, FailedSaveInPlaceGivesBackWhatItTook)
{
    const fs::path folder = dir / "small";
    const std::string why = mount_small_tmpfs(folder, "size=256k");
    if (!why.empty())
        GTEST_SKIP() << why;
    OwnedList long_list;
    const std::string long_text = append_many(long_list, 400);
    OwnedList longer_than_the_disk;
    append_many(longer_than_the_disk, 10000);
    OwnedList short_list;
    append_many(short_list, 10);
    const struct {
        const char* name;
        const std::string& old_text;
        const OwnedList& list;
        bool part_way;
        bool writes_fail;
        bool refuse_reservations;
        bool mtime_kept;
        bool cut;
    } cases[] = {
        {"the reservation fails part way", old_text, long_list, true, false, false, true, true},
        {"the reservation is made, the write fails", old_text, long_list, false, true, false, false,
         true},
        {"nothing reserved, the list grows the file", "", longer_than_the_disk, false, false, true,
         false, true},
        {"reserved within the old size, the write fails", long_text, short_list, false, true, false,
         false, false},
    };
    const std::string target = (folder / "list.txt").string();
    const std::string other = (folder / "other.txt").string();
    for (const auto& c : cases) {
        std::ofstream(target, std::ios::binary) << c.old_text;
        ASSERT_EQ(link(target.c_str(), other.c_str()), 0) << c.name;
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), long_ago, 0), 0) << c.name;
        struct statvfs before {};
        ASSERT_EQ(statvfs(folder.c_str(), &before), 0) << c.name;
        calls.reservation_part_way = c.part_way;
        calls.writes_fail = c.writes_fail;
        calls.refuse_reservations = c.refuse_reservations;

        std::string printed;
        EXPECT_EQ(recorded_save(target, c.list, printed), -1) << c.name;
        const std::string cut = "cut " + std::to_string(c.old_text.size());
        EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), cut), c.cut ? 1 : 0) << c.name;
        calls = Calls{};
        EXPECT_EQ(file_bytes(other), c.old_text) << c.name;
        struct statvfs after {};
        ASSERT_EQ(statvfs(folder.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.f_bfree, before.f_bfree) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0) << c.name;
        if (c.mtime_kept) {
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << c.name;
        }
        fs::remove(target);
        fs::remove(other);
    }
    umount2(folder.c_str(), MNT_DETACH);
}

// What the exchange takes off the list's name must be the old list the save
// locked and decided on. That old list is the file synced once the
// temporary name is gone. Anything else put under the name behind the
// saves' backs just before the exchange (a folder, another file) goes back
// under the name, durably (the folder synced) before the new file's name
// goes; the save fails, and nothing of its own is left. Where names can't be
// exchanged, nothing is renamed over what is not the old list, and the old
// list loses the second name the save gave it.
TEST_F(NodeAddrListCalls, WhatTheExchangeTakesOffMustBeTheOldList)
{
    OwnedList list;
    append(list, alpha);
    const std::string their_text = "theirs 1 2\n";
    enum class SwappedIn : std::uint8_t { nothing, folder, file };
    const struct {
        const char* name;
        SwappedIn swapped_in;
        bool no_exchange;
        std::vector<std::string> log_from_the_exchange; // for what is swapped in
    } cases[] = {
        {"nothing swapped in", SwappedIn::nothing, false, {}},
        {"a folder swapped in",
         SwappedIn::folder,
         false,
         {"exchange TEMP list.txt", "exchange TEMP list.txt", "fsync folder", "unlink TEMP"}},
        {"a file swapped in",
         SwappedIn::file,
         false,
         {"exchange TEMP list.txt", "exchange TEMP list.txt", "fsync folder", "unlink TEMP"}},
        {"no exchange, a folder swapped in",
         SwappedIn::folder,
         true,
         {"exchange TEMP list.txt", "link OLD", "unlink OLD", "unlink TEMP"}},
        {"no exchange, a file swapped in",
         SwappedIn::file,
         true,
         {"exchange TEMP list.txt", "link OLD", "unlink OLD", "unlink TEMP"}},
    };
    for (const auto& c : cases) {
        write_file("list.txt", old_text);
        const ino_t old_list = inode_of(path("list.txt"));
        if (c.swapped_in == SwappedIn::folder) {
            fs::create_directory(path("theirs"));
            write_file("theirs/inside.txt", their_text);
        } else {
            write_file("theirs", their_text);
        }
        calls.swapped_in_before_exchange = c.swapped_in == SwappedIn::nothing ? "" : "theirs";
        calls.no_exchange = c.no_exchange;
        const std::size_t open_before = open_descriptors();
        std::string printed;
        const std::int32_t result = recorded_save(path("list.txt"), list, printed);
        EXPECT_EQ(open_descriptors(), open_before) << c.name << ": a descriptor left open";
        EXPECT_EQ(printed, "") << c.name;
        EXPECT_EQ(folder_entries(), (std::set<std::string>{"list.txt", "theirs"})) << c.name;
        if (c.swapped_in == SwappedIn::nothing) {
            EXPECT_EQ(result, 0) << c.name;
            ASSERT_FALSE(calls.synced.empty()) << c.name;
            EXPECT_EQ(calls.synced.back(), old_list) << c.name;
            EXPECT_EQ(read_file("list.txt"), "alpha 48894 7\n") << c.name;
        } else {
            EXPECT_EQ(result, -1) << c.name;
            const std::vector<std::string> log = with_temp_names(calls.log);
            const auto exchange = std::find(log.begin(), log.end(), "exchange TEMP list.txt");
            EXPECT_EQ(std::vector<std::string>(exchange, log.end()), c.log_from_the_exchange)
                << c.name;
            EXPECT_EQ(inode_of(path("theirs")), old_list) << c.name;
            EXPECT_EQ(read_file("theirs"), old_text) << c.name;
            const bool folder = c.swapped_in == SwappedIn::folder;
            EXPECT_EQ(read_file(folder ? "list.txt/inside.txt" : "list.txt"), their_text) << c.name;
        }
        calls = Calls{};
        fs::remove_all(path("list.txt"));
        fs::remove_all(path("theirs"));
    }
}

// A second name that a killed save left on the list ("NAME.INODE.old", for
// the list's own inode) does not make the list shared: the next save
// replaces it whole, with or without the exchange, and removes it. Any
// other second name still makes the list shared, written in place with the
// names left as they are: one of that shape for another inode, in capital
// digits, or another list's; the leftover beside a real second name (three
// links). The list's name itself may be 255 bytes of the shape
// "<234 bytes>.<16 digits>.old": with a real second name it is shared, even
// when those digits are its own inode number (its second name is then its
// own name); its leftover, shortened to fit, goes as any other.
TEST_F(NodeAddrListCalls, SecondNamesKilledSavesLeftGoWithTheNextSave)
{
    // The list's name and its other names, given its inode.
    using Names = std::vector<std::string> (*)(ino_t);
    const struct {
        const char* name;
        Names names; // the list's name first
        bool no_exchange;
        bool replaced;
    } cases[] = {
        {"one left",
         [](ino_t inode) {
             return std::vector<std::string>{"list.txt", second_name_of("list.txt", inode)};
         },
         false, true},
        {"one left, no exchange",
         [](ino_t inode) {
             return std::vector<std::string>{"list.txt", second_name_of("list.txt", inode)};
         },
         true, true},
        {"one for another inode",
         [](ino_t inode) {
             return std::vector<std::string>{"list.txt", second_name_of("list.txt", inode + 1)};
         },
         false, false},
        {"capital digits",
         [](ino_t inode) {
             std::string name = second_name_of("list.txt", inode);
             std::transform(name.begin(), name.end(), name.begin(),
                            [](char ch) { return ch >= 'a' && ch <= 'f' ? ch - 'a' + 'A' : ch; });
             return std::vector<std::string>{"list.txt", name};
         },
         false, false},
        {"another list's",
         [](ino_t inode) {
             return std::vector<std::string>{"list.txt", second_name_of("list.tx", inode)};
         },
         false, false},
        {"one left beside a real second name",
         [](ino_t inode) {
             return std::vector<std::string>{"list.txt", second_name_of("list.txt", inode),
                                             "other.txt"};
         },
         false, false},
        {"a 255-byte name of that shape, a real second name",
         [](ino_t) {
             return std::vector<std::string>{second_name_of(repeat('n', 234), 0xfedcba98U),
                                             "other.txt"};
         },
         false, false},
        {"a 255-byte name that is its own second name, a real second name",
         [](ino_t inode) {
             return std::vector<std::string>{second_name_of(repeat('n', 234), inode), "other.txt"};
         },
         false, false},
        {"a 255-byte name, one left",
         [](ino_t inode) {
             return std::vector<std::string>{
                 second_name_of(repeat('n', 234), 0xfedcba98U),
                 second_name_of(second_name_of(repeat('n', 234), 0xfedcba98U), inode)};
         },
         false, true},
    };
    OwnedList list;
    append(list, alpha);
    for (const auto& c : cases) {
        write_file("first", old_text);
        const ino_t inode = inode_of(path("first"));
        const std::vector<std::string> names = c.names(inode);
        const std::string& target = names.front();
        ASSERT_EQ(target.size() == 255, target.starts_with(repeat('n', 234))) << c.name;
        ASSERT_EQ(rename(path("first").c_str(), path(target).c_str()), 0) << c.name;
        for (std::size_t k = 1; k < names.size(); ++k) {
            ASSERT_EQ(link(path(target).c_str(), path(names[k]).c_str()), 0) << c.name;
        }
        calls.no_exchange = c.no_exchange;
        std::string printed;
        EXPECT_EQ(recorded_save(path(target), list, printed), 0) << c.name;
        EXPECT_EQ(read_file(target), "alpha 48894 7\n") << c.name;
        EXPECT_EQ(inode_of(path(target)) != inode, c.replaced) << c.name;
        const std::set<std::string> all(names.begin(), names.end());
        EXPECT_EQ(folder_entries(), c.replaced ? std::set<std::string>{target} : all) << c.name;
        if (!c.replaced) {
            for (const std::string& name : names)
                EXPECT_EQ(read_file(name), "alpha 48894 7\n") << c.name << ": " << name;
        }
        calls = Calls{};
        for (const std::string& name : all)
            fs::remove(path(name));
    }
}

// A name of the save's own whose removal fails is tried again before the
// save returns, which then fails: nothing is left beside the new list.
TEST_F(NodeAddrListCalls, ANameThatFailsToGoIsTriedAgain)
{
    OwnedList list;
    append(list, alpha);
    for (const bool no_exchange : {false, true}) {
        SCOPED_TRACE(no_exchange ? "the old list's second name" : "the temporary name");
        write_file("list.txt", old_text);
        calls.no_exchange = no_exchange;
        calls.unlinks_failing = 1;
        std::string printed;
        EXPECT_EQ(recorded_save(path("list.txt"), list, printed), -1);
        EXPECT_EQ(read_file("list.txt"), "alpha 48894 7\n");
        EXPECT_EQ(folder_entries(), std::set<std::string>{"list.txt"});
        calls = Calls{};
        fs::remove(path("list.txt"));
    }
}

// A link made through /proc that leads to some other file (a /proc that is
// not the kernel's) is removed, and not relied on: the new file's temporary
// name fails the save, the old list's second name is done without.
TEST_F(NodeAddrListCalls, ALinkThroughProcIsCheckedBeforeItIsReliedOn)
{
    const std::string other_text = "other 1 2\n";
    const struct {
        const char* name;
        int astray; // which link through /proc goes astray
        bool no_exchange;
        std::int32_t result;
    } cases[] = {
        {"the new file's temporary name", 1, false, -1},
        {"the old list's second name", 2, true, 0},
    };
    OwnedList list;
    append(list, alpha);
    for (const auto& c : cases) {
        write_file("list.txt", old_text);
        write_file("other.txt", other_text);
        calls.proc_link_astray = c.astray;
        calls.astray_to = path("other.txt");
        calls.no_exchange = c.no_exchange;
        std::string printed;
        EXPECT_EQ(recorded_save(path("list.txt"), list, printed), c.result) << c.name;
        EXPECT_EQ(calls.proc_link_astray, 0) << c.name << ": no link went astray";
        EXPECT_EQ(read_file("list.txt"), c.result == 0 ? "alpha 48894 7\n" : old_text) << c.name;
        EXPECT_EQ(read_file("other.txt"), other_text) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(path("other.txt").c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_nlink, 1U) << c.name;
        EXPECT_EQ(folder_entries(), (std::set<std::string>{"list.txt", "other.txt"})) << c.name;
        calls = Calls{};
        fs::remove(path("list.txt"));
        fs::remove(path("other.txt"));
    }
}

} // namespace
