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

// Opens what is at name in folder as a place in the tree (O_PATH, with
// flags), described in st. Returns its descriptor, or -1.
int open_entry(int folder, const char* name, struct stat& st, int flags)
{
    const int fd = openat(folder, name, O_PATH | O_CLOEXEC | flags);
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The folder a name starts from, described in st. Returns its descriptor,
// or -1.
int open_start(bool from_root, struct stat& st)
{
    return open_entry(AT_FDCWD, from_root ? "/" : ".", st, O_DIRECTORY);
}

bool on_proc(int fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Puts the next component of r.rest, from `at`, into r.name, and leaves
// `at` after it. Returns false, with errno set, when there is none (the
// name ends in a slash, so it names a folder, which holds no list) or it is
// too long.
bool take_name(Resolved& r, std::size_t& at)
{
    while (r.rest[at] == '/')
        ++at;
    const std::size_t name_len = std::strcspn(r.rest + at, "/");
    if (name_len == 0 || name_len >= sizeof r.name) {
        errno = name_len == 0 ? EISDIR : ENAMETOOLONG;
        return false;
    }
    std::memcpy(r.name, r.rest + at, name_len);
    r.name[name_len] = '\0';
    at += name_len;
    return true;
}

// Follows the symbolic link at link_fd, described in link_st, whose name in
// r.rest ended at `at`: its text takes the place of the name up to there,
// and an absolute one starts again from the root. Returns false, with errno
// set, when the link must not or can't be followed.
bool follow_link(Resolved& r, int& folder, int link_fd, const struct stat& link_st, std::size_t at,
                 unsigned& links)
{
    if (++links > links_max) {
        errno = ELOOP;
        return false;
    }
    if (planted_by_another(r.folder_st, link_st)) {
        errno = EACCES;
        return false;
    }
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
    if (r.rest[0] != '/')
        return true;
    close(folder);
    folder = open_start(true, r.folder_st);
    return folder >= 0;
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
        if (!take_name(r, at))
            return false;
        const bool last = r.rest[at] == '\0';
        struct stat st {};
        int fd = open_entry(folder, r.name, st, O_NOFOLLOW);
        if (fd < 0)
            return last && errno == ENOENT;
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
            fd = open_entry(folder, r.name, st, O_DIRECTORY);
            if (fd < 0)
                return false;
        } else if (S_ISLNK(st.st_mode)) {
            const bool followed = follow_link(r, folder, fd, st, at, links);
            close(fd);
            if (!followed)
                return false;
            at = 0;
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

bool shared_sticky(const struct stat& folder)
{
    constexpr mode_t sticky_for_all = S_ISVTX | S_IWOTH;
    return (folder.st_mode & sticky_for_all) == sticky_for_all;
}

bool planted_by_another(const struct stat& folder, const struct stat& entry)
{
    return shared_sticky(folder) && entry.st_uid != folder.st_uid && entry.st_uid != geteuid();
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
