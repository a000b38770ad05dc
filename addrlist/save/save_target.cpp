// Where a node list save writes: the decision, as a table of cases in order,
// and the list's own file opened, reserved, cut and synced when it is
// written in place.
#include "save_target.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "list_lock.h"

namespace save_target {
namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The standard stream, standard output or error, that writes to the file st
// describes; -1 when neither does.
int output_stream_on(const struct stat& st)
{
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        const int flags = fcntl(stream, F_GETFL);
        struct stat open_file {};
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(stream, &open_file) == 0 &&
            same_file(open_file, st))
            return stream;
    }
    return -1;
}

// Whether standard input, output or error is open on the file st describes.
bool is_standard_stream(const struct stat& st)
{
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat open_file {};
        if (fstat(stream, &open_file) == 0 && same_file(open_file, st))
            return true;
    }
    return false;
}

// Whether a file is mounted on the name (as containers are given single
// files): no rename can replace it.
bool mounted_on_name(const resolve_name::Resolved& r)
{
    struct statx entry {};
    return statx(r.folder_fd, r.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &entry) == 0 &&
           (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether the list's one other name is the second name that a killed save
// left (new_file::only_second_name). In a shared sticky folder only for a
// list of the saver's own: a save there gives second names only to lists it
// may replace, so on any other list such a name may be anyone's.
bool only_own_second_name(const resolve_name::Resolved& r)
{
    return (!resolve_name::shared_sticky(r.folder_st) || r.st.st_uid == geteuid()) &&
           new_file::only_second_name(r.folder_fd, r.name, r.st);
}

enum class Plan : std::uint8_t { refuse, new_list, replace, in_place, after_output };

Plan refuse(int error)
{
    errno = error;
    return Plan::refuse;
}

// What a save does with what its name leads to; the first case that holds
// decides. A replaced list turns to in place only when the new file is
// refused (see open).
Plan decide(const resolve_name::Resolved& r)
{
    const struct stat& st = r.st;
    const bool regular = S_ISREG(st.st_mode);
    if (!r.exists)
        return Plan::new_list;
    if (S_ISDIR(st.st_mode))
        return refuse(EISDIR);
    // In a shared sticky folder, another user may have planted the file, or
    // a second name for a file elsewhere, to have the list written there.
    // No one plants a descriptor's name.
    const bool shared =
        regular && !r.descriptor_name && st.st_nlink > 1 && !only_own_second_name(r);
    if (!r.descriptor_name && resolve_name::shared_sticky(r.folder_st) &&
        (resolve_name::planted_by_another(r.folder_st, st) || shared))
        return refuse(EACCES);
    if (regular && output_stream_on(st) >= 0)
        return Plan::after_output;
    // Only opening a descriptor's name reaches the file a process holds.
    if (r.descriptor_name)
        return Plan::in_place;
    // A device or a pipe; a file whose other names, or the streams open on
    // it, would keep the old list; a name no rename can replace.
    if (!regular || shared || is_standard_stream(st) || mounted_on_name(r) ||
        new_file::folder_keeps_names(r.folder_fd))
        return Plan::in_place;
    return Plan::replace;
}

// Opens the file the save found at its name for writing, without truncating
// it: the old bytes stay until the list is written over them. Returns -1,
// with ESTALE, when the name no longer leads to that file.
int open_found(const resolve_name::Resolved& r)
{
    // A name swapped for a link meanwhile is not followed, and one swapped
    // for a pipe does not keep the save waiting for a reader. /proc's own
    // links are followed: they are what a descriptor name is.
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    if (!r.descriptor_name)
        flags |= O_NOFOLLOW;
    if (S_ISREG(r.st.st_mode))
        flags |= O_NONBLOCK;
    const int fd = openat(r.folder_fd, r.name, flags);
    struct stat opened {};
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !same_file(opened, r.st))) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

enum class Locked : std::uint8_t { ok, moved, failed };

// Opens the list at the save's name, if a list is there, and takes its lock,
// then looks again: the save decides on the file the name leads to once it
// holds it, and on what it saw of it then (t.where.st).
Locked lock_list(SaveTarget& t)
{
    resolve_name::Resolved& r = t.where;
    t.loading = false;
    if (!r.exists || !S_ISREG(r.st.st_mode))
        return Locked::ok;
    t.held_fd = open_found(r);
    if (t.held_fd < 0)
        return errno == ESTALE ? Locked::moved : Locked::failed;
    t.loading = list_lock::for_save(t.held_fd) == list_lock::Taken::loading;
    struct stat now {};
    struct stat there {};
    if (fstat(t.held_fd, &now) != 0)
        return Locked::failed;
    if (!r.descriptor_name &&
        (fstatat(r.folder_fd, r.name, &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(there, now)))
        return Locked::moved;
    r.st = now;
    return Locked::ok;
}

// Opens a copy of the output stream that writes to the list's file, so that
// the list comes after what the program printed there: opened anew, the file
// would be overwritten under the stream, which goes on at its own offset.
bool open_after_output(SaveTarget& t)
{
    const int stream = output_stream_on(t.where.st);
    const int flags = fcntl(stream, F_GETFL);
    // What is printed but not yet written goes first; only then is the end
    // of the file where the list starts.
    std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
    t.fd = fcntl(stream, F_DUPFD_CLOEXEC, 0);
    struct stat now {};
    if (flags < 0 || t.fd < 0 || fstat(t.fd, &now) != 0)
        return false;
    const off_t at = (flags & O_APPEND) != 0 ? now.st_size : lseek(t.fd, 0, SEEK_CUR);
    t.start = at < 0 ? now.st_size : at;
    t.old_size = static_cast<std::uint64_t>(now.st_size);
    t.old_mtime = now.st_mtim;
    t.regular = true;
    return true;
}

// Opens what the plan says the list goes to. A replace turns to in place
// when the new file is refused: the folder takes no new file from the
// saver, or the new file may not have the list's owner, group and mode.
bool open_planned(SaveTarget& t)
{
    Plan plan = decide(t.where);
    new_file::Made made = new_file::Made::failed;
    if (plan == Plan::new_list || plan == Plan::replace) {
        const struct stat* old = plan == Plan::replace ? &t.where.st : nullptr;
        made = new_file::make(t.where.folder_fd, t.where.name, old, t.new_file);
        if (made == new_file::Made::refused)
            plan = Plan::in_place;
    }
    // A list that loads kept locked may be replaced, which leaves what they
    // read alone, but not written in place.
    if (t.loading && (plan == Plan::in_place || plan == Plan::after_output)) {
        errno = EWOULDBLOCK;
        return false;
    }
    switch (plan) {
    case Plan::refuse:
        return false;
    case Plan::after_output:
        return open_after_output(t);
    case Plan::in_place: {
        t.fd = t.held_fd >= 0 ? std::exchange(t.held_fd, -1) : open_found(t.where);
        struct stat opened {};
        if (t.fd < 0 || fstat(t.fd, &opened) != 0)
            return false;
        t.regular = S_ISREG(opened.st_mode);
        t.cut_to_end = t.regular;
        t.old_size = static_cast<std::uint64_t>(opened.st_size);
        t.old_mtime = opened.st_mtim;
        return true;
    }
    case Plan::new_list:
    case Plan::replace:
        break;
    }
    if (made != new_file::Made::made)
        return false;
    // The old list stays open, and locked, until the new one has its name.
    t.new_file.old_fd = std::exchange(t.held_fd, -1);
    t.fd = t.new_file.fd;
    t.replace = true;
    t.regular = true;
    return true;
}

// Closes whatever t holds open; errno stays as it was.
void close_all(SaveTarget& t)
{
    const int error = errno;
    new_file::end(t.where.folder_fd, t.new_file);
    for (int* fd : {&t.fd, &t.held_fd, &t.where.folder_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    errno = error;
}

// How often the name is resolved and locked again when another save has
// replaced the list behind it: each time, a save ended or someone else
// renamed the list.
constexpr unsigned lock_turns = 100;

} // namespace

bool open(const char* path, SaveTarget& t)
{
    for (unsigned turn = 0; turn < lock_turns; ++turn) {
        if (!resolve_name::resolve(path, t.where))
            return false;
        const Locked locked = lock_list(t);
        if (locked == Locked::moved) {
            close_all(t);
            continue;
        }
        if (locked == Locked::ok && open_planned(t))
            return true;
        break;
    }
    close_all(t);
    return false;
}

namespace {

// The process's file-size limit, RLIM_INFINITY when it has none.
rlim_t file_size_limit()
{
    rlimit limit{};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// Writes zeros into fd from `from` to `to` and syncs them, so that the disk
// space they take is the file's before the list is written. Returns false,
// with errno set, when it can't.
bool write_zeros(int fd, std::uint64_t from, std::uint64_t to)
{
    const char zeros[4096] = {};
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, to - from));
        const ssize_t put = pwrite(fd, zeros, n, static_cast<off_t>(from));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        from += static_cast<std::uint64_t>(put);
    }
    return fsync(fd) == 0;
}

// Whether the file written in place is now longer than before the save.
bool grew(const SaveTarget& t)
{
    struct stat now {};
    return fstat(t.fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) > t.old_size;
}

// Gives back the room a reservation that failed took past the old end, if
// any: no byte of the list is written yet, so the file also keeps its
// modification time where the saver may set it. Returns false, with errno
// as it was.
bool give_back_room(SaveTarget& t)
{
    const int error = errno;
    if (t.took_room) {
        while (ftruncate(t.fd, static_cast<off_t>(t.old_size)) != 0 && errno == EINTR) {
        }
        const timespec times[2] = {{0, UTIME_OMIT}, t.old_mtime};
        futimens(t.fd, times);
        t.took_room = false;
    }
    errno = error;
    return false;
}

} // namespace

bool file_size_limited()
{
    return file_size_limit() != RLIM_INFINITY;
}

bool reserve(SaveTarget& t, std::uint64_t size)
{
    if (!t.regular)
        return true;
    const auto start = static_cast<std::uint64_t>(t.start);
    const std::uint64_t end = start + size;
    const rlim_t limit = file_size_limit();
    if (limit != RLIM_INFINITY && end > limit) {
        errno = EFBIG;
        return false;
    }
    t.list_end = end;
    if (t.replace || size == 0)
        return true;
    // A reservation that fails part way may keep what it got.
    t.took_room = end > t.old_size;
    if (fallocate(t.fd, FALLOC_FL_KEEP_SIZE, t.start, static_cast<off_t>(size)) == 0)
        return true;
    if (errno != EOPNOTSUPP)
        return give_back_room(t);
    t.took_room = false;
    // A file system that reserves nothing: the room past the old end is
    // made by writing it, unless the list overwrites no old byte (it fits
    // within them, or comes after them all, and a failure is cut off).
    if (end <= t.old_size || start >= t.old_size)
        return true;
    t.took_room = true;
    return write_zeros(t.fd, t.old_size, end) || give_back_room(t);
}

Result finish(SaveTarget& t, bool written_ok)
{
    Result result = Result::failed;
    const struct stat* seen = t.where.exists ? &t.where.st : nullptr;
    if (t.replace) {
        const new_file::Named named =
            written_ok ? new_file::put_in_place(t.where.folder_fd, t.where.name, seen, t.new_file)
                       : new_file::Named::failed;
        t.fd = -1;
        if (named == new_file::Named::named)
            result = Result::saved;
        else if (named == new_file::Named::name_taken)
            result = Result::name_taken;
    } else {
        // Written in place over an older, longer list: its tail goes.
        bool ok =
            written_ok && (!t.cut_to_end || ftruncate(t.fd, static_cast<off_t>(t.list_end)) == 0);
        // What a failed save made the file grow by (a reservation, a list
        // that ran out of room after the old bytes) is given back; a cut
        // clears set-id bits and stamps the file, so a file that did not
        // grow is left alone.
        if (!written_ok && t.regular && (t.took_room || grew(t)))
            while (ftruncate(t.fd, static_cast<off_t>(t.old_size)) != 0 && errno == EINTR) {
            }
        if (t.regular)
            new_file::keep_set_id(t.fd, seen);
        ok = ok && (!t.regular || fsync(t.fd) == 0);
        // A file system may report a failed write only when the file is
        // closed.
        if (close(t.fd) == 0 && ok)
            result = Result::saved;
        t.fd = -1;
    }
    close_all(t);
    return result;
}

} // namespace save_target
