// The node list save with each of its calls failing in turn, in the manner
// of SQLite's I/O error tests: a clean save counts the calls it makes, then
// each one fails with each error a kernel or a file system may give it, once,
// and again from there on (a disk that died), and every outcome is held to
// the save's contract: the old list whole under the name, or the new one,
// with beside it only the leftovers BEFE_nodeaddrlist.h lists for a failed
// save (none while the old list has the name, but for its second name where
// names can't be exchanged); 0 only with the new list, and never after a
// failed sync; a list written in place only after a refusal by rights; no
// descriptor and no lock left; in place, the room given back. The calls are
// the C library's, which this binary wraps: the module is linked in, so its
// calls come here first, and every wrapper passes the call on unless it is
// the one to fail. A call the save comes to make through a wrapped function
// is swept without a change here.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "support/node_list.h"
#include "support/temp_folder.h"

namespace {

// What the wrappers count and fail. Only calls made while armed count, so
// that the test's own stay out.
struct Injection {
    bool armed = false;
    long count = 0;            // calls made while armed
    long fail_at = 0;          // the call that fails, counted from 1; 0: none
    bool from_then_on = false; // and every call after it
    int error = 0;
    std::vector<const char*> made;   // each call's function, in order
    std::vector<const char*> failed; // the functions of the calls failed
    bool list_write_tried = false;   // a write of the list's text was asked for
    // How the file system of the path at hand behaves, whatever is failed:
    bool no_exchange = false;      // RENAME_EXCHANGE fails with exchange_error
    int exchange_error = EINVAL;   // as ext2's own driver, FUSE or NFS say it
    bool no_unnamed_files = false; // O_TMPFILE fails with EOPNOTSUPP
    bool no_reservations = false;  // fallocate fails with EOPNOTSUPP
    int reservation_error = 0;     // fallocate fails with this instead, when set
};

Injection injection;

// Counts a call while armed; returns true, with errno set, when it is to
// fail.
bool fails(const char* call)
{
    if (!injection.armed)
        return false;
    ++injection.count;
    injection.made.push_back(call);
    const bool failing =
        injection.fail_at != 0 && (injection.count == injection.fail_at ||
                                   (injection.from_then_on && injection.count > injection.fail_at));
    if (failing) {
        injection.failed.push_back(call);
        errno = injection.error;
    }
    return failing;
}

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenatFunction = int (*)(int, const char*, int, ...);

int seen_openat(OpenatFunction next, int folder, const char* name, int flags, mode_t mode)
{
    if (fails("openat"))
        return -1;
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (unnamed && injection.armed && injection.no_unnamed_files) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return unnamed || (flags & O_CREAT) != 0 ? next(folder, name, flags, mode)
                                             : next(folder, name, flags);
}

mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

using FcntlFunction = int (*)(int, int, ...);

int seen_fcntl(FcntlFunction next, int fd, int command, void* argument)
{
    return fails("fcntl") ? -1 : next(fd, command, argument);
}

int seen_fallocate(int (*next)(int, int, off64_t, off64_t), int fd, int mode, off64_t at,
                   off64_t len)
{
    if (fails("fallocate")) {
        // A disk or quota that runs out part way keeps what it reserved.
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT)
            next(fd, mode, at, len / 2);
        errno = error;
        return -1;
    }
    if (injection.armed && (injection.no_reservations || injection.reservation_error != 0)) {
        errno = injection.no_reservations ? EOPNOTSUPP : injection.reservation_error;
        return -1;
    }
    return next(fd, mode, at, len);
}

} // namespace

// The wrappers: every call of the save that reaches a file or a lock. The
// module may call either name of a function that has a 64-bit twin,
// depending on how it was built.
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

// Names the save does not call today, wrapped all the same, so that a save
// that comes to call them is swept too.
int open(const char* name, int flags, ...)
{
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return fails("open") ? -1 : next(name, flags, mode);
}

int open64(const char* name, int flags, ...)
{
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return fails("open") ? -1 : next(name, flags, mode);
}

int link(const char* from, const char* to) noexcept
{
    static const auto next = next_definition<int (*)(const char*, const char*)>("link");
    return fails("link") ? -1 : next(from, to);
}

int unlink(const char* name) noexcept
{
    static const auto next = next_definition<int (*)(const char*)>("unlink");
    return fails("unlink") ? -1 : next(name);
}

int rename(const char* from, const char* to) noexcept
{
    static const auto next = next_definition<int (*)(const char*, const char*)>("rename");
    return fails("rename") ? -1 : next(from, to);
}

int utimensat(int folder, const char* name, const timespec times[2], int flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, const timespec*, int)>("utimensat");
    return fails("utimensat") ? -1 : next(folder, name, times, flags);
}

int fchmodat(int folder, const char* name, mode_t mode, int flags) noexcept
{
    static const auto next = next_definition<int (*)(int, const char*, mode_t, int)>("fchmodat");
    return fails("fchmodat") ? -1 : next(folder, name, mode, flags);
}

int fchownat(int folder, const char* name, uid_t owner, gid_t group, int flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, uid_t, gid_t, int)>("fchownat");
    return fails("fchownat") ? -1 : next(folder, name, owner, group, flags);
}

int fstatvfs(int fd, struct statvfs* st) noexcept
{
    static const auto next = next_definition<int (*)(int, struct statvfs*)>("fstatvfs");
    return fails("fstatvfs") ? -1 : next(fd, st);
}

int fstatvfs64(int fd, struct statvfs64* st) noexcept
{
    static const auto next = next_definition<int (*)(int, struct statvfs64*)>("fstatvfs64");
    return fails("fstatvfs") ? -1 : next(fd, st);
}

// A close that fails has still closed the descriptor, as Linux's does. A
// file system may report a failed write only there, so the close of a file
// open for writing is told apart when it fails.
int close(int fd)
{
    static const auto next = next_definition<int (*)(int)>("close");
    static const auto flags_of = next_definition<FcntlFunction>("fcntl");
    const int flags = flags_of(fd, F_GETFL);
    const bool failing = fails("close");
    if (failing && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0)
        injection.failed.back() = "close of a file written";
    const int error = errno;
    const int result = next(fd);
    errno = error;
    return failing ? -1 : result;
}

int fcntl(int fd, int command, ...)
{
    static const auto next = next_definition<FcntlFunction>("fcntl");
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return seen_fcntl(next, fd, command, argument);
}

int fcntl64(int fd, int command, ...)
{
    static const auto next = next_definition<FcntlFunction>("fcntl64");
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return seen_fcntl(next, fd, command, argument);
}

int fstat(int fd, struct stat* st) noexcept
{
    static const auto next = next_definition<int (*)(int, struct stat*)>("fstat");
    return fails("fstat") ? -1 : next(fd, st);
}

int fstat64(int fd, struct stat64* st) noexcept
{
    static const auto next = next_definition<int (*)(int, struct stat64*)>("fstat64");
    return fails("fstat") ? -1 : next(fd, st);
}

int fstatat(int folder, const char* name, struct stat* st, int flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return fails("fstatat") ? -1 : next(folder, name, st, flags);
}

int fstatat64(int folder, const char* name, struct stat64* st, int flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    return fails("fstatat") ? -1 : next(folder, name, st, flags);
}

int stat(const char* name, struct stat* st) noexcept
{
    static const auto next = next_definition<int (*)(const char*, struct stat*)>("stat");
    return fails("stat") ? -1 : next(name, st);
}

int stat64(const char* name, struct stat64* st) noexcept
{
    static const auto next = next_definition<int (*)(const char*, struct stat64*)>("stat64");
    return fails("stat") ? -1 : next(name, st);
}

int statx(int folder, const char* name, int flags, unsigned mask, struct statx* st) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
    return fails("statx") ? -1 : next(folder, name, flags, mask, st);
}

int fstatfs(int fd, struct statfs* st) noexcept
{
    static const auto next = next_definition<int (*)(int, struct statfs*)>("fstatfs");
    return fails("fstatfs") ? -1 : next(fd, st);
}

int fstatfs64(int fd, struct statfs64* st) noexcept
{
    static const auto next = next_definition<int (*)(int, struct statfs64*)>("fstatfs64");
    return fails("fstatfs") ? -1 : next(fd, st);
}

ssize_t readlinkat(int folder, const char* name, char* text, size_t size) noexcept
{
    static const auto next =
        next_definition<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
    return fails("readlinkat") ? -1 : next(folder, name, text, size);
}

ssize_t getrandom(void* bytes, size_t n, unsigned flags)
{
    static const auto next = next_definition<ssize_t (*)(void*, size_t, unsigned)>("getrandom");
    return fails("getrandom") ? -1 : next(bytes, n, flags);
}

// The list's text is written with write; the zeros that make room in place
// with pwrite.
ssize_t write(int fd, const void* bytes, size_t n)
{
    static const auto next = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    if (injection.armed && fd > STDERR_FILENO)
        injection.list_write_tried = true;
    return fails("write") ? -1 : next(fd, bytes, n);
}

ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at)
{
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return fails("pwrite") ? -1 : next(fd, bytes, n, at);
}

ssize_t pwrite64(int fd, const void* bytes, size_t n, off64_t at)
{
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return fails("pwrite") ? -1 : next(fd, bytes, n, at);
}

int sync_file_range(int fd, off64_t at, off64_t n, unsigned flags)
{
    static const auto next =
        next_definition<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
    return fails("sync_file_range") ? -1 : next(fd, at, n, flags);
}

int fsync(int fd)
{
    static const auto next = next_definition<int (*)(int)>("fsync");
    return fails("fsync") ? -1 : next(fd);
}

int fdatasync(int fd)
{
    static const auto next = next_definition<int (*)(int)>("fdatasync");
    return fails("fdatasync") ? -1 : next(fd);
}

int syncfs(int fd) noexcept
{
    static const auto next = next_definition<int (*)(int)>("syncfs");
    return fails("syncfs") ? -1 : next(fd);
}

int fallocate(int fd, int mode, off_t at, off_t len)
{
    static const auto next = next_definition<int (*)(int, int, off_t, off_t)>("fallocate");
    return seen_fallocate(
        [](int f, int m, off64_t a, off64_t l) {
            return next(f, m, static_cast<off_t>(a), static_cast<off_t>(l));
        },
        fd, mode, at, len);
}

int fallocate64(int fd, int mode, off64_t at, off64_t len)
{
    static const auto next = next_definition<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return seen_fallocate([](int f, int m, off64_t a, off64_t l) { return next(f, m, a, l); }, fd,
                          mode, at, len);
}

int ftruncate(int fd, off_t length) noexcept
{
    static const auto next = next_definition<int (*)(int, off_t)>("ftruncate");
    return fails("ftruncate") ? -1 : next(fd, length);
}

int ftruncate64(int fd, off64_t length) noexcept
{
    static const auto next = next_definition<int (*)(int, off64_t)>("ftruncate64");
    return fails("ftruncate") ? -1 : next(fd, length);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    static const auto next = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
    return fails("fchown") ? -1 : next(fd, owner, group);
}

int fchmod(int fd, mode_t mode) noexcept
{
    static const auto next = next_definition<int (*)(int, mode_t)>("fchmod");
    return fails("fchmod") ? -1 : next(fd, mode);
}

int futimens(int fd, const timespec times[2]) noexcept
{
    static const auto next = next_definition<int (*)(int, const timespec*)>("futimens");
    return fails("futimens") ? -1 : next(fd, times);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
    return fails("linkat") ? -1 : next(from_folder, from, to_folder, to, flags);
}

int unlinkat(int folder, const char* name, int flags) noexcept
{
    static const auto next = next_definition<int (*)(int, const char*, int)>("unlinkat");
    return fails("unlinkat") ? -1 : next(folder, name, flags);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    return fails("renameat") ? -1 : next(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (fails("renameat2"))
        return -1;
    if ((flags & RENAME_EXCHANGE) != 0 && injection.armed && injection.no_exchange) {
        errno = injection.exchange_error;
        return -1;
    }
    return next(from_folder, from, to_folder, to, flags);
}

} // extern "C"

namespace {

namespace fs = std::filesystem;

// Every call fails with each of these: what a disk, a full disk, a quota, a
// signal and a refusal by rights give; a network or FUSE file system may
// give any of them for any call.
constexpr int common_errors[] = {EIO, ENOSPC, EDQUOT, EINTR, EPERM, EACCES, EROFS};

// The errors a call may give beyond the common ones.
std::vector<int> own_errors(const std::string& call)
{
    if (call == "openat" || call == "open")
        return {EMFILE};
    if (call == "fcntl")
        return {ENOLCK, EAGAIN};
    if (call == "getrandom")
        return {EAGAIN, ENOSYS};
    if (call == "linkat" || call == "link")
        return {EEXIST, EMLINK};
    // A file system that can't swap names, or renames without replacing.
    if (call == "renameat2")
        return {EINVAL, ENOSYS, EOPNOTSUPP};
    return {};
}

bool refused_by_rights(int error)
{
    return error == EPERM || error == EACCES || error == EROFS;
}

bool is_sync(const char* call)
{
    return std::strcmp(call, "fsync") == 0 || std::strcmp(call, "fdatasync") == 0 ||
           std::strcmp(call, "syncfs") == 0;
}

// A way the save goes: what is at the name, and what the file system can do.
struct SavePath {
    const char* name;
    bool old_list;    // a list is at the name
    bool second_name; // it has another name too, so it is written in place
    bool no_exchange;
    bool no_unnamed_files;
    bool no_reservations;
    bool unreadable_folder = false; // the saver may write and search it only
};

void PrintTo(const SavePath& p, std::ostream* out)
{
    *out << p.name;
}

const SavePath save_paths[] = {
    {"replace_exchanged", true, false, false, false, false},
    {"replace_exchange_refused", true, false, true, false, false},
    {"replace_no_unnamed_files", true, false, false, true, false},
    {"replace_neither", true, false, true, true, false},
    {"replace_in_an_unreadable_folder", true, false, false, false, false, true},
    {"new_list", false, false, false, false, false},
    {"new_list_no_unnamed_files", false, false, false, true, false},
    {"in_place", true, true, false, false, false},
    {"in_place_no_reservations", true, true, false, false, true},
};

constexpr mode_t list_mode = 0640;
constexpr uid_t list_owner = 65534;
constexpr timespec long_ago{1000000000, 0};

// The descriptors the process has open (the listing's own closed again).
std::set<int> open_descriptors()
{
    std::set<int> listed;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        listed.insert(std::stoi(entry.path().filename().string()));
    std::set<int> open;
    for (const int fd : listed) {
        if (fcntl(fd, F_GETFD) >= 0)
            open.insert(fd);
    }
    return open;
}

// Whether a lock on the file at name would keep a load waiting.
bool locked(const fs::path& name)
{
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

std::string hex16(std::uint64_t number)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
    return text;
}

// Whether entry is "list.txt." and 16 lowercase hexadecimal digits and
// ending.
bool is_leftover(const std::string& entry, const std::string& ending)
{
    const std::string head = "list.txt.";
    return entry.size() == head.size() + 16 + ending.size() && entry.starts_with(head) &&
           entry.ends_with(ending) &&
           entry.find_first_not_of("0123456789abcdef", head.size()) == head.size() + 16;
}

// What is in the folder before a save, to hold the outcome against.
struct Before {
    struct stat list {};
    std::set<int> descriptors;
};

// Which call of a save fails, and how.
struct Failure {
    long at = 0;               // counted from 1; 0: none
    bool from_then_on = false; // every call after it fails too
    int error = 0;
};

// One save with its failure; what it did.
struct SaveRun {
    Failure failure;
    std::int32_t result = 0;
    std::vector<const char*> made;
    std::vector<const char*> failed;
    bool list_write_tried = false;
    std::size_t last_write = 0; // the last write of the clean save, counted from 1
};

// The text of count records whose hosts start with tag, appended to list:
// lists of other tags differ from their first byte.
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

// A folder of the test's own for the saves, an old list and a new one.
class SaveFolder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Thousands of saves, each with its syncs: a file system in memory
        // keeps them fast, and a folder of the test's own in it keeps the
        // decision the same as anywhere.
        struct statfs shm {};
        const bool in_memory = statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC &&
                               access("/dev/shm", W_OK) == 0;
        char pattern[] = "/dev/shm/nodeaddrlist_save_failures-XXXXXX";
        if (in_memory && mkdtemp(pattern) != nullptr)
            dir = pattern;
        else
            dir = make_temp_folder("nodeaddrlist_save_failures");
        ASSERT_FALSE(dir.empty());
        name = dir / "list.txt";
        old_text = append_tagged(old_list, "old", 40);
        new_text = append_tagged(new_list, "new", 100);
    }

    void TearDown() override
    {
        injection = Injection{};
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Saves list to the name with the wrappers armed as injection says, its
    // output thrown away. Returns the save's result.
    [[nodiscard]] std::int32_t quiet_save(const OwnedList& list) const
    {
        std::fflush(stdout);
        const int kept_stdout = dup(STDOUT_FILENO);
        const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(nothing, STDOUT_FILENO);
        close(nothing);
        injection.armed = true;
        const std::int32_t result = BEFE_nodeaddrlist_save(name.c_str(), list.head);
        injection.armed = false;
        std::fflush(stdout);
        dup2(kept_stdout, STDOUT_FILENO);
        close(kept_stdout);
        return result;
    }

    // The names in the folder, the list's own among them.
    [[nodiscard]] std::set<std::string> folder_names() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir;
    fs::path name;
    OwnedList old_list;
    OwnedList new_list;
    std::string old_text;
    std::string new_text;
};

class NodeAddrListSaveFailures : public SaveFolder, public ::testing::WithParamInterface<SavePath> {
  protected:
    // Puts the path's old list at the name, and nothing else in the folder.
    void set_up_folder(Before& before) const
    {
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        if (GetParam().old_list) {
            std::ofstream(name, std::ios::binary) << old_text;
            // Another user's list, where root saves it, so that the new
            // file is given its owner (fchown) as well as its mode (fchmod);
            // root without its powers over rights writes its own only.
            if (geteuid() == 0 && !GetParam().unreadable_folder) {
                ASSERT_EQ(chown(name.c_str(), list_owner, list_owner), 0);
            }
            ASSERT_EQ(chmod(name.c_str(), list_mode), 0);
            if (GetParam().second_name) {
                ASSERT_EQ(link(name.c_str(), (dir / "other.txt").c_str()), 0);
            }
            const timespec times[2] = {long_ago, long_ago};
            ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
            ASSERT_EQ(stat(name.c_str(), &before.list), 0);
        }
        before.descriptors = open_descriptors();
    }

    // Saves the new list with run's failure.
    void save(SaveRun& run) const
    {
        const SavePath& p = GetParam();
        injection = Injection{};
        injection.no_exchange = p.no_exchange;
        injection.no_unnamed_files = p.no_unnamed_files;
        injection.no_reservations = p.no_reservations;
        injection.fail_at = run.failure.at;
        injection.from_then_on = run.failure.from_then_on;
        injection.error = run.failure.error;
        // A folder it can't read is made durable through its file system.
        if (p.unreadable_folder) {
            fs::permissions(dir, fs::perms(0300));
            lower_capabilities(permission_capabilities);
        }
        run.result = quiet_save(new_list);
        raise_capabilities();
        fs::permissions(dir, fs::perms::owner_all);
        run.made = injection.made;
        run.failed = injection.failed;
        run.list_write_tried = injection.list_write_tried;
    }

    // What in the outcome of run breaks the contract; empty when nothing.
    [[nodiscard]] std::string contract_broken(const SaveRun& run, const Before& before) const
    {
        std::string broken;
        const auto add = [&broken](const std::string& what) { broken += what + "; "; };
        for (const char* call : run.failed) {
            // Written in place, the list's close is the last word on its
            // writes; a new file's was vouched for by its sync.
            const bool written_close =
                GetParam().second_name && std::strcmp(call, "close of a file written") == 0;
            if (run.result == 0 && (is_sync(call) || written_close))
                add(std::string("0 after a failed ") + call);
        }
        // One left open would keep the next save waiting for its lock.
        for (const int fd : open_descriptors()) {
            if (!before.descriptors.contains(fd)) {
                add("a descriptor left open");
                close(fd);
            }
        }
        struct stat now {};
        const bool there = stat(name.c_str(), &now) == 0;
        if (there && locked(name))
            add("the list left locked: a load would wait");
        const std::string text = there ? file_bytes(name) : "";
        std::set<std::string> beside = folder_names();
        beside.erase("list.txt");
        if (GetParam().second_name) {
            if (beside.erase("other.txt") == 0)
                add("the list's other name gone");
            in_place_broken(run, before, now, text, add);
        } else {
            replace_broken(run, before, now, text, add);
        }
        for (const std::string& entry : beside) {
            const std::string held = file_bytes(dir / entry);
            const bool new_list_there = there && text == new_text;
            // Once the new list has the name, the old one may keep the
            // exchange's temporary name beside it, or, where names can't be
            // exchanged, its second name; before that, only a removal that
            // failed keeps the second name, until the next save removes it.
            const bool unlink_failed =
                std::any_of(run.failed.begin(), run.failed.end(),
                            [](const char* call) { return std::strcmp(call, "unlinkat") == 0; });
            const bool old_list_kept =
                GetParam().old_list && held == old_text &&
                ((new_list_there && is_leftover(entry, ".tmp")) ||
                 (GetParam().no_exchange && (new_list_there || unlink_failed) &&
                  entry == "list.txt." + hex16(before.list.st_ino) + ".old"));
            // A disk that died keeps the new file's name from going: the new
            // list, or part of it where it had that name from the start.
            const bool new_file_kept = run.failure.from_then_on && is_leftover(entry, ".tmp") &&
                                       !new_list_there && new_text.starts_with(held);
            if (!old_list_kept && !new_file_kept)
                add("left " + entry + " (" + std::to_string(held.size()) + " bytes)");
        }
        return broken;
    }

    template <typename Add>
    void replace_broken(const SaveRun& run, const Before& before, const struct stat& now,
                        const std::string& text, const Add& add) const
    {
        const bool old_list = GetParam().old_list;
        if (now.st_nlink == 0) {
            if (old_list)
                add("no list under the name");
            else if (run.result == 0)
                add("0 without a list under the name");
            return;
        }
        if (text == new_text) {
            if (old_list && now.st_ino == before.list.st_ino &&
                !refused_by_rights(run.failure.error))
                add("written in place after " + std::string(std::strerror(run.failure.error)) +
                    ": only a refusal by rights may lead there");
            if (old_list && ((now.st_mode & 07777) != list_mode ||
                             now.st_uid != before.list.st_uid || now.st_gid != before.list.st_gid))
                add("the new list has another owner, group or mode than the old");
            if (now.st_nlink != 1)
                add("the new list has " + std::to_string(now.st_nlink) + " names");
        } else if (old_list && text == old_text) {
            if (run.result == 0)
                add("0 with the old list under the name");
            if (now.st_ino != before.list.st_ino)
                add("the old list under the name is another file");
        } else {
            add("the name holds neither list whole (" + std::to_string(text.size()) + " bytes)");
        }
    }

    template <typename Add>
    void in_place_broken(const SaveRun& run, const Before& before, const struct stat& now,
                         const std::string& text, const Add& add) const
    {
        if (now.st_ino != before.list.st_ino) {
            add("the list is another file");
            return;
        }
        if (run.result == 0) {
            if (text != new_text)
                add("0 without the new list");
            return;
        }
        // The room given back and the time kept are promised for a failure
        // of the save's own; a give-back that fails itself can't keep them.
        if (text == old_text) {
            if (!run.failure.from_then_on && now.st_blocks != before.list.st_blocks)
                add("kept " + std::to_string(now.st_blocks - before.list.st_blocks) +
                    " blocks of room");
            if (!run.failure.from_then_on && !run.list_write_tried &&
                (now.st_mtim.tv_sec != long_ago.tv_sec || now.st_mtim.tv_nsec != 0))
                add("failed before writing, yet its modification time changed");
        } else if (text == new_text) {
            // A failure after the list's last write (its cut, sync or
            // close) leaves the new list whole, with the room it fills.
            if (static_cast<std::size_t>(run.failure.at) <= run.last_write)
                add("the new list whole after a failure before its last write");
        } else if (!(run.failure.from_then_on && text.starts_with(old_text) &&
                     text.find_first_not_of('\0', old_text.size()) == std::string::npos)) {
            // Zeros that make room where the file system reserves none stay
            // after the old list only when the disk fails the cut too.
            add("neither list whole (" + std::to_string(text.size()) + " bytes)");
        }
    }
};

// At most so many broken runs are told apart; the rest are counted.
constexpr int broken_runs_told = 20;

TEST_P(NodeAddrListSaveFailures, EveryCallFailsInTurn)
{
    const auto started = std::chrono::steady_clock::now();
    Before before;
    set_up_folder(before);
    SaveRun clean;
    save(clean);
    ASSERT_EQ(clean.result, 0) << "the save without failures";
    ASSERT_EQ(contract_broken(clean, before), "") << "the save without failures";
    ASSERT_FALSE(clean.made.empty()) << "no call of the save came through the wrappers";
    std::size_t last_write = 0;
    for (std::size_t k = 0; k < clean.made.size(); ++k) {
        if (std::strcmp(clean.made[k], "write") == 0)
            last_write = k + 1;
    }

    std::vector<Failure> failures;
    for (std::size_t k = 0; k < clean.made.size(); ++k) {
        std::vector<int> errors(std::begin(common_errors), std::end(common_errors));
        const std::vector<int> own = own_errors(clean.made[k]);
        errors.insert(errors.end(), own.begin(), own.end());
        for (const int error : errors)
            failures.push_back({static_cast<long>(k + 1), false, error});
        // A disk that dies here: this call and every later one fail.
        failures.push_back({static_cast<long>(k + 1), true, EIO});
    }
    int broken_runs = 0;
    for (const Failure& failure : failures) {
        set_up_folder(before);
        SaveRun run;
        run.failure = failure;
        run.last_write = last_write;
        save(run);
        const auto at = static_cast<std::size_t>(run.failure.at);
        std::string broken = contract_broken(run, before);
        if (run.made.size() < at || std::strcmp(run.made[at - 1], clean.made[at - 1]) != 0)
            broken += "the calls before it differ from the clean save's; ";
        if (broken.empty())
            continue;
        if (++broken_runs <= broken_runs_told)
            ADD_FAILURE() << "call " << at << " of " << clean.made.size() << " ("
                          << clean.made[at - 1] << ") failing with "
                          << std::strerror(run.failure.error)
                          << (run.failure.from_then_on ? ", every call after it too" : "")
                          << ": save returned " << run.result << ", " << broken;
    }
    EXPECT_EQ(broken_runs, 0) << "runs that broke the contract";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("%s: %zu calls, %zu failing saves, %lld ms\n", GetParam().name, clean.made.size(),
                failures.size(), static_cast<long long>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Paths, NodeAddrListSaveFailures, ::testing::ValuesIn(save_paths),
                         [](const ::testing::TestParamInfo<SavePath>& info) {
                             return std::string(info.param.name);
                         });

class NodeAddrListSaveFailureCases : public SaveFolder {
  protected:
    // Puts the old list at the name, with mode, and a second name when
    // asked; returns its inode.
    [[nodiscard]] ino_t put_old_list(mode_t mode, bool second_name) const
    {
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        std::ofstream(name, std::ios::binary) << old_text;
        EXPECT_EQ(chmod(name.c_str(), mode), 0);
        if (second_name) {
            EXPECT_EQ(link(name.c_str(), (dir / "other.txt").c_str()), 0);
        }
        const timespec times[2] = {long_ago, long_ago};
        EXPECT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
        return inode_of(name.string());
    }
};

// An exchange of names refused as a file system that can't make one refuses
// it (EINVAL, ENOSYS, EOPNOTSUPP) leads to the rename, the old list kept
// under its second name meanwhile, and the list is replaced whole; any other
// failure of the exchange fails the save with the old list kept, and no
// rename is tried.
TEST_F(NodeAddrListSaveFailureCases, OnlyAnExchangeTheFileSystemCantMakeFallsBack)
{
    const struct {
        int error;
        bool falls_back;
    } cases[] = {
        {EINVAL, true}, {ENOSYS, true}, {EOPNOTSUPP, true},
        {EIO, false},   {EBUSY, false}, {EPERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        const ino_t old_inode = put_old_list(list_mode, false);
        injection = Injection{};
        injection.no_exchange = true;
        injection.exchange_error = c.error;
        const std::int32_t result = quiet_save(new_list);
        const std::vector<std::string> made(injection.made.begin(), injection.made.end());
        const auto renamed = std::find(made.begin(), made.end(), "renameat");
        EXPECT_EQ(result, c.falls_back ? 0 : -1);
        EXPECT_TRUE(file_bytes(name) == (c.falls_back ? new_text : old_text));
        EXPECT_EQ(inode_of(name.string()) != old_inode, c.falls_back);
        EXPECT_EQ(folder_names(), std::set<std::string>{"list.txt"});
        EXPECT_EQ(renamed != made.end(), c.falls_back);
        if (c.falls_back) {
            EXPECT_NE(std::find(made.begin(), renamed, "linkat"), renamed)
                << "the old list had no second name at the rename";
        }
    }
}

// A save in place whose reservation fails having taken no room past the old
// end (the list fits within the old bytes; the list is over the file-size
// limit) leaves the file's modification time alone, also for a saver who
// could not set it back: another user who may only write the list.
TEST_F(NodeAddrListSaveFailureCases, AReservationThatTookNothingLeavesTheTimeAlone)
{
    constexpr uid_t nobody = 65534;
    OwnedList short_list;
    append_tagged(short_list, "short", 10);
    const struct {
        const char* name;
        const OwnedList& list;
        bool reservation_fails;
        rlim_t size_limit; // 0: none
    } cases[] = {
        {"the reservation fails within the old size", short_list, true, 0},
        {"over the file-size limit", new_list, false, old_text.size() + 100},
    };
    fs::permissions(dir, fs::perms(0755));
    for (const auto& c : cases) {
        for (const bool as_owner : {true, false}) {
            const std::string what =
                std::string(c.name) + (as_owner ? ", by its owner" : ", by another user");
            if (!as_owner && geteuid() != 0) {
                std::printf("%s: needs root to be another user\n", what.c_str());
                continue;
            }
            static_cast<void>(put_old_list(0666, true));
            struct stat before {};
            ASSERT_EQ(stat(name.c_str(), &before), 0) << what;
            injection = Injection{};
            injection.reservation_error = c.reservation_fails ? ENOSPC : 0;
            const int end = save_in_child(name.string(), c.list, [&] {
                if (!as_owner && !become_user(nobody))
                    return false;
                if (c.size_limit != 0 && !limit_file_size(c.size_limit))
                    return false;
                injection.armed = true;
                return true;
            });
            EXPECT_EQ(end, child_save_failed) << what;
            struct stat after {};
            ASSERT_EQ(stat(name.c_str(), &after), 0) << what;
            EXPECT_TRUE(file_bytes(name) == old_text) << what;
            EXPECT_EQ(after.st_size, before.st_size) << what;
            EXPECT_EQ(after.st_mtim.tv_sec, long_ago.tv_sec) << what;
            EXPECT_EQ(after.st_mtim.tv_nsec, long_ago.tv_nsec) << what;
        }
    }
}

} // namespace
