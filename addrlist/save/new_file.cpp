// The new file that replaces a node list whole: made unnamed where the file
// system allows, else under a random name beside the list; synced before it
// takes the list's name and again after.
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

namespace new_file {
namespace {

// How often a new random name is tried when a file holds it: with 64 random
// bits a name is taken only by chance, so this bound is never met unless the
// file system is broken.
constexpr unsigned name_tries = 100;

// Puts into temp_name the list's name, shortened where the ending would not
// fit, and 64 random bits, so that no one can make the name beforehand.
// Returns false when no random bits are to be had.
bool make_temp_name(const char* name, char (&temp_name)[NAME_MAX + 1])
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
    const auto ending_len = static_cast<std::size_t>(end + 4 - ending);
    const std::size_t kept = std::min(std::strlen(name), sizeof temp_name - 1 - ending_len);
    std::memcpy(temp_name, name, kept);
    std::memcpy(temp_name + kept, ending, ending_len + 1);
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

bool link_unnamed(int fd, int folder, const char* name)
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
        if (!make_temp_name(name, file.temp_name))
            break;
        const int named = fd >= 0
                              ? (link_unnamed(fd, folder, file.temp_name) ? fd : -1)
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

// Gives the file, whose list is complete and synced, the list's name.
Named give_name(int folder, const char* name, NewFile& file)
{
    // A new list is linked under its name, which fails rather than replace a
    // file that came there after the save decided on it.
    if (file.unnamed && !file.over_old) {
        if (link_unnamed(file.fd, folder, name))
            return Named::named;
        return errno == EEXIST ? Named::name_taken : Named::failed;
    }
    // Over a list, only a rename replaces it in one step, and a rename needs
    // a name to move.
    if (file.unnamed && take_temp_name(folder, name, 0, file.fd, file) < 0)
        return Named::failed;
    const bool moved = file.over_old
                           ? renameat(folder, file.temp_name, folder, name) == 0
                           : renameat2(folder, file.temp_name, folder, name, RENAME_NOREPLACE) == 0;
    if (moved) {
        file.temp_name[0] = '\0';
        return Named::named;
    }
    // A file system that knows no RENAME_NOREPLACE (NFS) still refuses to
    // link over a name.
    if (!file.over_old && errno == EINVAL && linkat(folder, file.temp_name, folder, name, 0) == 0) {
        unlinkat(folder, file.temp_name, 0);
        file.temp_name[0] = '\0';
        return Named::named;
    }
    return errno == EEXIST && !file.over_old ? Named::name_taken : Named::failed;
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

} // namespace

bool keep_mode(int fd, mode_t mode)
{
    struct stat now {};
    if (mode == 0 || (fstat(fd, &now) == 0 && (now.st_mode & 07777) == (mode & 07777)))
        return true;
    return fchmod(fd, mode & 07777) == 0;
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

Named put_in_place(int folder, const char* name, mode_t mode, NewFile& file)
{
    Named result = Named::failed;
    if (keep_mode(file.fd, mode) && fsync(file.fd) == 0)
        result = give_name(folder, name, file);
    // Naming changed the file's link count: on a file system without a
    // journal, a folder synced first could lead to an inode the disk still
    // counts as free.
    if (result == Named::named && (fsync(file.fd) != 0 || !sync_folder(folder, file.fd)))
        result = Named::failed;
    if (result == Named::named) {
        // Its close can't undo a save that fsync vouched for.
        close(file.fd);
        file.fd = -1;
    } else {
        discard(folder, file);
    }
    return result;
}

void discard(int folder, NewFile& file)
{
    const int error = errno;
    if (file.temp_name[0] != '\0')
        unlinkat(folder, file.temp_name, 0);
    file.temp_name[0] = '\0';
    if (file.fd >= 0)
        close(file.fd);
    file.fd = -1;
    errno = error;
}

} // namespace new_file
