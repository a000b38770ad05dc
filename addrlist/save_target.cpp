// Where a node list save writes: replacing a regular file whole through a
// synced new file and a rename, or writing in place.
#include "save_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

enum class Found : std::uint8_t { nothing, regular_file, other };

// Follows path through symbolic links into t.final_path and tells what is
// there, described in st. A link's target counts from the link's own folder
// unless it starts with '/'. Names stay as given rather than made absolute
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
        if (links == links_max)
            return Found::other;
        char target[PATH_MAX];
        // A target that fills the buffer may have been cut short.
        const ssize_t target_len = readlink(t.final_path, target, sizeof target - 1);
        if (target_len <= 0 || static_cast<std::size_t>(target_len) == sizeof target - 1)
            return Found::other;
        target[target_len] = '\0';
        char* const slash = std::strrchr(t.final_path, '/');
        char* const name = target[0] == '/' || slash == nullptr ? t.final_path : slash + 1;
        if (static_cast<std::size_t>(target_len) >=
            static_cast<std::size_t>(t.final_path + sizeof t.final_path - name))
            return Found::other;
        std::memcpy(name, target, static_cast<std::size_t>(target_len) + 1);
    }
}

// The folder that holds file_path, into folder.
void folder_of(const char (&file_path)[PATH_MAX], char (&folder)[PATH_MAX])
{
    std::memcpy(folder, file_path, sizeof folder);
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr)
        std::memcpy(folder, ".", 2);
    else
        slash[slash == folder ? 1 : 0] = '\0';
}

// Whether the file at t.final_path, described by st, is another user's in a
// sticky folder (as /tmp is) that is not the saver's either. Such a folder
// lets others write the file but lets only those two owners replace it; and
// once the new file had been given to the old one's owner, the saver could
// not remove it either when the rename was refused.
bool sticky_folder_keeps(const SaveTarget& t, const struct stat& st)
{
    if (st.st_uid == geteuid())
        return false;
    char folder[PATH_MAX];
    folder_of(t.final_path, folder);
    struct stat folder_st {};
    return stat(folder, &folder_st) == 0 && (folder_st.st_mode & S_ISVTX) != 0 &&
           folder_st.st_uid != geteuid();
}

// Whether the regular file at t.final_path, described by st, may be
// replaced by a new file rather than written in place.
bool may_replace(const SaveTarget& t, const struct stat& st)
{
    // A new file would take only this one name; the file's other names
    // (hard links) would go on showing the old list.
    if (st.st_nlink > 1)
        return false;
    // A file the program has open as a standard stream stays the file that
    // both its name and the open descriptor lead to.
    if (is_standard_stream(st))
        return false;
    if (sticky_folder_keeps(t, st))
        return false;
    // A list that could not be written in place is not replaced either.
    // O_NONBLOCK: should the name have become a pipe meanwhile, the probe
    // must not wait for a reader.
    const int probe = ::open(t.final_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return false;
    close(probe);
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
    // A change of owner clears set-id bits, so the mode comes after it. Once
    // the file is given away, only its owner or root may change the mode;
    // one that already matches needs no change.
    if ((made.st_mode & 07777) == (old.st_mode & 07777))
        return true;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// Creates the new file beside t.final_path. old is the file it will replace,
// or null for a new list. Returns false, leaving nothing behind, when the
// folder takes no new file or the new file can't take the old one's place.
bool open_temp(SaveTarget& t, const struct stat* old)
{
    for (unsigned attempt = 0; attempt < 100 && t.fd < 0; ++attempt) {
        const int len = std::snprintf(t.temp_path, sizeof t.temp_path, "%s.%ld-%u.tmp",
                                      t.final_path, static_cast<long>(getpid()), attempt);
        if (len < 0 || static_cast<std::size_t>(len) >= sizeof t.temp_path)
            return false;
        // 0666 and the umask (and a default ACL of the folder) give a new
        // list the mode any new file gets.
        t.fd = ::open(t.temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (t.fd < 0 && errno != EEXIST)
            return false;
    }
    if (t.fd < 0)
        return false;
    if (old != nullptr && !take_place_of(t.fd, *old)) {
        close(t.fd);
        unlink(t.temp_path);
        t.fd = -1;
        return false;
    }
    t.replace = true;
    return true;
}

// Whether a rename's error says that the old file can't be replaced, though
// it may still be written: the folder won't let the old file go (EPERM or
// EACCES: a sticky or append-only folder, a security module), a file is
// mounted on the name (EBUSY), or the name is on another file system than
// the new file (EXDEV, which layered file systems may report).
bool rename_refused(int error)
{
    return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

// Makes a rename in the folder of file_path survive a crash. Its result is
// not looked at: the new list is already in place under its name.
void sync_folder(const char (&file_path)[PATH_MAX])
{
    char folder[PATH_MAX];
    folder_of(file_path, folder);
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

} // namespace

bool open(const char* path, SaveTarget& t)
{
    t.fd = -1;
    t.replace = false;
    struct stat st {};
    // A file the program prints to gets the list after what it has printed
    // there (peerlist_tool's "/dev/stdout" with its output sent to a file):
    // opened anew, it would be truncated under the descriptor, which goes on
    // writing at its old offset.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        t.fd = copy_of_output_on(st);
        if (t.fd >= 0)
            return true;
    }
    // Names under /dev/ and /proc/ are devices and open descriptors
    // (/dev/stdout, /proc/self/fd/3), never list files of their own.
    const bool system_name = starts_with(path, "/dev/") || starts_with(path, "/proc/");
    const Found found = system_name ? Found::other : find_file(path, t, st);
    if (found == Found::regular_file) {
        if (may_replace(t, st) && open_temp(t, &st))
            return true;
        return open_in_place(t);
    }
    if (found == Found::nothing && open_temp(t, nullptr))
        return true;
    t.fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return t.fd >= 0;
}

bool open_in_place(SaveTarget& t)
{
    t.replace = false;
    // The file is there, so it is not created: with O_CREAT, Linux may
    // refuse to open another user's file in a sticky folder
    // (fs.protected_regular).
    t.fd = ::open(t.final_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    return t.fd >= 0;
}

Result finish(SaveTarget& t, bool written_ok)
{
    bool ok = written_ok;
    // Only a regular file can be synced; a pipe or a device refuses.
    struct stat st {};
    if (ok && fstat(t.fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(t.fd) != 0)
        ok = false;
    // A file system may report a failed write only when the file is closed.
    if (close(t.fd) != 0)
        ok = false;
    t.fd = -1;
    if (!t.replace)
        return ok ? Result::saved : Result::failed;
    if (ok && rename(t.temp_path, t.final_path) == 0) {
        sync_folder(t.final_path);
        return Result::saved;
    }
    const bool refused = ok && rename_refused(errno);
    unlink(t.temp_path);
    return refused ? Result::replace_refused : Result::failed;
}

} // namespace save_target
