// The node list's locks. Two ranges of the list's file are locked: its bytes
// (from 0 to the gate), shared by loads, and the gate, one byte past any
// list, which a save takes first and a load passes only for a moment. A save
// that waits at the gate keeps new loads out, as a database's pending lock
// does, so loads in a row never starve it.
#include "list_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace list_lock {
namespace {

constexpr off_t gate = off_t{1} << 62;

// Whole range of a save's lock: the bytes and the gate (length 0 runs to the
// end of any file).
struct Range {
    off_t start;
    off_t len;
};
constexpr Range bytes{0, gate};
constexpr Range gate_byte{gate, 1};
constexpr Range everything{0, 0};

flock lock_of(short type, Range range)
{
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = range.start;
    lock.l_len = range.len;
    return lock;
}

// Sets a lock; with wait, waits for it. Returns 0, or errno.
int set(int fd, short type, Range range, bool wait)
{
    flock lock = lock_of(type, range);
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// What keeps a lock of type on range out: F_WRLCK (a save), F_RDLCK (a load)
// or F_UNLCK (nothing any more).
int holder(int fd, short type, Range range)
{
    flock lock = lock_of(type, range);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 ? lock.l_type : F_UNLCK;
}

std::int64_t now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

enum class Wait : std::uint8_t { taken, loading, no_locks };

// Takes a write lock on range, polling: a blocking wait would also wait
// for whatever load comes after the one it waits for. Time spent behind
// loads counts against patience, which is shared by the calls of one save.
Wait take_write(int fd, Range range, std::int64_t& patience)
{
    for (;;) {
        const int error = set(fd, F_WRLCK, range, false);
        if (error == 0)
            return Wait::taken;
        if (error != EAGAIN && error != EACCES)
            return Wait::no_locks;
        const int in_the_way = holder(fd, F_WRLCK, range);
        if (in_the_way == F_UNLCK)
            continue;
        if (in_the_way == F_RDLCK && patience <= 0)
            return Wait::loading;
        const std::int64_t before = now_ms();
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        if (in_the_way == F_RDLCK)
            patience -= now_ms() - before;
    }
}

} // namespace

void for_load(int fd)
{
    // A load passes a gate that no save holds, then holds the bytes: two
    // calls, which a load of a short list feels.
    if (holder(fd, F_RDLCK, gate_byte) == F_UNLCK && set(fd, F_RDLCK, bytes, false) == 0)
        return;
    // Only a list is waited for: a device or a pipe that anyone may write
    // could be held locked for good by anyone.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // A save holds the gate until it ends; a load holds it only to get past.
    if (set(fd, F_RDLCK, gate_byte, true) != 0)
        return;
    set(fd, F_RDLCK, bytes, true);
    set(fd, F_UNLCK, gate_byte, false);
}

Taken for_save(int fd)
{
    std::int64_t patience = save_patience_ms;
    Wait got = take_write(fd, gate_byte, patience);
    if (got == Wait::taken)
        got = take_write(fd, everything, patience);
    switch (got) {
    case Wait::taken:
        return Taken::held;
    case Wait::loading:
        return Taken::loading;
    case Wait::no_locks:
        break;
    }
    return Taken::no_locks;
}

} // namespace list_lock
