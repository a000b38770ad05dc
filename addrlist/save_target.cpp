// Where a node list save writes: the decision between replacing the list,
// writing it in place and refusing, and how the new file or the file
// written in place is opened, reserved, synced and put in the list's place.
#include "save_target.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace save_target {
namespace {

// How often a new random name is tried when another file holds it: with 64
// random bits a name is taken only by chance, so this bound is never met
// unless the file system is broken.
constexpr unsigned name_tries = 100;

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Errors that say the folder or file does not let this process make, name
// or replace a file, as opposed to running out of something.
bool refused_by_rights(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Whether a rename's error says that the old file can't be replaced, though
// it may still be written: the folder won't let it go (EPERM, EACCES: a
// sticky folder, a security module), a file is mounted on the name (EBUSY),
// or layered file systems report another device (EXDEV).
bool rename_refused(int error)
{
    return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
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

// Whether the folder lets no name in it be removed (append-only): neither an
// old list nor a named new file could then give way.
bool folder_keeps_names(int folder_fd)
{
    struct statx attributes {};
    return statx(folder_fd, "", AT_EMPTY_PATH, 0, &attributes) == 0 &&
           (attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Makes fd, when standard output or error is open for writing on the file
// st describes, a copy of that stream, which writes the list after what the
// program has printed there: opened anew, the file would be overwritten
// under the stream, which goes on writing at its old offset. Returns false
// when neither stream writes to the file.
bool use_output_stream(SaveTarget& t, const struct stat& st)
{
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        const int flags = fcntl(stream, F_GETFL);
        struct stat open_file {};
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(stream, &open_file) != 0 ||
            !same_file(open_file, st))
            continue;
        // What is printed but not yet written goes first; only then is the
        // end of the file where the list starts.
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
        const int fd = fcntl(stream, F_DUPFD_CLOEXEC, 0);
        struct stat now {};
        if (fd < 0 || fstat(fd, &now) != 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        const off_t at = (flags & O_APPEND) != 0 ? now.st_size : lseek(fd, 0, SEEK_CUR);
        t.fd = fd;
        t.start = at < 0 ? now.st_size : at;
        t.old_size = static_cast<std::uint64_t>(now.st_size);
        t.regular = true;
        return true;
    }
    return false;
}

// Opens what the save found at its name for writing, without truncating it:
// the old bytes stay until the list is written over them. Fails, with
// ESTALE, when the name no longer leads to the file found there.
bool open_in_place(SaveTarget& t)
{
    const resolve_name::Resolved& r = t.where;
    const bool regular = S_ISREG(r.st.st_mode);
    // A name swapped for a link meanwhile is not followed, and one swapped
    // for a pipe does not keep the save waiting for a reader. /proc's own
    // links are followed: they are what a descriptor name is.
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    if (!r.descriptor_name)
        flags |= O_NOFOLLOW;
    if (regular)
        flags |= O_NONBLOCK;
    t.fd = openat(r.folder_fd, r.name, flags);
    struct stat opened {};
    if (t.fd < 0)
        return false;
    if (fstat(t.fd, &opened) != 0 || !same_file(opened, r.st)) {
        close(t.fd);
        t.fd = -1;
        errno = ESTALE;
        return false;
    }
    t.regular = regular;
    t.cut_to_end = regular;
    t.start = 0;
    t.old_size = static_cast<std::uint64_t>(opened.st_size);
    return true;
}

// Gives the new file at fd the owner, group and mode of old, the file it is
// to replace. Returns false when it can't.
bool take_place_of(int fd, const struct stat& old)
{
    struct stat made {};
    if (fstat(fd, &made) != 0)
        return false;
    // A new file belongs to whoever saves it. Only root may give it to
    // another owner or to a group the saver is not in; a save by anyone else
    // would quietly take another user's list over, so that list is written
    // in place instead.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    // A change of owner clears set-id bits, so the mode comes after it.
    if ((made.st_mode & 07777) == (old.st_mode & 07777))
        return true;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// Puts a name for the new file into t.temp_name: the list's own, shortened
// where the ending would not fit, and 64 random bits, so that no one can
// make the name beforehand. Returns false when no random bits are to be had.
bool make_temp_name(SaveTarget& t)
{
    std::uint64_t bits = 0;
    ssize_t got = 0;
    while ((got = getrandom(&bits, sizeof bits, 0)) < 0 && errno == EINTR) {
    }
    if (got != sizeof bits)
        return false;
    char ending[32] = ".";
    char* end = std::to_chars(ending + 1, ending + 17, bits, 16).ptr;
    std::memcpy(end, ".tmp", 5);
    end += 4;
    const auto ending_len = static_cast<std::size_t>(end - ending);
    const std::size_t kept =
        std::min(std::strlen(t.where.name), sizeof t.temp_name - 1 - ending_len);
    std::memcpy(t.temp_name, t.where.name, kept);
    std::memcpy(t.temp_name + kept, ending, ending_len + 1);
    return true;
}

// A named new file, where the file system makes no unnamed ones. Returns its
// descriptor, or -1 with errno set.
int open_named_temp(SaveTarget& t, mode_t mode)
{
    for (unsigned attempt = 0; attempt < name_tries; ++attempt) {
        if (!make_temp_name(t))
            break;
        const int fd = openat(t.where.folder_fd, t.temp_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    t.temp_name[0] = '\0';
    return -1;
}

// The name through which an unnamed file at fd is linked into its folder.
void proc_name_of(int fd, char (&name)[32])
{
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
}

// Whether the unnamed file at fd can be given a name: through /proc, since
// linking the descriptor itself (AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH
// before Linux 6.10. Without /proc a named file is made instead.
bool can_be_named(int fd)
{
    char name[32];
    proc_name_of(fd, name);
    struct stat through_proc {};
    struct stat opened {};
    return stat(name, &through_proc) == 0 && fstat(fd, &opened) == 0 &&
           same_file(through_proc, opened);
}

// Removes the name of the new file at fd, when it has one.
void drop_temp_name(SaveTarget& t, int fd)
{
    if (t.temp_name[0] == '\0')
        return;
    const int folder = t.where.folder_fd;
    // In a sticky folder, a new file already given to the old list's owner
    // may be removed only by that owner; root without CAP_FOWNER takes it
    // back first.
    if (unlinkat(folder, t.temp_name, 0) != 0 && errno == EPERM &&
        fchown(fd, geteuid(), getegid()) == 0)
        unlinkat(folder, t.temp_name, 0);
    t.temp_name[0] = '\0';
}

enum class Made : std::uint8_t { opened, refused, failed };

// Makes the new file in the name's folder; old is the list it is to
// replace, or null for a new list. Leaves nothing behind when it fails:
// refused when the old list should be written in place instead, failed when
// the save can't go on.
Made open_new(SaveTarget& t, const struct stat* old)
{
    const int folder = t.where.folder_fd;
    // Over a list, the new file is the saver's alone until it has the old
    // one's owner, group and mode; a new list gets the mode any new file
    // gets (0666 under the umask and the folder's default ACL).
    const mode_t mode = old != nullptr ? 0600 : 0666;
    // An unnamed file needs no name that fits beside the list's, and no
    // kill can leave it behind.
    int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 && !can_be_named(fd)) {
        close(fd);
        fd = -1;
        errno = EOPNOTSUPP;
    }
    const bool unnamed = fd >= 0;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A named file in a folder that lets no name go (an old list there
        // is written in place) could be neither renamed nor removed.
        if (folder_keeps_names(folder)) {
            errno = EPERM;
            return Made::failed;
        }
        fd = open_named_temp(t, mode);
    }
    if (fd < 0)
        return old != nullptr && refused_by_rights(errno) ? Made::refused : Made::failed;
    if (old != nullptr && !take_place_of(fd, *old)) {
        drop_temp_name(t, fd);
        close(fd);
        return Made::refused;
    }
    t.in_place_fd = t.fd;
    t.fd = fd;
    t.replace = true;
    t.unnamed = unnamed;
    t.regular = true;
    t.cut_to_end = false;
    t.start = 0;
    return Made::opened;
}

// Closes whatever t holds open; errno stays as it was.
void close_all(SaveTarget& t)
{
    const int error = errno;
    for (int* fd : {&t.fd, &t.in_place_fd, &t.where.folder_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    errno = error;
}

} // namespace

bool open(const char* path, SaveTarget& t)
{
    t.fd = -1;
    t.in_place_fd = -1;
    t.replace = false;
    t.unnamed = false;
    t.regular = false;
    t.cut_to_end = false;
    t.start = 0;
    t.old_size = 0;
    t.list_end = 0;
    t.temp_name[0] = '\0';
    resolve_name::Resolved& r = t.where;
    if (!resolve_name::resolve(path, r))
        return false;
    const struct stat& st = r.st;
    bool opened = false;
    if (!r.exists) {
        // A new list is always made whole, never written in place.
        opened = open_new(t, nullptr) == Made::opened;
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
    } else if (!r.descriptor_name && resolve_name::planted_by_another(r.folder_st, st)) {
        // Another user's file in a shared sticky folder: the list goes
        // neither into it nor in its place, as Linux's fs.protected_regular
        // refuses, whatever the machine's setting.
        errno = EACCES;
    } else if (S_ISREG(st.st_mode) && use_output_stream(t, st)) {
        opened = true;
    } else if (open_in_place(t)) {
        // In place stays what a descriptor name leads to, what is no regular
        // file, a file with other names (they would go on showing the old
        // list), one a standard stream is open on (it stays the file that
        // both lead to), and one in a folder that lets no name go. Any
        // other list is replaced, unless the folder takes no new file or
        // the new file can't have the old one's owner and group.
        const bool stays_in_place = r.descriptor_name || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
                                    is_standard_stream(st) || folder_keeps_names(r.folder_fd);
        opened = stays_in_place || open_new(t, &st) != Made::failed;
    }
    if (!opened)
        close_all(t);
    return opened;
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
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, to - from));
        const ssize_t put = pwrite(fd, zeros, n, static_cast<off_t>(from));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        from += static_cast<std::uint64_t>(put);
    }
    return fsync(fd) == 0;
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
    if (fallocate(t.fd, FALLOC_FL_KEEP_SIZE, t.start, static_cast<off_t>(size)) == 0)
        return true;
    if (errno != EOPNOTSUPP)
        return false;
    // A file system that reserves nothing: the room past the old end is
    // made by writing it, unless the list overwrites no old byte (it fits
    // within them, or comes after them all, and a failure is cut off).
    if (end <= t.old_size || start >= t.old_size)
        return true;
    return write_zeros(t.fd, t.old_size, end);
}

namespace {

// Links the unnamed file at t.fd into its folder as name. Returns false,
// with errno set, when it can't.
bool link_unnamed(const SaveTarget& t, const char* name)
{
    char fd_name[32];
    proc_name_of(t.fd, fd_name);
    return linkat(AT_FDCWD, fd_name, t.where.folder_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives a new list's complete file the list's name, but never over a file
// that came to the name meanwhile. Returns false, with errno set (EEXIST
// for such a file), when it can't.
bool name_new_list(SaveTarget& t)
{
    const int folder = t.where.folder_fd;
    if (t.unnamed)
        return link_unnamed(t, t.where.name);
    if (renameat2(folder, t.temp_name, folder, t.where.name, RENAME_NOREPLACE) == 0) {
        t.temp_name[0] = '\0';
        return true;
    }
    // A file system that knows no RENAME_NOREPLACE (NFS) still refuses to
    // link over a name; the new file's own name then goes.
    return errno == EINVAL && linkat(folder, t.temp_name, folder, t.where.name, 0) == 0;
}

// Gives the complete, synced new file the list's name.
Result put_in_place(SaveTarget& t)
{
    const int folder = t.where.folder_fd;
    // A new list has no old file open to fall back on.
    if (t.in_place_fd < 0) {
        if (name_new_list(t))
            return Result::saved;
        return errno == EEXIST ? Result::name_taken : Result::failed;
    }
    // Over the old list, the new file needs a name of its own first.
    if (t.unnamed) {
        bool linked = false;
        for (unsigned attempt = 0; !linked && attempt < name_tries; ++attempt) {
            if (!make_temp_name(t))
                break;
            linked = link_unnamed(t, t.temp_name);
            if (!linked && errno != EEXIST)
                break;
        }
        if (!linked) {
            t.temp_name[0] = '\0';
            return rename_refused(errno) ? Result::replace_refused : Result::failed;
        }
    }
    if (renameat(folder, t.temp_name, folder, t.where.name) == 0) {
        t.temp_name[0] = '\0';
        return Result::saved;
    }
    return rename_refused(errno) ? Result::replace_refused : Result::failed;
}

// Makes the new name survive a crash: the folder is synced, or, where it
// can't be opened for reading (a folder the saver may only write and
// search), its whole file system. The results are not looked at: the new
// list already has its name.
void sync_folder(const SaveTarget& t)
{
    const int fd = openat(t.where.folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        syncfs(t.fd);
        return;
    }
    fsync(fd);
    close(fd);
}

} // namespace

Result finish(SaveTarget& t, bool written_ok)
{
    bool ok = written_ok;
    // Written in place over an older, longer list: its tail goes.
    if (ok && t.cut_to_end && ftruncate(t.fd, static_cast<off_t>(t.list_end)) != 0)
        ok = false;
    // A new file is synced before it gets a name, so that a crash leaves it
    // whole or nameless. Only a regular file can be synced.
    if (ok && t.regular && fsync(t.fd) != 0)
        ok = false;
    Result result = ok ? Result::saved : Result::failed;
    if (t.replace) {
        if (ok)
            result = put_in_place(t);
        drop_temp_name(t, t.fd);
        if (result == Result::saved)
            sync_folder(t);
        // Its close can't undo a save that fsync vouched for.
        close(t.fd);
    } else {
        // What a failed save made the file grow by (a reservation, a list
        // that ran out of room after the old bytes) is given back.
        if (!written_ok && t.regular)
            while (ftruncate(t.fd, static_cast<off_t>(t.old_size)) != 0 && errno == EINTR) {
            }
        // A file system may report a failed write only when the file is
        // closed.
        if (close(t.fd) != 0 && result == Result::saved)
            result = Result::failed;
    }
    t.fd = -1;
    if (result != Result::replace_refused)
        close_all(t);
    return result;
}

void write_in_place_instead(SaveTarget& t)
{
    t.fd = t.in_place_fd;
    t.in_place_fd = -1;
    t.replace = false;
    t.unnamed = false;
    t.regular = true;
    t.cut_to_end = true;
    t.start = 0;
    struct stat st {};
    t.old_size = fstat(t.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

} // namespace save_target
