// Where a node list save writes, and how the new file or the file written in
// place is opened, reserved, synced and put in the list's place.
#include "save_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace save_target {
namespace {

// As many symbolic links as Linux itself follows in one name.
constexpr unsigned links_max = 40;

// How often a new name is tried when another file holds it.
constexpr unsigned name_tries = 100;

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_regular(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Errors that say the folder or file does not let this process make, name
// or replace a file, as opposed to running out of something.
bool refused_by_rights(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Whether a rename's error says that the old file can't be replaced, though
// it may still be written: the folder won't let it go (EPERM, EACCES: a
// sticky or append-only folder, a security module), a file is mounted on
// the name (EBUSY), or layered file systems report another device (EXDEV).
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

// Returns a copy of standard output or standard error, whichever is open for
// writing on the file st describes, or -1 when neither is. What the program
// has printed to that stream but not yet written goes out first, so that the
// list comes after it.
int copy_of_output_on(const struct stat& st)
{
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        const int flags = fcntl(stream, F_GETFL);
        struct stat open_file {};
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(stream, &open_file) == 0 &&
            same_file(open_file, st)) {
            std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
            return fcntl(stream, F_DUPFD_CLOEXEC, 0);
        }
    }
    return -1;
}

// Whether the symbolic link at path lives in /proc, as /proc/self/fd/3 and
// /dev/stdout's target do: it stands for a file that a process holds open,
// which only opening the link itself reaches (its text may name another
// file, or none).
bool is_process_link(const char* path)
{
    const int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    struct statfs fs {};
    const bool in_proc = fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    close(fd);
    return in_proc;
}

// too_long: the name the links lead to does not fit a path buffer, though
// the kernel may still reach the file.
enum class Found : std::uint8_t { nothing, regular_file, other, too_long };

enum class Followed : std::uint8_t { yes, unreadable, too_long };

// Puts in place of the symbolic link at t.final_path the name it leads to,
// which counts from the link's own folder unless it starts with '/'.
Followed follow_link(SaveTarget& t)
{
    // A target that fills the buffer may have been cut short.
    const ssize_t target_len = readlink(t.final_path, t.link_text, sizeof t.link_text - 1);
    if (target_len <= 0)
        return Followed::unreadable;
    if (static_cast<std::size_t>(target_len) == sizeof t.link_text - 1)
        return Followed::too_long;
    t.link_text[target_len] = '\0';
    char* const slash = std::strrchr(t.final_path, '/');
    char* const name = t.link_text[0] == '/' || slash == nullptr ? t.final_path : slash + 1;
    if (static_cast<std::size_t>(target_len) >=
        static_cast<std::size_t>(t.final_path + sizeof t.final_path - name))
        return Followed::too_long;
    std::memcpy(name, t.link_text, static_cast<std::size_t>(target_len) + 1);
    return Followed::yes;
}

// Follows path through symbolic links into t.final_path and tells what is
// there, described in st. Names stay as given rather than made absolute
// (realpath): that needs every folder from the root down to be searchable,
// where a name relative to the current folder needs none above it.
Found find_file(const char* path, SaveTarget& t, struct stat& st)
{
    const std::size_t path_len = std::strlen(path);
    if (path_len == 0 || path_len >= sizeof t.final_path)
        return Found::other;
    std::memcpy(t.final_path, path, path_len + 1);
    for (unsigned links = 0;; ++links) {
        // A link to a missing file counts as other: the file is created in
        // place through the link, so the link stays.
        if (lstat(t.final_path, &st) != 0)
            return links == 0 && errno == ENOENT ? Found::nothing : Found::other;
        if (!S_ISLNK(st.st_mode))
            return S_ISREG(st.st_mode) ? Found::regular_file : Found::other;
        if (links == links_max || is_process_link(t.final_path))
            return Found::other;
        const Followed followed = follow_link(t);
        if (followed != Followed::yes)
            return followed == Followed::too_long ? Found::too_long : Found::other;
    }
}

// Opens the folder of t.final_path into t.folder_fd and puts the file's name
// in it into t.name. Returns false, with errno set, when it can't.
bool open_folder(SaveTarget& t)
{
    char* const slash = std::strrchr(t.final_path, '/');
    const char* const name = slash == nullptr ? t.final_path : slash + 1;
    const std::size_t name_len = std::strlen(name);
    if (name_len == 0 || name_len >= sizeof t.name) {
        errno = ENOENT;
        return false;
    }
    std::memcpy(t.name, name, name_len + 1);
    if (slash == nullptr) {
        t.folder_fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        // The folder's name is the path up to the slash, or "/" itself.
        char* const cut = slash == t.final_path ? slash + 1 : slash;
        const char kept = *cut;
        *cut = '\0';
        t.folder_fd = ::open(t.final_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        *cut = kept;
    }
    return t.folder_fd >= 0;
}

void close_folder(SaveTarget& t)
{
    if (t.folder_fd >= 0)
        close(t.folder_fd);
    t.folder_fd = -1;
}

// Whether the file described by st is another user's in a sticky folder (as
// /tmp is) that is not the saver's either. Such a folder lets others write
// the file but lets only those two owners replace it; and once the new file
// had been given to the old one's owner, the saver could not remove it
// either when the rename was refused.
bool sticky_folder_keeps(const SaveTarget& t, const struct stat& st)
{
    if (st.st_uid == geteuid())
        return false;
    struct stat folder_st {};
    return fstat(t.folder_fd, &folder_st) == 0 && (folder_st.st_mode & S_ISVTX) != 0 &&
           folder_st.st_uid != geteuid();
}

enum class Made : std::uint8_t { opened, refused, failed };

// Whether the regular file at t.final_path, described by st, may be
// replaced by a new file (opened), is to be written in place (refused), or
// can't be saved now (failed).
Made may_replace(const SaveTarget& t, const struct stat& st)
{
    // A new file would take only this one name; the file's other names
    // (hard links) would go on showing the old list.
    if (st.st_nlink > 1)
        return Made::refused;
    // A file the program has open as a standard stream stays the file that
    // both its name and the open descriptor lead to.
    if (is_standard_stream(st))
        return Made::refused;
    if (sticky_folder_keeps(t, st))
        return Made::refused;
    // A list that could not be written in place is not replaced either.
    // O_NONBLOCK: should the name have become a pipe meanwhile, the probe
    // must not wait for a reader.
    const int probe = ::open(t.final_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return refused_by_rights(errno) || errno == ETXTBSY ? Made::refused : Made::failed;
    close(probe);
    return Made::opened;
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
    // A change of owner clears set-id bits, so the mode comes after it. Once
    // the file is given away, only its owner or root may change the mode;
    // one that already matches needs no change.
    if ((made.st_mode & 07777) == (old.st_mode & 07777))
        return true;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// Puts the new file's name for the given try into t.temp_name: the list's
// own name, shortened where the ending would not fit a name.
void make_temp_name(SaveTarget& t, unsigned attempt)
{
    char ending[32];
    const int ending_len =
        std::snprintf(ending, sizeof ending, ".%ld-%u.tmp", static_cast<long>(getpid()), attempt);
    const std::size_t room = sizeof t.temp_name - 1 - static_cast<std::size_t>(ending_len);
    const std::size_t kept = std::min(std::strlen(t.name), room);
    std::memcpy(t.temp_name, t.name, kept);
    std::memcpy(t.temp_name + kept, ending, static_cast<std::size_t>(ending_len) + 1);
}

// A named new file, where the file system makes no unnamed ones. Returns its
// descriptor, or -1 with errno set.
int open_named_temp(SaveTarget& t)
{
    for (unsigned attempt = 0; attempt < name_tries; ++attempt) {
        make_temp_name(t, attempt);
        // 0666 and the umask (and a default ACL of the folder) give a new
        // list the mode any new file gets.
        const int fd =
            openat(t.folder_fd, t.temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                t.temp_name[0] = '\0';
            return fd;
        }
    }
    t.temp_name[0] = '\0';
    return -1;
}

// Makes the new file in the folder of t.final_path; old is the file it will
// replace, or null for a new list. Leaves nothing behind when it fails:
// refused when the file should be written in place instead, failed when the
// save can't go on.
Made open_new(SaveTarget& t, const struct stat* old)
{
    if (!open_folder(t))
        return refused_by_rights(errno) ? Made::refused : Made::failed;
    if (old != nullptr) {
        const Made allowed = may_replace(t, *old);
        if (allowed != Made::opened)
            return allowed;
    }
    // An unnamed file needs no name that fits beside the list's, and no
    // kill can leave it behind.
    t.fd = openat(t.folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    t.unnamed = t.fd >= 0;
    if (t.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        t.fd = open_named_temp(t);
    if (t.fd < 0)
        return refused_by_rights(errno) ? Made::refused : Made::failed;
    if (old != nullptr && !take_place_of(t.fd, *old)) {
        close(t.fd);
        t.fd = -1;
        if (!t.unnamed)
            unlinkat(t.folder_fd, t.temp_name, 0);
        t.temp_name[0] = '\0';
        return Made::refused;
    }
    t.replace = true;
    return Made::opened;
}

// Links the unnamed file at t.fd into its folder as name. Returns false,
// with errno set, when it can't.
bool link_unnamed(const SaveTarget& t, const char* name)
{
    char fd_name[32];
    std::snprintf(fd_name, sizeof fd_name, "/proc/self/fd/%d", t.fd);
    if (linkat(AT_FDCWD, fd_name, t.folder_fd, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, the descriptor itself may do (with CAP_DAC_READ_SEARCH
    // on older kernels).
    return errno == ENOENT && linkat(t.fd, "", t.folder_fd, name, AT_EMPTY_PATH) == 0;
}

// Gives the complete, synced unnamed file a name: the list's own when
// nothing is there, otherwise a new one to rename over it.
Result name_unnamed(SaveTarget& t)
{
    if (!t.was_there) {
        if (link_unnamed(t, t.name))
            return Result::saved;
        if (errno != EEXIST)
            return refused_by_rights(errno) ? Result::replace_refused : Result::failed;
        // A file came to the name meanwhile; it is replaced as any other.
        t.was_there = true;
    }
    for (unsigned attempt = 0; attempt < name_tries; ++attempt) {
        make_temp_name(t, attempt);
        if (link_unnamed(t, t.temp_name))
            return Result::saved;
        if (errno != EEXIST)
            break;
    }
    t.temp_name[0] = '\0';
    return refused_by_rights(errno) ? Result::replace_refused : Result::failed;
}

// Makes a rename in the folder survive a crash. Its result is not looked
// at: the new list is already in place under its name.
void sync_folder(const SaveTarget& t)
{
    const int fd = openat(t.folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// Opens path in place, without truncating it: the old bytes stay until the
// list is written over them.
bool open_path_in_place(SaveTarget& t, const char* path, bool create)
{
    t.fd = ::open(path, O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    t.start = 0;
    t.cut_to_end = t.fd >= 0 && is_regular(t.fd);
    return t.fd >= 0;
}

} // namespace

bool open(const char* path, SaveTarget& t)
{
    t.fd = -1;
    t.folder_fd = -1;
    t.replace = false;
    t.unnamed = false;
    t.was_there = false;
    t.cut_to_end = false;
    t.start = 0;
    t.list_end = 0;
    t.temp_name[0] = '\0';
    struct stat st {};
    // A file the program prints to gets the list after what it has printed
    // there (peerlist_tool's "/dev/stdout" with its output sent to a file):
    // opened anew, it would be overwritten under the descriptor, which goes
    // on writing at its old offset.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        t.fd = copy_of_output_on(st);
        if (t.fd >= 0) {
            const int flags = fcntl(t.fd, F_GETFL);
            const off_t at = (flags & O_APPEND) != 0 ? st.st_size : lseek(t.fd, 0, SEEK_CUR);
            t.start = at < 0 ? st.st_size : at;
            return true;
        }
    }
    const Found found = find_file(path, t, st);
    if (found == Found::other)
        return open_path_in_place(t, path, true);
    // Written in place, a regular file there could be left with part of the
    // list; the save fails instead.
    if (found == Found::too_long) {
        errno = ENAMETOOLONG;
        return false;
    }
    t.was_there = found == Found::regular_file;
    switch (open_new(t, t.was_there ? &st : nullptr)) {
    case Made::opened:
        return true;
    case Made::refused:
        close_folder(t);
        return open_in_place(t);
    case Made::failed:
        break;
    }
    close_folder(t);
    return false;
}

bool open_in_place(SaveTarget& t)
{
    t.replace = false;
    // An existing file is not created: with O_CREAT, Linux may refuse to
    // open another user's file in a sticky folder (fs.protected_regular).
    return open_path_in_place(t, t.final_path, !t.was_there);
}

namespace {

// The process's file-size limit, RLIM_INFINITY when it has none.
rlim_t file_size_limit()
{
    rlimit limit{};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

} // namespace

bool file_size_limited()
{
    return file_size_limit() != RLIM_INFINITY;
}

bool reserve(SaveTarget& t, std::uint64_t size)
{
    if (!is_regular(t.fd))
        return true;
    const std::uint64_t end = static_cast<std::uint64_t>(t.start) + size;
    const rlim_t limit = file_size_limit();
    if (limit != RLIM_INFINITY && end > limit) {
        errno = EFBIG;
        return false;
    }
    t.list_end = end;
    if (t.replace || size == 0)
        return true;
    struct stat before {};
    if (fstat(t.fd, &before) != 0)
        return false;
    if (fallocate(t.fd, FALLOC_FL_KEEP_SIZE, t.start, static_cast<off_t>(size)) == 0)
        return true;
    // A file system that reserves nothing gets the list unreserved.
    if (errno == EOPNOTSUPP)
        return true;
    // A reservation that ran out of space part-way may keep the blocks it
    // got past the file's end; cutting at the end frees them. The old list
    // is as it was either way.
    const int error = errno;
    while (ftruncate(t.fd, before.st_size) != 0 && errno == EINTR) {
    }
    errno = error;
    return false;
}

Result finish(SaveTarget& t, bool written_ok)
{
    bool ok = written_ok;
    // Written in place over an older, longer list: its tail goes.
    if (ok && t.cut_to_end && ftruncate(t.fd, static_cast<off_t>(t.list_end)) != 0)
        ok = false;
    // Only a regular file can be synced; a pipe or a device refuses.
    if (ok && is_regular(t.fd) && fsync(t.fd) != 0)
        ok = false;
    // An unnamed file can be named only while it is open.
    Result result = ok ? Result::saved : Result::failed;
    if (ok && t.replace && t.unnamed)
        result = name_unnamed(t);
    // A file system may report a failed write only when the file is closed.
    // Once the synced new file holds the list's own name, though, the save
    // is done: fsync vouched for its bytes and no failure could take it back.
    const bool named_as_list =
        t.replace && t.unnamed && result == Result::saved && t.temp_name[0] == '\0';
    if (close(t.fd) != 0 && result == Result::saved && !named_as_list)
        result = Result::failed;
    t.fd = -1;
    if (!t.replace)
        return result;
    if (result == Result::saved && t.temp_name[0] != '\0') {
        if (renameat(t.folder_fd, t.temp_name, t.folder_fd, t.name) == 0)
            t.temp_name[0] = '\0';
        else
            result = rename_refused(errno) ? Result::replace_refused : Result::failed;
    }
    if (t.temp_name[0] != '\0')
        unlinkat(t.folder_fd, t.temp_name, 0);
    t.temp_name[0] = '\0';
    if (result == Result::saved)
        sync_folder(t);
    close_folder(t);
    return result;
}

} // namespace save_target
