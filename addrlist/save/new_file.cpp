// The new file that replaces a node list whole: made unnamed where the file
// system allows, else under a random name beside the list; synced, then
// named in an order of syncs that a power cut can't turn against the list.
#include "new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The random part of the save's own names: a dot and 16 hexadecimal digits.
constexpr std::size_t random_part_len = 17;

// How much of the list's name starts a name of the save's own with ending:
// all of it, unless that would not fit.
std::size_t name_kept(const char* name, std::size_t ending_len)
{
    return std::min(std::strlen(name), std::size_t{NAME_MAX} - random_part_len - ending_len);
}

// Puts into out the list's name, shortened where the ending would not fit,
// 64 random bits in 16 hexadecimal digits and ending (".tmp", ".old"), so
// that no one can make the name beforehand. Returns false when no random
// bits are to be had.
bool make_random_name(const char* name, const char* ending, char (&out)[NAME_MAX + 1])
{
    std::uint64_t bits = 0;
    ssize_t got = 0;
    while ((got = getrandom(&bits, sizeof bits, 0)) < 0 && errno == EINTR) {
    }
    if (got != sizeof bits)
        return false;
    const std::size_t ending_len = std::strlen(ending);
    const std::size_t kept = name_kept(name, ending_len);
    std::memcpy(out, name, kept);
    char* digit = out + kept;
    *digit++ = '.';
    for (int shift = 60; shift >= 0; shift -= 4)
        *digit++ = "0123456789abcdef"[(bits >> static_cast<unsigned>(shift)) & 0xFU];
    std::memcpy(digit, ending, ending_len + 1);
    return true;
}

// Whether entry is a second name the save gives an old list, for the list
// called name: what make_random_name makes with ".old".
bool is_old_list_name(const char* entry, const char* name)
{
    const std::size_t kept = name_kept(name, 4);
    if (std::strlen(entry) != kept + random_part_len + 4 || std::strncmp(entry, name, kept) != 0 ||
        entry[kept] != '.' || std::strcmp(entry + kept + random_part_len, ".old") != 0)
        return false;
    for (std::size_t k = kept + 1; k < kept + random_part_len; ++k) {
        if (std::strchr("0123456789abcdef", entry[k]) == nullptr)
            return false;
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Calls visit(entry) for every name in folder that is_old_list_name for the
// list called name and leads to the file st describes, until it returns
// false. Returns false when the folder can't be read through.
template <typename Visit>
bool each_old_list_name(int folder, const char* name, const struct stat& st, Visit visit)
{
    const int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = readable >= 0 ? fdopendir(readable) : nullptr;
    if (entries == nullptr) {
        if (readable >= 0)
            close(readable);
        return false;
    }
    bool going = true;
    errno = 0;
    for (const dirent* entry = nullptr; going && (entry = readdir(entries)) != nullptr;) {
        struct stat there {};
        if (is_old_list_name(entry->d_name, name) &&
            fstatat(folder, entry->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(there, st))
            going = visit(entry->d_name);
        errno = 0;
    }
    const bool read_through = errno == 0;
    closedir(entries);
    return read_through;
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
// the save holds, whatever its names lead to by now. The link goes through
// /proc, so the name made is checked to lead to that file, and removed when
// it does not (ESTALE).
bool link_open_file(int fd, int folder, const char* name)
{
    char proc_name[32];
    proc_name_of(fd, proc_name);
    if (linkat(AT_FDCWD, proc_name, folder, name, AT_SYMLINK_FOLLOW) != 0)
        return false;
    struct stat opened {};
    struct stat linked {};
    if (fstat(fd, &opened) == 0 && fstatat(folder, name, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, linked))
        return true;
    unlinkat(folder, name, 0);
    errno = ESTALE;
    return false;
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

// Removes the second names ("NAME.RANDOM.old") that earlier saves gave the
// old list, open at file.old_fd, and did not get to remove, now that the
// list's name leads to the new file on the disk. Best effort: they no
// longer lead to the list.
void remove_old_list_names(int folder, const char* name, const NewFile& file)
{
    struct stat old {};
    if (file.old_fd >= 0 && fstat(file.old_fd, &old) == 0 && old.st_nlink > 0)
        each_old_list_name(folder, name, old, [folder](const char* entry) {
            unlinkat(folder, entry, 0);
            return true;
        });
}

// Once the exchange has put the old list under the new file's temporary
// name, makes file.old_fd the file it took off the list's name: the one the
// save decided on, or a list that another save put there meanwhile, opened
// and checked to be that file. Returns false when it can't be opened.
bool hold_exchanged(int folder, const struct stat& old, NewFile& file)
{
    struct stat there {};
    if (fstatat(folder, file.temp_name, &there, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (same_file(there, old))
        return true;
    int fd = -1;
    for (const int open_for : {O_RDONLY, O_WRONLY}) {
        if (fd < 0 && S_ISREG(there.st_mode))
            fd = openat(folder, file.temp_name,
                        open_for | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    struct stat opened {};
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !same_file(opened, there))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return false;
    close(file.old_fd);
    file.old_fd = fd;
    return true;
}

// After the exchange: the new file is under the list's name, the old list
// under the temporary name, still in use. The folder is synced, so that the
// name leads to the new file on the disk; only then does the old list lose
// its last name, and its link count of 0 is synced: left to later
// writeback, a check of the disk would find it in use with no name and put
// it in lost+found. Where the file taken off can't be opened, the whole
// file system is synced instead.
Named end_exchange(int folder, const char* name, const struct stat& old, NewFile& file)
{
    const bool held = hold_exchanged(folder, old, file);
    if (!sync_folder(folder, file.fd))
        return Named::failed;
    // A name that fails to go stays for discard to try again.
    if (unlinkat(folder, file.temp_name, 0) != 0 && errno != ENOENT)
        return Named::failed;
    file.temp_name[0] = '\0';
    if (!held)
        return syncfs(file.fd) == 0 ? Named::named : Named::failed;
    remove_old_list_names(folder, name, file);
    return fsync(file.old_fd) == 0 ? Named::named : Named::failed;
}

// Gives the old list, open at file.old_fd, a second name, so that the
// rename over it leaves its inode in use until the folder's new entry is on
// the disk: on a file system without a journal the freed inode may share a
// block of the inode table with what a sync writes first. Best effort:
// without it the save goes on as before.
void keep_old_list_named(int folder, const char* name, NewFile& file)
{
    for (unsigned attempt = 0; attempt < name_tries; ++attempt) {
        if (!make_random_name(name, ".old", file.old_name))
            break;
        if (link_open_file(file.old_fd, folder, file.old_name))
            return;
        if (errno != EEXIST)
            break;
    }
    file.old_name[0] = '\0';
}

// Where names can't be exchanged: the old list gets a second name, the new
// file is renamed over the list, the folder is synced, and only then does
// the second name go and the old list's link count of 0 get synced. That
// sync also settles the second name: a journal commits its removal with it,
// and a check of a disk without one drops a name that leads to a free
// inode. An old list without a second name is closed before the last sync:
// a FUSE file system keeps an open file that lost its name under a hidden
// one, until it is closed.
Named replace_with_second_name(int folder, const char* name, NewFile& file)
{
    keep_old_list_named(folder, name, file);
    if (renameat(folder, file.temp_name, folder, name) != 0)
        return Named::failed;
    file.temp_name[0] = '\0';
    if (!sync_folder(folder, file.fd))
        return Named::failed;
    if (file.old_name[0] == '\0') {
        const bool synced = fsync(file.old_fd) == 0;
        close(file.old_fd);
        file.old_fd = -1;
        return synced && sync_folder(folder, file.fd) ? Named::named : Named::failed;
    }
    if (unlinkat(folder, file.old_name, 0) != 0 && errno != ENOENT)
        return Named::failed;
    file.old_name[0] = '\0';
    remove_old_list_names(folder, name, file);
    return fsync(file.old_fd) == 0 ? Named::named : Named::failed;
}

// Whether errno, from an exchange of two names, says that the file system
// can't exchange them (ext2's own driver, FUSE, NFS).
bool cannot_exchange(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Replaces the old list at name with the new file, which is complete and
// synced. The new file's link count must be on the disk before any name of
// the list leads to it, or a check of the disk would free it. The exchange
// keeps the old list in use under the temporary name, and gives the list's
// own file no second name that a later save could take for a shared list.
Named replace_old_list(int folder, const char* name, const struct stat& old, NewFile& file)
{
    if (file.unnamed && (take_temp_name(folder, name, 0, file.fd, file) < 0 || fsync(file.fd) != 0))
        return Named::failed;
    if (renameat2(folder, file.temp_name, folder, name, RENAME_EXCHANGE) == 0)
        return end_exchange(folder, name, old, file);
    if (!cannot_exchange(errno))
        return Named::failed;
    return replace_with_second_name(folder, name, file);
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

bool only_old_list_names(int folder, const char* name, const struct stat& st)
{
    nlink_t counted = 1; // name itself
    struct stat now {};
    // Counted against the names the file has once they are counted: a save
    // running meanwhile may remove its second name in between.
    return each_old_list_name(folder, name, st,
                              [&counted](const char*) {
                                  ++counted;
                                  return true;
                              }) &&
           fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st) &&
           now.st_nlink <= counted;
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
            result = replace_old_list(folder, name, *old, file);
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
