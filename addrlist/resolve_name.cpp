// Resolving a save's name on descriptors, one component at a time, with the
// links that Linux's own guard would refuse refused here too.
#include "resolve_name.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace resolve_name {
namespace {

// As many symbolic links as Linux itself follows in one name.
constexpr unsigned links_max = 40;

// The folder a name starts from, described in st. Returns its descriptor,
// or -1.
int open_start(bool from_root, struct stat& st)
{
    const int fd = openat(AT_FDCWD, from_root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool on_proc(int fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Puts the text of the symbolic link at link_fd in place of the part of
// r.rest before `at`, which that link's name ended. Returns false, with
// errno set, when the text can't be read or does not fit.
bool put_link_text(Resolved& r, int link_fd, std::size_t at)
{
    const ssize_t text_len = readlinkat(link_fd, "", r.link_text, sizeof r.link_text);
    if (text_len <= 0) {
        if (text_len == 0)
            errno = ENOENT;
        return false;
    }
    const auto len = static_cast<std::size_t>(text_len);
    const std::size_t rest_len = std::strlen(r.rest + at);
    if (len + rest_len >= sizeof r.rest) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memmove(r.rest + len, r.rest + at, rest_len + 1);
    std::memcpy(r.rest, r.link_text, len);
    return true;
}

// The loop of resolve. folder holds the descriptor of the folder reached so
// far, which the caller closes when this fails.
bool walk(Resolved& r, int& folder)
{
    folder = open_start(r.rest[0] == '/', r.folder_st);
    if (folder < 0)
        return false;
    std::size_t at = 0;
    unsigned links = 0;
    for (;;) {
        while (r.rest[at] == '/')
            ++at;
        // A name that ends in a slash names a folder, which holds no list.
        if (r.rest[at] == '\0') {
            errno = EISDIR;
            return false;
        }
        const std::size_t name_len = std::strcspn(r.rest + at, "/");
        if (name_len >= sizeof r.name) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(r.name, r.rest + at, name_len);
        r.name[name_len] = '\0';
        at += name_len;
        const bool last = r.rest[at] == '\0';

        int fd = openat(folder, r.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return last && errno == ENOENT;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return false;
        }
        if (S_ISLNK(st.st_mode) && on_proc(fd)) {
            // /proc's links stand for what a process holds open, which their
            // text may not name (a deleted file, a pipe): the kernel follows
            // them. No user can plant one.
            close(fd);
            if (last) {
                r.descriptor_name = true;
                r.exists = fstatat(folder, r.name, &r.st, 0) == 0;
                return r.exists;
            }
            fd = openat(folder, r.name, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || fstat(fd, &st) != 0) {
                if (fd >= 0)
                    close(fd);
                return false;
            }
        } else if (S_ISLNK(st.st_mode)) {
            bool followed = false;
            if (++links > links_max)
                errno = ELOOP;
            else if (planted_by_another(r.folder_st, st))
                errno = EACCES;
            else
                followed = put_link_text(r, fd, at);
            close(fd);
            if (!followed)
                return false;
            at = 0;
            if (r.rest[0] == '/') {
                close(folder);
                folder = open_start(true, r.folder_st);
                if (folder < 0)
                    return false;
            }
            continue;
        }
        if (last) {
            close(fd);
            r.exists = true;
            r.st = st;
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            errno = ENOTDIR;
            return false;
        }
        close(folder);
        folder = fd;
        r.folder_st = st;
    }
}

} // namespace

bool planted_by_another(const struct stat& folder, const struct stat& entry)
{
    constexpr mode_t shared_sticky = S_ISVTX | S_IWOTH;
    return (folder.st_mode & shared_sticky) == shared_sticky && entry.st_uid != folder.st_uid &&
           entry.st_uid != geteuid();
}

bool resolve(const char* path, Resolved& r)
{
    r.folder_fd = -1;
    r.exists = false;
    r.descriptor_name = false;
    const std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof r.rest) {
        errno = len == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    std::memcpy(r.rest, path, len + 1);
    int folder = -1;
    if (!walk(r, folder)) {
        const int error = errno;
        if (folder >= 0)
            close(folder);
        errno = error;
        return false;
    }
    r.folder_fd = folder;
    return true;
}

} // namespace resolve_name
