// The new file that replaces a node list whole: made unnamed where the file
// system allows, else under a random name beside the list; synced, then
// named in an order of syncs that a power cut can't turn against the list.
#include "new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "list_lock.h"

namespace new_file {
namespace {

// How often a new random name is tried when a file holds it: with 64 random
// bits a name is taken only by chance, so this bound is never met unless the
// file system is broken.
constexpr unsigned name_tries = 100;

// Puts into out the list's name, shortened where the rest would not fit, a
// dot, number in 16 hexadecimal digits and ending (".tmp", ".old").
void make_name(const char* name, std::uint64_t number, const char* ending,
               char (&out)[NAME_MAX + 1])
{
    constexpr std::size_t digits = 16;
    const std::size_t ending_len = std::strlen(ending);
    const std::size_t kept = std::min(std::strlen(name), NAME_MAX - 1 - digits - ending_len);
    std::memcpy(out, name, kept);
    char* digit = out + kept;
    *digit++ = '.';
    for (int shift = 60; shift >= 0; shift -= 4)
        *digit++ = "0123456789abcdef"[(number >> static_cast<unsigned>(shift)) & 0xFU];
    std::memcpy(digit, ending, ending_len + 1);
}

// A name for the new file that no one can make beforehand: 64 random bits.
// Returns false when no random bits are to be had.
bool make_temp_name(const char* name, char (&out)[NAME_MAX + 1])
{
    std::uint64_t bits = 0;
    ssize_t got = 0;
    while ((got = getrandom(&bits, sizeof bits, 0)) < 0 && errno == EINTR) {
    }
    if (got != sizeof bits)
        return false;
    make_name(name, bits, ".tmp", out);
    return true;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in folder leads to the file open at fd.
bool leads_to(int folder, const char* name, int fd)
{
    struct stat there {};
    struct stat opened {};
    return fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
           same_file(there, opened);
}

// The name through which the file open at fd is linked: linking the
// descriptor itself (AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH before Linux
// 6.10.
void proc_name_of(int fd, char (&proc_name)[32])
{
    std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
}

// Links the file open at fd, named or not, under name in folder: the file
// the save holds, whatever its names lead to by now. The link goes through
// /proc, so the name made is checked to lead to that file, and removed when
// it does not (ESTALE).
bool link_open_file(int fd, int folder, const char* name)
{
    char proc_name[32];
    proc_name_of(fd, proc_name);
    if (linkat(AT_FDCWD, proc_name, folder, name, AT_SYMLINK_FOLLOW) != 0)
        return false;
    if (leads_to(folder, name, fd))
        return true;
    unlinkat(folder, name, 0);
    errno = ESTALE;
    return false;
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
           same_file(through_proc, opened);
}

// Gives the new file a random name of its own, where nothing was: links the
// unnamed file at fd there, or, when fd is -1, makes a file there with mode.
// Returns the file's descriptor, or -1 with errno set.
int take_temp_name(int folder, const char* name, mode_t mode, int fd, NewFile& file)
{
    for (unsigned attempt = 0; attempt < name_tries; ++attempt) {
        if (!make_temp_name(name, file.temp_name))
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
// file, as opposed to running out of something or failing.
bool refused_by_rights(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Gives the file at fd the owner, group and mode of old. A new file belongs
// to whoever made it; only root may give it away, so anyone else's save can't
// take another user's list over. Returns 0, or the errno of the call that
// failed.
int take_place_of(int fd, const struct stat& old)
{
    struct stat made {};
    if (fstat(fd, &made) != 0)
        return errno;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return errno;
    // A change of owner clears set-id bits, so the mode comes after it. The
    // mode of a file given away is set only with CAP_FOWNER, which a sticky
    // folder also asks of whoever replaces another user's file there: a
    // saver who lacks it writes the list in place.
    return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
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

// Removes name from folder unless it is gone already. Returns false when it
// stays; it is then left in place for end to try again.
bool remove_name(int folder, char (&name)[NAME_MAX + 1])
{
    if (name[0] != '\0' && unlinkat(folder, name, 0) != 0 && errno != ENOENT)
        return false;
    name[0] = '\0';
    return true;
}

// Gives the old list its second name, so that the rename over it leaves its
// inode in use until the folder's new entry is on the disk: on a file system
// without a journal the freed inode may share a block of the inode table
// with what a sync writes first. A second name that a killed save left
// serves as well. Best effort: without it the old list is closed before the
// last sync instead.
void keep_old_list_named(int folder, const char* name, NewFile& file)
{
    struct stat old {};
    if (file.old_name[0] != '\0' || fstat(file.old_fd, &old) != 0)
        return;
    second_name(name, old, file.old_name);
    if (!link_open_file(file.old_fd, folder, file.old_name))
        file.old_name[0] = '\0';
}

// Whether errno, from an exchange of two names, says that the file system
// can't exchange them (ext2's own driver, FUSE, NFS).
bool cannot_exchange(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Puts the new file under the list's name and keeps the old list named
// meanwhile: exchanged with it, or, where names can't be exchanged, renamed
// over it while it has its second name. Returns false, with the stage saying
// which names may go, when it can't.
bool swap_in(int folder, const char* name, NewFile& file)
{
    if (renameat2(folder, file.temp_name, folder, name, RENAME_EXCHANGE) == 0) {
        file.stage = Stage::swapped;
        if (leads_to(folder, file.temp_name, file.old_fd))
            return true;
        // Something other than the list was put under the name behind the
        // saves' backs (a folder, a device): it goes back, durably before
        // the new file goes.
        if (renameat2(folder, file.temp_name, folder, name, RENAME_EXCHANGE) == 0 &&
            sync_folder(folder, file.fd))
            file.stage = Stage::made;
        errno = ESTALE;
        return false;
    }
    if (!cannot_exchange(errno))
        return false;
    const bool had_second_name = file.old_name[0] != '\0';
    keep_old_list_named(folder, name, file);
    // A rename replaces whatever is at the name; only the list may go.
    bool renamed = false;
    if (leads_to(folder, name, file.old_fd))
        renamed = renameat(folder, file.temp_name, folder, name) == 0;
    else
        errno = ESTALE;
    if (renamed) {
        file.temp_name[0] = '\0';
        file.stage = Stage::swapped;
        return true;
    }
    // The old list keeps no name of this save's making: where it is still
    // under the name, the next save would have to clear it up; where it was
    // taken off behind the saves' backs, no save would.
    const int error = errno;
    if (!had_second_name)
        remove_name(folder, file.old_name);
    errno = error;
    return false;
}

// Replaces the old list with the new file, which is complete and synced. The
// new file's link count must be on the disk before any name of the list
// leads to it, or a check of the disk would free it. Once the folder is
// synced, the old list loses its names and its link count of 0 is synced:
// left to later writeback, a check of the disk would find it in use with no
// name and put it in lost+found. An old list that kept no name is closed
// before the folder is synced again: a FUSE file system keeps an open file
// that lost its last name under a hidden one until it is closed.
Named replace_old_list(int folder, const char* name, NewFile& file)
{
    if (file.unnamed && (take_temp_name(folder, name, 0, file.fd, file) < 0 || fsync(file.fd) != 0))
        return Named::failed;
    if (!swap_in(folder, name, file) || !sync_folder(folder, file.fd))
        return Named::failed;
    file.stage = Stage::settled;
    const bool old_list_named = file.temp_name[0] != '\0' || file.old_name[0] != '\0';
    if (!remove_name(folder, file.temp_name) || !remove_name(folder, file.old_name))
        return Named::failed;
    const bool synced = fsync(file.old_fd) == 0;
    if (old_list_named)
        return synced ? Named::named : Named::failed;
    close(file.old_fd);
    file.old_fd = -1;
    return synced && sync_folder(folder, file.fd) ? Named::named : Named::failed;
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

void second_name(const char* name, const struct stat& st, char (&out)[NAME_MAX + 1])
{
    make_name(name, st.st_ino, ".old", out);
}

bool only_second_name(int folder, const char* name, const struct stat& st)
{
    char second[NAME_MAX + 1];
    second_name(name, st, second);
    struct stat there {};
    return st.st_nlink == 2 && std::strcmp(second, name) != 0 &&
           fstatat(folder, second, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st);
}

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
    file.stage = Stage::made;
    // No one else knows the file yet, so the lock is the save's at once: a
    // save that finds it under the name waits for this one to end.
    list_lock::for_save(fd);
    const int error = old != nullptr ? take_place_of(fd, *old) : 0;
    if (error == 0)
        return Made::made;
    end(folder, file);
    errno = error;
    return refused_by_rights(error) ? Made::refused : Made::failed;
}

Named put_in_place(int folder, const char* name, const struct stat* old, NewFile& file)
{
    Named result = Named::failed;
    if (keep_set_id(file.fd, old) && fsync(file.fd) == 0) {
        if (file.old_fd >= 0) {
            // A second name that a killed save left on the old list goes with
            // it; a list replaced with one name has none to look for.
            if (old->st_nlink > 1) {
                second_name(name, *old, file.old_name);
                if (!leads_to(folder, file.old_name, file.old_fd))
                    file.old_name[0] = '\0';
            }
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
    end(folder, file);
    return result;
}

void end(int folder, NewFile& file)
{
    const int error = errno;
    if (file.stage == Stage::made) {
        remove_name(folder, file.temp_name);
    } else if (file.stage == Stage::settled) {
        remove_name(folder, file.temp_name);
        remove_name(folder, file.old_name);
    }
    // Their close can't undo a save that fsync vouched for; it ends the
    // save's hold on both lists.
    for (int* fd : {&file.fd, &file.old_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    file.stage = Stage::none;
    errno = error;
}

} // namespace new_file
