// Formatting a node list's records and writing them out.
#include "list_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "record_bytes.h"
#include "record_text.h"
#include "vector_code.h"
#if defined(__SSE2__)
#include "record_text_sse2.h"
#endif

namespace list_writer {
namespace {

// One record's line at out; returns its end. Up to record_text_max bytes
// from out may be overwritten.
template <bool sse2>
char* put_record(char* out, const BEFE_nodeaddr& record)
{
#if defined(__SSE2__)
    if constexpr (sse2)
        out = record_text_sse2::put_host(out, record.host);
    else
#endif
        out = record_text::put_host(out, record.host);
    *out++ = ' ';
    out = record_text::put_decimal(out, record.port);
    *out++ = ' ';
    out = record_text::put_decimal(out, static_cast<std::uint32_t>(record.info));
    *out++ = '\n';
    return out;
}

// write(2) of all n bytes, going on after a partial write or a signal.
bool write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Writes a full buffer and has the kernel start writing the file to disk
// now, while the next buffer is formatted, rather than all at the final
// sync. Pipes and devices have nothing to start; that error means nothing.
bool write_piece(int fd, const char* buf, std::size_t n)
{
    if (!write_all(fd, buf, n))
        return false;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

template <bool sse2>
std::uint64_t text_size(const BEFE_nodeaddr* record)
{
    std::uint64_t size = 0;
    char line[record_text_max];
    for (; record != nullptr; record = record->next)
        size += static_cast<std::uint64_t>(put_record<sse2>(line, *record) - line);
    return size;
}

// How far ahead of the record being formatted the walk asks for memory, in
// records: nearer gained less on a list of a million records.
constexpr std::uintptr_t read_ahead = 48;

template <bool sse2>
bool write_text(int fd, const BEFE_nodeaddr* record, char* buf)
{
    std::size_t used = 0;
    for (; record != nullptr; record = record->next) {
        // A list is found one link at a time, each link a wait for memory;
        // the two lines that formatting reads come early instead: the host's
        // start, and info, port and the links at the record's end.
        const std::uintptr_t ahead = record_bytes::guess_ahead(record, record->next, read_ahead);
        record_bytes::prefetch<false>(ahead);
        record_bytes::prefetch<false>(ahead + offsetof(BEFE_nodeaddr, info));
        if (write_chunk - used < record_text_max) {
            if (!write_piece(fd, buf, used))
                return false;
            used = 0;
        }
        used = static_cast<std::size_t>(put_record<sse2>(buf + used, *record) - buf);
    }
    return write_all(fd, buf, used);
}

} // namespace

std::uint64_t list_text_size(const BEFE_nodeaddr* record)
{
    return vector_code::sse2_in_use() ? text_size<vector_code::have_sse2>(record)
                                      : text_size<false>(record);
}

bool write_records(int fd, const BEFE_nodeaddr* record, char* buf)
{
    return vector_code::sse2_in_use() ? write_text<vector_code::have_sse2>(fd, record, buf)
                                      : write_text<false>(fd, record, buf);
}

} // namespace list_writer
