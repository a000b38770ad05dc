// Where a node list save writes: replacing a regular file whole through a
// synced new file and a rename, or writing in place.
#include "save_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace save_target {
namespace {

// Creates the new file beside t.final_path. old is the file it will replace,
// or null for a new list. Returns false, leaving nothing behind, when the
// folder takes no new file.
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
    if (old != nullptr) {
        // The new file takes the old one's place, so it takes its owner and
        // mode. Changing the owner clears set-id bits, so the mode comes
        // after it. Only root may give a file away; anyone else keeps the
        // list under their own name, which the save does not mind.
        if ((old->st_uid != geteuid() || old->st_gid != getegid()) &&
            fchown(t.fd, old->st_uid, old->st_gid) != 0) {
        }
        if (fchmod(t.fd, old->st_mode & 07777) != 0) {
            close(t.fd);
            unlink(t.temp_path);
            t.fd = -1;
            return false;
        }
    }
    t.replace = true;
    return true;
}

// Makes a rename in the folder of file_path survive a crash. Its result is
// not looked at: the new list is already in place under its name.
void sync_folder(const char (&file_path)[PATH_MAX])
{
    char folder[PATH_MAX];
    std::memcpy(folder, file_path, sizeof folder);
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else
        slash[slash == folder ? 1 : 0] = '\0';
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
    if (stat(path, &st) == 0) {
        // realpath follows symbolic links, so a link stays and the file it
        // points to is replaced. The probe keeps a list that could not be
        // written in place (a read-only file) from being replaced.
        if (S_ISREG(st.st_mode) && realpath(path, t.final_path) != nullptr) {
            const int probe = ::open(t.final_path, O_WRONLY | O_CLOEXEC);
            if (probe >= 0) {
                close(probe);
                if (open_temp(t, &st))
                    return true;
            }
        }
    } else if (errno == ENOENT && path[0] != '\0' && std::strlen(path) < sizeof t.final_path) {
        // A new list, unless path is a link to a missing file: that file is
        // created in place below, and the link stays.
        struct stat link {};
        if (lstat(path, &link) != 0) {
            // The length test above leaves room for the terminator.
            std::memcpy(t.final_path, path, std::strlen(path) + 1);
            if (open_temp(t, nullptr))
                return true;
        }
    }
    t.fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return t.fd >= 0;
}

bool finish(SaveTarget& t, bool written_ok)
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
    if (t.replace) {
        if (ok && rename(t.temp_path, t.final_path) != 0)
            ok = false;
        if (ok)
            sync_folder(t.final_path);
        else
            unlink(t.temp_path);
    }
    return ok;
}

} // namespace save_target
