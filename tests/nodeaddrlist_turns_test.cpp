// Saves and loads of one node list take turns, on real files, with real
// processes and users: a load that another user holds keeps a save waiting
// only so long; loads one after another never keep a save out; a load never
// sees a list written in place half-way; a killed save leaves no lock; and
// where locks are refused, saves and loads go on without. This binary wraps
// fcntl, write and read, to refuse locks and to slow saves and loads down
// when a test asks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill is not in <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "support/end_child.h"
#include "support/list_loads.h"
#include "support/list_text.h"
#include "support/node_list.h"
#include "support/started_program.h"
#include "support/temp_folder.h"

namespace {

// What the wrappers change, when a test asks.
std::atomic<bool> refuse_locks{false}; // setting an OFD lock fails with ENOLCK
std::atomic<int> locks_refused{0};
std::atomic<bool> slow_reads{false};  // each read waits 5 milliseconds first
std::atomic<bool> slow_writes{false}; // each write waits 50 milliseconds first

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using FcntlFunction = int (*)(int, int, ...);

int seen_fcntl(FcntlFunction next, int fd, int command, void* argument)
{
    if (refuse_locks && (command == F_OFD_SETLK || command == F_OFD_SETLKW)) {
        ++locks_refused;
        errno = ENOLCK;
        return -1;
    }
    return next(fd, command, argument);
}

} // namespace

// The wrappers. The library may call either name of fcntl, depending on how
// it was built.
extern "C" {

int fcntl(int fd, int command, ...)
{
    static const auto next = next_definition<FcntlFunction>("fcntl");
    va_list args;
    va_start(args, command);
    void* const argument = va_arg(args, void*);
    va_end(args);
    return seen_fcntl(next, fd, command, argument);
}

int fcntl64(int fd, int command, ...)
{
    static const auto next = next_definition<FcntlFunction>("fcntl64");
    va_list args;
    va_start(args, command);
    void* const argument = va_arg(args, void*);
    va_end(args);
    return seen_fcntl(next, fd, command, argument);
}

ssize_t write(int fd, const void* bytes, size_t n)
{
    static const auto next = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    if (slow_writes)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return next(fd, bytes, n);
}

ssize_t read(int fd, void* bytes, size_t n)
{
    static const auto next = next_definition<ssize_t (*)(int, void*, size_t)>("read");
    if (slow_reads)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return next(fd, bytes, n);
}

} // extern "C"

namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
constexpr uid_t another_user = 60001;

// Appends count records whose hosts start with tag; returns the text a save
// of them writes. Lists of other tags of one length differ in every line
// and have the same size, so that one written over another shows.
std::string append_tagged(OwnedList& list, const std::string& tag, std::uint32_t count)
{
    std::string text;
    for (std::uint32_t k = 0; k < count; ++k) {
        const Rec rec{tag + '-' + std::to_string(k) + ".example.org", 48894, k};
        append(list, rec);
        text += rec.host + " 48894 " + std::to_string(k) + '\n';
    }
    return text;
}

// Who holds a lock that keeps out a save's lock on the whole file open at
// fd: F_WRLCK (a save), F_RDLCK (a load) or F_UNLCK (nobody).
short lock_in_the_way(int fd)
{
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0);
    return lock.l_type;
}

short lock_on(const std::string& name)
{
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    if (fd < 0)
        return F_UNLCK;
    const short holder = lock_in_the_way(fd);
    close(fd);
    return holder;
}

// Waits for a forked child; returns its exit status, or -1 when it did not
// exit.
int child_status(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

class NodeAddrListTurns : public NodeListFolder {};

// Another user who may only read the list opens it and holds a shared lock
// on it for good, as a load does while it reads (here on the whole file,
// and on the list's bytes only, as far as its end). A save that replaces the list waits about
// the 2 seconds of its patience, then replaces it all the same: 0, the new
// list under the name, while the reader still reads the old list whole. A
// save that must write in place (the list has a second name) waits as long,
// then fails with the message, the old list kept byte for byte.
TEST_F(NodeAddrListTurns, AnotherUsersLoadHoldsASaveOnlySoLong)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the reader is another user, whom only root can become";
    constexpr std::int64_t patience_ms = 2000;
    OwnedList list;
    const std::string text = append_tagged(list, "new", 100);
    const std::string old_text = list_text("old", 100);
    const struct {
        const char* name;
        bool two_names;
        off_t lock_length; // 0: the whole file
        std::int32_t result;
    } cases[] = {
        {"replaced, the whole file locked", false, 0, 0},
        {"in place, the list's bytes locked", true, static_cast<off_t>(old_text.size()), -1},
    };
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const auto& c : cases) {
        write_file("list.txt", old_text);
        ASSERT_EQ(chmod(path("list.txt").c_str(), 0644), 0) << c.name;
        if (c.two_names) {
            ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0) << c.name;
        }
        const ino_t inode = inode_of(path("list.txt"));
        int locked[2];
        int go[2];
        ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const pid_t reader = fork();
        if (reader == 0) {
            // The reader: 1 when it could not hold the list, 2 when what it
            // read at the end was not the old list whole.
            const int fd = become_user(nobody) ? open(path("list.txt").c_str(), O_RDONLY) : -1;
            flock lock{};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_len = c.lock_length;
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0)
                end_child(1);
            char byte = 1;
            if (write(locked[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
                end_child(1);
            std::string read_back(old_text.size() + 1, '\0');
            const ssize_t got = pread(fd, read_back.data(), read_back.size(), 0);
            end_child(
                got >= 0 && read_back.substr(0, static_cast<std::size_t>(got)) == old_text ? 0 : 2);
        }
        ASSERT_GT(reader, 0) << c.name;
        close(locked[1]);
        close(go[0]);
        char byte = 0;
        ASSERT_EQ(read(locked[0], &byte, 1), 1) << c.name << ": the reader could not lock";

        std::string printed;
        const auto started = std::chrono::steady_clock::now();
        const std::int32_t result = save(path("list.txt"), list, printed);
        const std::int64_t waited_ms = ms_since(started);
        EXPECT_EQ(write(go[1], &byte, 1), 1) << c.name;
        close(locked[0]);
        close(go[1]);
        EXPECT_EQ(child_status(reader), 0) << c.name << ": the reader saw no whole old list";

        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_GE(waited_ms, patience_ms) << c.name;
        EXPECT_EQ(printed, c.result == 0 ? "" : "error opening node list for save\n") << c.name;
        EXPECT_EQ(read_file("list.txt"), c.result == 0 ? text : old_text) << c.name;
        EXPECT_EQ(inode_of(path("list.txt")) == inode, c.two_names) << c.name;
        if (c.two_names) {
            EXPECT_EQ(read_file("other.txt"), old_text) << c.name;
        }
        std::set<std::string> names{"list.txt"};
        if (c.two_names)
            names.insert("other.txt");
        EXPECT_EQ(folder_entries(), names) << c.name;
        for (const std::string& name : names)
            fs::remove(path(name));
    }
}

// Loads one after another without a pause, on three threads, each load
// slow to read and quick to check, so that the list is held by some load at
// nearly every moment: a save that must write in place still gets its turn
// (new loads wait behind a save that waits), and every load reads one whole
// list.
TEST_F(NodeAddrListTurns, LoadsOneAfterAnotherNeverKeepASaveOut)
{
    OwnedList old_list;
    const std::string old_text = append_tagged(old_list, "a", 10);
    OwnedList list;
    const std::string text = append_tagged(list, "b", 10);
    write_file("list.txt", old_text);
    ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0);
    const std::vector<std::string> whole{old_text, text};

    slow_reads = true;
    std::vector<LoadsAlong> loads(3);
    std::vector<std::thread> loaders;
    loaders.reserve(loads.size());
    for (LoadsAlong& one : loads)
        loaders.emplace_back(load_all_along, fs::path(path("list.txt")), std::cref(whole),
                             std::ref(one));
    while (!std::all_of(loads.begin(), loads.end(),
                        [](const LoadsAlong& one) { return one.loads >= 3; }))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string printed;
    const std::int32_t result = save(path("list.txt"), list, printed);
    // Loads go on after it.
    for (LoadsAlong& one : loads) {
        const unsigned at_the_end = one.loads;
        while (one.loads < at_the_end + 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (LoadsAlong& one : loads)
        one.stop = true;
    for (std::thread& loader : loaders)
        loader.join();
    slow_reads = false;

    EXPECT_EQ(result, 0) << printed;
    EXPECT_EQ(read_file("list.txt"), text);
    EXPECT_EQ(read_file("other.txt"), text);
    for (const LoadsAlong& one : loads)
        EXPECT_EQ(one.mixed, 0U) << "of " << one.loads << ", the first: " << one.first_mixed;
}

// The number of saves each saving process makes in the tests below.
constexpr int saves_each = 12;

// Forks a process that waits for a byte on start, becomes user (0: stays),
// then saves the lists to name in turn, saves_each times in all; with slow,
// each write is slow, so that a list written in place stays half-written a
// while. It exits with the number of saves that failed (100 when it could
// not start).
pid_t start_saving(const std::string& name, const std::vector<const OwnedList*>& lists, uid_t user,
                   bool slow, int start)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    slow_writes = slow;
    char byte = 0;
    if (read(start, &byte, 1) != 1 || (user != 0 && !become_user(user)))
        end_child(100);
    int failed = 0;
    for (int k = 0; k < saves_each; ++k)
        failed += BEFE_nodeaddrlist_save(name.c_str(), lists[k % lists.size()]->head) == 0 ? 0 : 1;
    end_child(failed);
}

// Lists of this many records take three of the save's 1 MiB writes.
constexpr std::uint32_t long_list = 60000;

// A list written in place over and over (it has a second name), two lists
// in turn, several writes each, while a thread loads it all along: every
// load reads one whole list.
TEST_F(NodeAddrListTurns, LoadsDuringSavesInPlaceNeverMix)
{
    OwnedList first;
    OwnedList second;
    const std::vector<std::string> whole{append_tagged(first, "a", long_list),
                                         append_tagged(second, "b", long_list)};
    write_file("list.txt", whole[1]);
    ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0);
    const ino_t inode = inode_of(path("list.txt"));
    int start[2];
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    const pid_t saver = start_saving(path("list.txt"), {&first, &second}, 0, true, start[0]);
    ASSERT_GT(saver, 0);

    LoadsAlong loads;
    std::thread loader(load_all_along, fs::path(path("list.txt")), std::cref(whole),
                       std::ref(loads));
    EXPECT_EQ(write(start[1], "g", 1), 1);
    close(start[0]);
    close(start[1]);
    EXPECT_EQ(child_status(saver), 0) << "saves failed";
    loads.stop = true;
    loader.join();

    EXPECT_GT(loads.loads, 2U);
    EXPECT_EQ(loads.mixed, 0U) << "of " << loads.loads << ", the first: " << loads.first_mixed;
    EXPECT_EQ(inode_of(path("list.txt")), inode) << "not written in place";
    EXPECT_TRUE(read_file("other.txt") == whole[(saves_each - 1) % 2]);
}

// In a sticky folder that every user may write, the list's owner replaces
// it while another user, who may write it but not replace it there, writes
// it in place; a thread loads it all along: every load reads one whole list.
TEST_F(NodeAddrListTurns, LoadsNeverMixWhereOneSaverMustWriteInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the savers are other users, whom only root can become";
    OwnedList owners;
    OwnedList others;
    const std::vector<std::string> whole{append_tagged(owners, "a", long_list),
                                         append_tagged(others, "b", long_list)};
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string folder = path("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    const std::string name = folder + "/list.txt";
    write_file("shared/list.txt", whole[0]);
    ASSERT_EQ(chown(name.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(name.c_str(), 0666), 0);

    // The other user's save is in place by rights.
    const ino_t inode = inode_of(name);
    ASSERT_EQ(save_in_child(name, others, [] { return become_user(another_user); }), child_saved);
    ASSERT_EQ(inode_of(name), inode);
    ASSERT_TRUE(read_file("shared/list.txt") == whole[1]);

    int start[2];
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    const pid_t owner = start_saving(name, {&owners, &others}, nobody, false, start[0]);
    ASSERT_GT(owner, 0);
    const pid_t other = start_saving(name, {&others, &owners}, another_user, true, start[0]);
    ASSERT_GT(other, 0);
    LoadsAlong loads;
    std::thread loader(load_all_along, fs::path(name), std::cref(whole), std::ref(loads));
    EXPECT_EQ(write(start[1], "gg", 2), 2);
    close(start[0]);
    close(start[1]);
    EXPECT_EQ(child_status(owner), 0) << "the owner's saves failed";
    EXPECT_EQ(child_status(other), 0) << "the other user's saves failed";
    loads.stop = true;
    loader.join();

    EXPECT_GT(loads.loads, 2U);
    EXPECT_EQ(loads.mixed, 0U) << "of " << loads.loads << ", the first: " << loads.first_mixed;
    const std::string at_the_end = read_file("shared/list.txt");
    EXPECT_TRUE(at_the_end == whole[0] || at_the_end == whole[1]);
    EXPECT_EQ(folder_entries("shared"), std::set<std::string>{"list.txt"});
}

// The names in folder but the list's own and other.txt, with the random
// part of a ".tmp" name written RANDOM.
std::multiset<std::string> names_beside(const fs::path& folder)
{
    std::multiset<std::string> names;
    for (const std::string& name : names_in(folder)) {
        if (name == "list.txt" || name == "other.txt")
            continue;
        const bool temporary =
            name.size() == 29 && name.starts_with("list.txt.") && name.ends_with(".tmp");
        names.insert(temporary ? "list.txt.RANDOM.tmp" : name);
    }
    return names;
}

// A save killed while it holds the list leaves no lock behind: the kill
// releases it. Right after the kill nothing holds the list, and the next
// load and save go on at once. Nothing is left beside the list but what the
// header lists for a killed save (a new file that got its name before the
// kill). The savers are peerlist_tool processes with the save shim.
TEST_F(NodeAddrListTurns, AKilledSaveLeavesNoLock)
{
    enum class Kill : std::uint8_t {
        by_the_shim,   // after the save's first change: its new file made
        at_its_hold,   // by the test, while the shim holds it at its exchange
        while_writing, // by the test, once the list written in place changed
    };
    const struct {
        const char* name;
        bool two_names;      // else replaced
        const char* setting; // the shim's
        Kill kill;
        std::multiset<std::string> left;
    } cases[] = {
        {"replaced, killed after making its new file",
         false,
         "SAVE_SHIM_KILL=after:1",
         Kill::by_the_shim,
         {}},
        {"replaced, killed while held at its exchange",
         false,
         "SAVE_SHIM_HOLD=",
         Kill::at_its_hold,
         {"list.txt.RANDOM.tmp"}},
        {"in place, killed while it writes",
         true,
         "SAVE_SHIM_SLOW_WRITES=200",
         Kill::while_writing,
         {}},
    };
    const std::string old_text = list_text("old", 40000);
    write_file("new.txt", list_text("new", 40000));
    OwnedList list;
    const std::string text = append_tagged(list, "last", 100);
    const std::string name = path("lists/list.txt");
    const std::string fifo = path("hold");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& c : cases) {
        fs::create_directory(path("lists"));
        write_file("lists/list.txt", old_text);
        if (c.two_names) {
            ASSERT_EQ(link(name.c_str(), path("lists/other.txt").c_str()), 0) << c.name;
        }
        StartOptions options{preload_environment(SAVE_SHIM_PATH), path("out"), path("err"), 0};
        options.environment.emplace_back(c.setting + (c.kill == Kill::at_its_hold ? fifo : ""));
        options.environment.emplace_back("SAVE_SHIM_NAME=list.txt");
        const pid_t saver = start_program(PEERLIST_TOOL_PATH, {path("new.txt"), name}, options);
        ASSERT_GT(saver, 0) << c.name;
        if (c.kill != Kill::by_the_shim) {
            // The held saver has the fifo open; it stays held while the fifo
            // is open for writing too.
            int release = -1;
            const auto there = [&] {
                if (c.kill == Kill::while_writing)
                    return file_bytes(name) != old_text;
                release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return release >= 0;
            };
            const auto started = std::chrono::steady_clock::now();
            while (!there() && ms_since(started) < 20000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(lock_on(name), F_WRLCK) << c.name << ": no lock while saving";
            kill(saver, SIGKILL);
            if (release >= 0)
                close(release);
        }
        const ProgramEnd end = wait_program(saver);
        EXPECT_EQ(end.term_signal, SIGKILL) << c.name << ": " << file_bytes(path("err"));

        EXPECT_EQ(lock_on(name), F_UNLCK) << c.name << ": a lock outlived the save";
        EXPECT_EQ(names_beside(path("lists")), c.left) << c.name;
        OwnedList loaded;
        testing::internal::CaptureStdout();
        BEFE_nodeaddrlist_load(name.c_str(), loaded.head, loaded.tail);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        if (!c.two_names) {
            EXPECT_TRUE(text_of(loaded) == old_text) << c.name;
        }
        std::string printed;
        EXPECT_EQ(save(name, list, printed), 0) << c.name;
        EXPECT_EQ(file_bytes(name), text) << c.name;
        fs::remove_all(path("lists"));
    }
}

// Where the file system keeps no locks (setting one fails with ENOLCK),
// saves go on without them, replacing the list or writing it in place, and
// loads read it.
TEST_F(NodeAddrListTurns, SavesAndLoadsGoOnWhereLocksAreRefused)
{
    OwnedList list;
    const std::string text = append_tagged(list, "new", 100);
    const std::string old_text = list_text("old", 100);
    for (const bool two_names : {false, true}) {
        SCOPED_TRACE(two_names ? "in place" : "replaced");
        write_file("list.txt", old_text);
        if (two_names) {
            ASSERT_EQ(link(path("list.txt").c_str(), path("other.txt").c_str()), 0);
        }
        const ino_t inode = inode_of(path("list.txt"));
        refuse_locks = true;
        locks_refused = 0;
        std::string printed;
        const std::int32_t result = save(path("list.txt"), list, printed);
        const int refused_to_the_save = locks_refused.exchange(0);
        OwnedList loaded;
        BEFE_nodeaddrlist_load(path("list.txt").c_str(), loaded.head, loaded.tail);
        const int refused_to_the_load = locks_refused.exchange(0);
        refuse_locks = false;

        EXPECT_EQ(result, 0);
        EXPECT_EQ(printed, "");
        EXPECT_GT(refused_to_the_save, 0) << "the save asked for no lock";
        EXPECT_GT(refused_to_the_load, 0) << "the load asked for no lock";
        EXPECT_EQ(text_of(loaded), text);
        EXPECT_EQ(inode_of(path("list.txt")) == inode, two_names);
        if (two_names) {
            EXPECT_EQ(read_file("other.txt"), text);
        }
        EXPECT_EQ(names_beside(dir), std::multiset<std::string>{});
        fs::remove(path("list.txt"));
        fs::remove(path("other.txt"));
    }
}

} // namespace
