// A sparse copy of a disk image, for the crash test's programs: only the
// image's data ranges are read and written, so a mostly empty image of
// hundreds of megabytes copies in milliseconds.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

// Copies the first size bytes of the file open at from to a new file at
// to_path, holes kept as holes. Returns false when any step fails.
inline bool copy_sparse(int from, off_t size, const char* to_path)
{
    const int to = open(to_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (to < 0)
        return false;
    bool ok = ftruncate(to, size) == 0;
    std::vector<char> buf(std::size_t{1} << 20);
    off_t at = 0;
    while (ok) {
        const off_t data = lseek(from, at, SEEK_DATA);
        if (data < 0)
            break; // ENXIO: no data past `at`
        const off_t hole = lseek(from, data, SEEK_HOLE);
        for (off_t pos = data; ok && pos < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, 1 << 20));
            const ssize_t got = pread(from, buf.data(), want, pos);
            ok = got > 0 && pwrite(to, buf.data(), static_cast<std::size_t>(got), pos) == got;
            pos += got > 0 ? got : 0;
        }
        at = hole;
    }
    return close(to) == 0 && ok;
}
