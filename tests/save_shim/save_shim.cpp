// save_shim: preloaded into a program that saves a node list, stands between
// it and the C library's calls that change a file system, and passes every
// call on unless its environment asks for one of these:
//
//   SAVE_SHIM_KILL=before:N or after:N  the process kills itself (SIGKILL)
//       just before, or just after, its N-th call that changes a file system
//       (counted from 1): an open that creates (O_CREAT, O_TMPFILE), a write
//       to a descriptor above the standard streams, a sync, fallocate,
//       ftruncate, fchmod, fchown, futimens, link, rename or unlink, by any
//       name
//   SAVE_SHIM_REFUSE_EXCHANGE=1  renameat2 with RENAME_EXCHANGE fails with
//       EINVAL without being made, as on a file system that can't swap names
//   SAVE_SHIM_NAME=NAME  the list's name (its last component), which the two
//       below watch: a rename from or to NAME, or a link to NAME
//   SAVE_SHIM_HOLD=FIFO  before the first such call that it passes on, the
//       process opens FIFO for reading and waits for one byte or the end:
//       whoever opens the FIFO for writing knows the saver is there
//   SAVE_SHIM_LOG=FILE  each such call that succeeds appends "PID\n" to FILE,
//       under a lock held across the call, so that the lines are in the
//       order the calls took effect
//   SAVE_SHIM_SLOW_WRITES=MS  each write above the standard streams waits
//       MS milliseconds first
//
// Output to the standard streams is no step of a save and is not counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct Settings {
    long kill_at = 0; // 0: never
    bool kill_after = false;
    bool refuse_exchange = false;
    const char* name = nullptr;
    const char* hold = nullptr;
    const char* log = nullptr;
    long slow_write_ms = 0;
};

Settings read_settings()
{
    Settings s;
    if (const char* kill = std::getenv("SAVE_SHIM_KILL")) {
        const char* colon = std::strchr(kill, ':');
        if (colon != nullptr) {
            s.kill_after = std::strncmp(kill, "after", 5) == 0;
            s.kill_at = std::strtol(colon + 1, nullptr, 10);
        }
    }
    const char* refuse = std::getenv("SAVE_SHIM_REFUSE_EXCHANGE");
    s.refuse_exchange = refuse != nullptr && std::strcmp(refuse, "1") == 0;
    s.name = std::getenv("SAVE_SHIM_NAME");
    s.hold = std::getenv("SAVE_SHIM_HOLD");
    s.log = std::getenv("SAVE_SHIM_LOG");
    if (const char* slow = std::getenv("SAVE_SHIM_SLOW_WRITES"))
        s.slow_write_ms = std::strtol(slow, nullptr, 10);
    return s;
}

const Settings& settings()
{
    static const Settings s = read_settings();
    return s;
}

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The shim's own files are opened past its wrappers.
int real_open(const char* path, int flags, mode_t mode = 0)
{
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open");
    return next(path, flags, mode);
}

ssize_t real_write(int fd, const void* bytes, size_t n)
{
    static const auto next = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    return next(fd, bytes, n);
}

long calls_seen = 0;

// Counts one call that changes a file system; kills the process when it is
// the one asked for, before it.
void before_change()
{
    ++calls_seen;
    if (calls_seen == settings().kill_at && !settings().kill_after)
        kill(getpid(), SIGKILL);
}

// Kills the process after the call asked for.
void after_change()
{
    if (calls_seen == settings().kill_at && settings().kill_after)
        kill(getpid(), SIGKILL);
}

bool is_list_name(const char* path)
{
    if (settings().name == nullptr || path == nullptr)
        return false;
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, settings().name) == 0;
}

// Waits at the first call that names the list, until released.
void hold_once()
{
    static bool held = false;
    if (settings().hold == nullptr || held)
        return;
    held = true;
    const int fifo = real_open(settings().hold, O_RDONLY | O_CLOEXEC);
    if (fifo < 0)
        return;
    char byte = 0;
    while (read(fifo, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fifo);
}

// The log, opened and locked for one call that names the list; -1 when no
// log is kept.
int lock_log()
{
    if (settings().log == nullptr)
        return -1;
    const int fd = real_open(settings().log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    return fd;
}

void unlock_log(int fd, int result)
{
    if (fd < 0)
        return;
    if (result == 0) {
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(getpid()));
        const ssize_t put = real_write(fd, line, static_cast<size_t>(n));
        static_cast<void>(put);
    }
    close(fd); // and the lock with it
}

// Makes a call that names the list when names_list holds: held first, then
// logged. Keeps the call's errno.
template <typename Call>
int naming_call(bool names_list, Call call)
{
    before_change();
    if (names_list)
        hold_once();
    const int log = names_list ? lock_log() : -1;
    const int result = call();
    const int error = errno;
    unlock_log(log, result);
    after_change();
    errno = error;
    return result;
}

template <typename Call>
auto changing_call(Call call)
{
    before_change();
    const auto result = call();
    const int error = errno;
    after_change();
    errno = error;
    return result;
}

bool creates(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t mode_of(int flags, va_list args)
{
    return creates(flags) ? va_arg(args, mode_t) : 0;
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);

int seen_open(OpenFunction next, const char* path, int flags, mode_t mode)
{
    if (!creates(flags))
        return next(path, flags);
    return changing_call([&] { return next(path, flags, mode); });
}

int seen_openat(OpenatFunction next, int folder, const char* path, int flags, mode_t mode)
{
    if (!creates(flags))
        return next(folder, path, flags);
    return changing_call([&] { return next(folder, path, flags, mode); });
}

void slow_down()
{
    const long ms = settings().slow_write_ms;
    if (ms <= 0)
        return;
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

template <typename Call>
ssize_t seen_write(int fd, Call call)
{
    if (fd <= STDERR_FILENO)
        return call();
    slow_down();
    return changing_call(call);
}

} // namespace

// The wrappers. A program may call either name of a function that has a
// 64-bit twin, depending on how it was built.
extern "C" {

int open(const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenFunction>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return seen_open(next, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenFunction>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return seen_open(next, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenatFunction>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return seen_openat(next, folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenatFunction>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return seen_openat(next, folder, path, flags, mode);
}

ssize_t write(int fd, const void* bytes, size_t n)
{
    static const auto next = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    return seen_write(fd, [&] { return next(fd, bytes, n); });
}

ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at)
{
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return seen_write(fd, [&] { return next(fd, bytes, n, at); });
}

ssize_t pwrite64(int fd, const void* bytes, size_t n, off64_t at)
{
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return seen_write(fd, [&] { return next(fd, bytes, n, at); });
}

int fsync(int fd)
{
    static const auto next = next_definition<int (*)(int)>("fsync");
    return changing_call([&] { return next(fd); });
}

int fdatasync(int fd)
{
    static const auto next = next_definition<int (*)(int)>("fdatasync");
    return changing_call([&] { return next(fd); });
}

int syncfs(int fd) noexcept
{
    static const auto next = next_definition<int (*)(int)>("syncfs");
    return changing_call([&] { return next(fd); });
}

int fallocate(int fd, int mode, off_t at, off_t length)
{
    static const auto next = next_definition<int (*)(int, int, off_t, off_t)>("fallocate");
    return changing_call([&] { return next(fd, mode, at, length); });
}

int fallocate64(int fd, int mode, off64_t at, off64_t length)
{
    static const auto next = next_definition<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return changing_call([&] { return next(fd, mode, at, length); });
}

int ftruncate(int fd, off_t length) noexcept
{
    static const auto next = next_definition<int (*)(int, off_t)>("ftruncate");
    return changing_call([&] { return next(fd, length); });
}

int ftruncate64(int fd, off64_t length) noexcept
{
    static const auto next = next_definition<int (*)(int, off64_t)>("ftruncate64");
    return changing_call([&] { return next(fd, length); });
}

int fchmod(int fd, mode_t mode) noexcept
{
    static const auto next = next_definition<int (*)(int, mode_t)>("fchmod");
    return changing_call([&] { return next(fd, mode); });
}

int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    static const auto next = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
    return changing_call([&] { return next(fd, owner, group); });
}

int futimens(int fd, const timespec times[2]) noexcept
{
    static const auto next = next_definition<int (*)(int, const timespec*)>("futimens");
    return changing_call([&] { return next(fd, times); });
}

int link(const char* from, const char* to) noexcept
{
    static const auto next = next_definition<int (*)(const char*, const char*)>("link");
    return naming_call(is_list_name(to), [&] { return next(from, to); });
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
    return naming_call(is_list_name(to),
                       [&] { return next(from_folder, from, to_folder, to, flags); });
}

int rename(const char* from, const char* to) noexcept
{
    static const auto next = next_definition<int (*)(const char*, const char*)>("rename");
    return naming_call(is_list_name(from) || is_list_name(to), [&] { return next(from, to); });
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    return naming_call(is_list_name(from) || is_list_name(to),
                       [&] { return next(from_folder, from, to_folder, to); });
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned flags) noexcept
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if ((flags & RENAME_EXCHANGE) != 0 && settings().refuse_exchange)
        return changing_call([] {
            errno = EINVAL;
            return -1;
        });
    return naming_call(is_list_name(from) || is_list_name(to),
                       [&] { return next(from_folder, from, to_folder, to, flags); });
}

int unlink(const char* path) noexcept
{
    static const auto next = next_definition<int (*)(const char*)>("unlink");
    return changing_call([&] { return next(path); });
}

int unlinkat(int folder, const char* path, int flags) noexcept
{
    static const auto next = next_definition<int (*)(int, const char*, int)>("unlinkat");
    return changing_call([&] { return next(folder, path, flags); });
}

} // extern "C"
