// The new file that replaces a node list whole: made unnamed where the file
// system allows, else under a random name beside the list; synced, then
// named in an order of syncs that a power cut can't turn against the list.
#include "new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace new_file {
namespace {

// How often a new random name is tried when a file holds it: with 64 random
// bits a name is taken only by chance, so this bound is never met unless the
// file system is broken.
constexpr unsigned name_tries = 100;

// Puts into out the list's name, shortened where the ending would not fit,
// 64 random bits and ending (".tmp", ".old"), so that no one can make the
// name beforehand. Returns false when no random bits are to be had.
bool make_random_name(const char* name, const char* ending, char (&out)[NAME_MAX + 1])
{
    std::uint64_t bits = 0;
    ssize_t got = 0;
    while ((got = getrandom(&bits, sizeof bits, 0)) < 0 && errno == EINTR) {
    }
    if (got != sizeof bits)
        return false;
    char tail[32] = ".";
    char* end = std::to_chars(tail + 1, tail + 17, bits, 16).ptr;
    const std::size_t ending_len = std::strlen(ending);
    std::memcpy(end, ending, ending_len + 1);
    const auto tail_len = static_cast<std::size_t>(end - tail) + ending_len;
    const std::size_t kept = std::min(std::strlen(name), sizeof out - 1 - tail_len);
    std::memcpy(out, name, kept);
    std::memcpy(out + kept, tail, tail_len + 1);
    return true;
}

// The name through which the unnamed file at fd is linked into its folder:
// linking the descriptor itself (AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH
// before Linux 6.10.
void proc_name_of(int fd, char (&proc_name)[32])
{
    std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
}

// Whether the unnamed file at fd can be given a name later: only through
// /proc, which a process may lack.
bool can_be_named(int fd)
{
    char proc_name[32];
    proc_name_of(fd, proc_name);
    struct stat through_proc {};
    struct stat opened {};
    return stat(proc_name, &through_proc) == 0 && fstat(fd, &opened) == 0 &&
           through_proc.st_dev == opened.st_dev && through_proc.st_ino == opened.st_ino;
}

// Links the file open at fd, named or not, under name in folder: the file
// the save holds, whatever its names lead to by now.
bool link_open_file(int fd, int folder, const char* name)
{
    char proc_name[32];
    proc_name_of(fd, proc_name);
    return linkat(AT_FDCWD, proc_name, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the new file a random name of its own, where nothing was: links the
// unnamed file at fd there, or, when fd is -1, makes a file there with mode.
// Returns the file's descriptor, or -1 with errno set.
int take_temp_name(int folder, const char* name, mode_t mode, int fd, NewFile& file)
{
    for (unsigned attempt = 0; attempt < name_tries; ++attempt) {
        if (!make_random_name(name, ".tmp", file.temp_name))
            break;
        const int named = fd >= 0
                              ? (link_open_file(fd, folder, file.temp_name) ? fd : -1)
                              : openat(folder, file.temp_name,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (named >= 0)
            return named;
        if (errno != EEXIST)
            break;
    }
    file.temp_name[0] = '\0';
    return -1;
}

// Errors that say the folder or file does not let this saver make or name a
// file, as opposed to running out of something.
bool refused_by_rights(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Gives the file at fd the owner, group and mode of old. A new file belongs
// to whoever made it; only root may give it away, so anyone else's save can't
// take another user's list over.
bool take_place_of(int fd, const struct stat& old)
{
    struct stat made {};
    if (fstat(fd, &made) != 0)
        return false;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    // A change of owner clears set-id bits, so the mode comes after it. The
    // mode of a file given away is set only with CAP_FOWNER, which a sticky
    // folder also asks of whoever replaces another user's file there: a
    // saver who lacks it writes the list in place.
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// Makes the folder's entries durable: the folder is synced, or, where it
// can't be opened for reading (a folder the saver may only write and
// search), its whole file system through the file at fd.
bool sync_folder(int folder, int fd)
{
    const int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        return syncfs(fd) == 0;
    const bool synced = fsync(readable) == 0;
    close(readable);
    return synced;
}

// Gives the old list, open at file.old_fd, a second name, so that the
// rename over it leaves its inode in use until the folder's new entry is on
// the disk: on a file system without a journal the freed inode may share a
// block of the inode table with what a sync writes first. Best effort:
// without it the save goes on as before.
void keep_old_list_named(int folder, const char* name, NewFile& file)
{
    for (unsigned attempt = 0; file.old_fd >= 0 && attempt < name_tries; ++attempt) {
        if (!make_random_name(name, ".old", file.old_name))
            break;
        if (link_open_file(file.old_fd, folder, file.old_name))
            return;
        if (errno != EEXIST)
            break;
    }
    file.old_name[0] = '\0';
}

// Replaces the old list at name with the new file, which is complete and
// synced.
Named replace_old_list(int folder, const char* name, NewFile& file)
{
    // Named, the new file's link count must be on the disk before any name
    // of the list leads to it, or a check of the disk would free it.
    if (file.unnamed && (take_temp_name(folder, name, 0, file.fd, file) < 0 || fsync(file.fd) != 0))
        return Named::failed;
    keep_old_list_named(folder, name, file);
    if (renameat(folder, file.temp_name, folder, name) != 0)
        return Named::failed;
    file.temp_name[0] = '\0';
    if (!sync_folder(folder, file.fd))
        return Named::failed;
    // The second name goes only once the list's name leads to the new file
    // on the disk. Then the old inode's link count of 0 is synced: left to
    // later writeback, a check of the disk would find it in use with no
    // name and put it in lost+found. That sync also settles the second
    // name: a journal commits its removal with it, and a check of a disk
    // without one drops a name that leads to a free inode.
    const bool removed = file.old_name[0] == '\0' || unlinkat(folder, file.old_name, 0) == 0;
    file.old_name[0] = '\0';
    return removed && (file.old_fd < 0 || fsync(file.old_fd) == 0) ? Named::named : Named::failed;
}

// Whether errno, from a rename without replacing or a link, says that the
// file system knows neither.
bool unsupported(int error)
{
    return error == EINVAL || error == EPERM || error == EOPNOTSUPP;
}

// Gives a new list its name, never over a file that came there after the
// save decided there was none.
Named name_new_list(int folder, const char* name, NewFile& file)
{
    if (file.unnamed) {
        if (link_open_file(file.fd, folder, name))
            return Named::named;
        return errno == EEXIST ? Named::name_taken : Named::failed;
    }
    if (renameat2(folder, file.temp_name, folder, name, RENAME_NOREPLACE) == 0) {
        file.temp_name[0] = '\0';
        return Named::named;
    }
    // A file system that knows no RENAME_NOREPLACE (NFS) still refuses to
    // link over a name.
    if (errno == EINVAL && linkat(folder, file.temp_name, folder, name, 0) == 0) {
        unlinkat(folder, file.temp_name, 0);
        file.temp_name[0] = '\0';
        return Named::named;
    }
    if (!unsupported(errno))
        return errno == EEXIST ? Named::name_taken : Named::failed;
    // Neither (exFAT): a look at the name just before a plain rename leaves
    // one system call for a file to take it.
    struct stat there {};
    if (fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0)
        return Named::name_taken;
    if (errno != ENOENT || renameat(folder, file.temp_name, folder, name) != 0)
        return Named::failed;
    file.temp_name[0] = '\0';
    return Named::named;
}

} // namespace

bool keep_set_id(int fd, const struct stat* seen)
{
    constexpr mode_t set_id = S_ISUID | S_ISGID;
    struct stat now {};
    if (seen == nullptr || (seen->st_mode & set_id) == 0)
        return true;
    if (fstat(fd, &now) != 0)
        return false;
    // Given to someone else meanwhile: the bits were the old owner's to have.
    if (now.st_uid != seen->st_uid || now.st_gid != seen->st_gid ||
        (now.st_mode & set_id) == (seen->st_mode & set_id))
        return true;
    return fchmod(fd, (now.st_mode & 07777) | (seen->st_mode & set_id)) == 0;
}

bool folder_keeps_names(int folder)
{
    struct statx attributes {};
    return statx(folder, "", AT_EMPTY_PATH, 0, &attributes) == 0 &&
           (attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
}

Made make(int folder, const char* name, const struct stat* old, NewFile& file)
{
    file = NewFile{};
    file.over_old = old != nullptr;
    const mode_t mode = old != nullptr ? 0600 : 0666;
    // An unnamed file needs no name that fits beside the list's, and no kill
    // can leave it behind.
    int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 && !can_be_named(fd)) {
        close(fd);
        fd = -1;
        errno = EOPNOTSUPP;
    }
    file.unnamed = fd >= 0;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A named file in a folder that lets no name go could never be
        // renamed or removed.
        if (folder_keeps_names(folder)) {
            errno = EPERM;
            return Made::failed;
        }
        fd = take_temp_name(folder, name, mode, -1, file);
    }
    if (fd < 0)
        return old != nullptr && refused_by_rights(errno) ? Made::refused : Made::failed;
    file.fd = fd;
    if (old != nullptr && !take_place_of(fd, *old)) {
        discard(folder, file);
        return Made::refused;
    }
    return Made::made;
}

Named put_in_place(int folder, const char* name, const struct stat* old, NewFile& file)
{
    Named result = Named::failed;
    if (keep_set_id(file.fd, old) && fsync(file.fd) == 0) {
        if (file.over_old) {
            result = replace_old_list(folder, name, file);
        } else {
            result = name_new_list(folder, name, file);
            // A link changed the file's link count; the folder comes after
            // it, so that its entry never leads to an inode the disk counts
            // as free. (Linux's file systems carry a new file's name with
            // its sync; the folder's sync is what promises it.)
            if (result == Named::named &&
                ((file.unnamed && fsync(file.fd) != 0) || !sync_folder(folder, file.fd)))
                result = Named::failed;
        }
    }
    if (result == Named::named) {
        // Their close can't undo a save that fsync vouched for.
        close(file.fd);
        file.fd = -1;
        if (file.old_fd >= 0)
            close(file.old_fd);
        file.old_fd = -1;
    } else {
        discard(folder, file);
    }
    return result;
}

void discard(int folder, NewFile& file)
{
    const int error = errno;
    for (char* name : {file.temp_name, file.old_name}) {
        if (name[0] != '\0')
            unlinkat(folder, name, 0);
        name[0] = '\0';
    }
    for (int* fd : {&file.fd, &file.old_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    errno = error;
}

} // namespace new_file
