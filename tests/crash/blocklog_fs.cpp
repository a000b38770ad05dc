// blocklog_fs: a FUSE file system that shows one disk image as the file
// "disk" and, from a mark on, logs every write, discard, fsync and flush of it.
//
// Usage: blocklog_fs IMAGE LOG BASE MOUNTPOINT
//
// A loop device on MOUNTPOINT/disk carries the file system under test. Writing
// a label to MOUNTPOINT/mark records a mark in the log; the first mark also
// copies the image to BASE, so that BASE plus the log gives back every byte
// the disk held at any point after it. Reading MOUNTPOINT/mark tells how many
// writes, fsyncs and flushes were served so far, marked or not.
//
// It runs single-threaded (-s), so the log's order is the order in which the
// requests were served, which is the order the loop device saw them complete.
//
// Log records: a 24-byte header {kind, 7 zero bytes, offset, length} in host
// byte order, then `length` bytes for kinds 'W' (write: the data) and 'M'
// (mark: the label). 'D' is a discard (the range reads as zeros after it),
// 'S' an fsync (the device's cache flush), 'F' a flush (a close of the file;
// no durability).
// libfuse picks its interface by this macro, read by its header.
#define FUSE_USE_VERSION 35 // NOLINT(cppcoreguidelines-macro-usage)
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sparse_copy.h"

namespace {

struct Header {
    char kind = 0;
    char pad[7] = {};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
static_assert(sizeof(Header) == 24);

struct State {
    int image = -1;
    std::uint64_t image_size = 0;
    std::string log_path;
    std::string base_path;
    std::FILE* log = nullptr; // open from the first mark on
    std::uint64_t writes = 0;
    std::uint64_t fsyncs = 0;
    std::uint64_t flushes = 0;
};

State state;

constexpr const char* disk_name = "/disk";
constexpr const char* mark_name = "/mark";

bool is(const char* path, const char* name)
{
    return std::strcmp(path, name) == 0;
}

void log_record(char kind, std::uint64_t offset, const char* data, std::uint64_t length)
{
    if (state.log == nullptr)
        return;
    Header header;
    header.kind = kind;
    header.offset = offset;
    header.length = length;
    std::fwrite(&header, sizeof header, 1, state.log);
    if (data != nullptr)
        std::fwrite(data, 1, length, state.log);
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* /*fi*/)
{
    *st = {};
    if (is(path, "/")) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (is(path, disk_name)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(state.image_size);
    } else if (is(path, mark_name)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*offset*/,
               struct fuse_file_info* /*fi*/, enum fuse_readdir_flags /*flags*/)
{
    if (!is(path, "/"))
        return -ENOENT;
    for (const char* name : {".", "..", disk_name + 1, mark_name + 1})
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi)
{
    if (!is(path, mark_name) && !is(path, disk_name))
        return -ENOENT;
    // Past the kernel's page cache, each of the loop device's requests
    // arrives as one write (or a few, past max_write), as a disk gets them;
    // through the cache a write not aligned to a page was cut at the page's
    // end. The mark's size stays 0, and its reads must reach us too.
    fi->direct_io = 1;
    return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* /*fi*/)
{
    if (is(path, mark_name)) {
        char text[128];
        const int n = std::snprintf(text, sizeof text, "writes=%llu fsyncs=%llu flushes=%llu\n",
                                    static_cast<unsigned long long>(state.writes),
                                    static_cast<unsigned long long>(state.fsyncs),
                                    static_cast<unsigned long long>(state.flushes));
        if (offset >= n)
            return 0;
        const size_t count = std::min(size, static_cast<size_t>(n - offset));
        std::memcpy(buf, text + offset, count);
        return static_cast<int>(count);
    }
    const ssize_t got = pread(state.image, buf, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset,
             struct fuse_file_info* /*fi*/)
{
    if (is(path, mark_name)) {
        if (state.log == nullptr) {
            if (!copy_sparse(state.image, static_cast<off_t>(state.image_size),
                             state.base_path.c_str()))
                return -EIO;
            state.log = std::fopen(state.log_path.c_str(), "wbe");
            if (state.log == nullptr)
                return -errno;
        }
        size_t label = size;
        while (label > 0 && buf[label - 1] == '\n')
            --label;
        log_record('M', 0, buf, label);
        std::fflush(state.log);
        return static_cast<int>(size);
    }
    const ssize_t put = pwrite(state.image, buf, size, offset);
    if (put < 0)
        return -errno;
    ++state.writes;
    log_record('W', static_cast<std::uint64_t>(offset), buf, static_cast<std::uint64_t>(put));
    return static_cast<int>(put);
}

int fs_fallocate(const char* path, int mode, off_t offset, off_t length,
                 struct fuse_file_info* /*fi*/)
{
    // The loop device turns a discard into a punched hole; anything else
    // would change the image's size, which the disk never does.
    if (!is(path, disk_name) || (mode & FALLOC_FL_PUNCH_HOLE) == 0)
        return -EOPNOTSUPP;
    if (fallocate(state.image, mode, offset, length) != 0)
        return -errno;
    ++state.writes;
    log_record('D', static_cast<std::uint64_t>(offset), nullptr,
               static_cast<std::uint64_t>(length));
    return 0;
}

int fs_fsync(const char* path, int /*datasync*/, struct fuse_file_info* /*fi*/)
{
    if (is(path, disk_name)) {
        ++state.fsyncs;
        log_record('S', 0, nullptr, 0);
        if (state.log != nullptr)
            std::fflush(state.log);
    }
    return 0;
}

int fs_flush(const char* path, struct fuse_file_info* /*fi*/)
{
    if (is(path, disk_name)) {
        ++state.flushes;
        log_record('F', 0, nullptr, 0);
    }
    return 0;
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info* /*fi*/)
{
    // Opening the mark with O_TRUNC (a shell's `>`) truncates it; the disk's
    // size is fixed.
    if (is(path, mark_name))
        return 0;
    return size == static_cast<off_t>(state.image_size) ? 0 : -EPERM;
}

void fs_destroy(void* /*private_data*/)
{
    if (state.log != nullptr)
        std::fclose(state.log);
    state.log = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("usage: blocklog_fs IMAGE LOG BASE MOUNTPOINT\n", stderr);
        return 2;
    }
    state.image = open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (state.image < 0 || fstat(state.image, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    state.image_size = static_cast<std::uint64_t>(st.st_size);
    state.log_path = argv[2];
    state.base_path = argv[3];

    struct fuse_operations ops {};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.fallocate = fs_fallocate;
    ops.fsync = fs_fsync;
    ops.flush = fs_flush;
    ops.truncate = fs_truncate;
    ops.destroy = fs_destroy;
    // Foreground, so the driver holds its process; one thread, so the log
    // keeps the order in which requests were served.
    char name[] = "blocklog_fs";
    char foreground[] = "-f";
    char single[] = "-s";
    char* fuse_argv[] = {name, foreground, single, argv[4], nullptr};
    return fuse_main(4, fuse_argv, &ops, nullptr);
}
