// Reading a node list file into records, a chunk of the file at a time.
#include "list_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "record_bytes.h"
#include "record_text.h"
#include "vector_code.h"
#if defined(__SSE2__)
#include "record_text_sse2.h"
#endif

namespace list_reader {
namespace {

using record_text::char_blank;
using record_text::char_class;

constexpr std::size_t host_max = sizeof(BEFE_nodeaddr::host) - 1;
constexpr std::size_t line_max = BEFE_NODEADDR_LINE_MAX;

// What is left of a line at the end of a chunk moves to the front before
// the next read, so a chunk must hold a whole line with room to spare.
static_assert(read_chunk > 4 * (line_max + 1), "a read chunk must hold several whole lines");
// After the bytes read: the '\n' that ends every scan, then the bytes that
// the scans may read past it (the SSE2 scan reads 64 bytes from a line's
// start).
constexpr std::size_t read_tail = 64;

// Where the reader stands: buf[pos, end) holds the bytes read but not yet
// parsed, and buf[end] is a '\n'.
struct ChunkReader {
    int fd;
    char* buf; // read_chunk + read_tail bytes
    std::size_t pos;
    std::size_t end;
    bool at_eof;
    bool read_failed;
};

// read(2) retried when a signal interrupts it. Returns the byte count, 0 at
// the end of the file, -1 on a read error.
ssize_t read_some(int fd, char* buf, std::size_t cap)
{
    for (;;) {
        const ssize_t got = read(fd, buf, cap);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Makes sure the unread bytes hold a whole line: more than line_max bytes,
// or all that is left of the file, or of what was read before a read error.
void fill(ChunkReader& reader)
{
    std::size_t avail = reader.end - reader.pos;
    std::memmove(reader.buf, reader.buf + reader.pos, avail);
    while (avail <= line_max && !reader.at_eof) {
        const ssize_t got = read_some(reader.fd, reader.buf + avail, read_chunk - avail);
        if (got < 0) {
            // The whole lines read before the error still count; a line the
            // error cut short is no line.
            const void* last = memrchr(reader.buf, '\n', avail);
            avail = last == nullptr
                        ? 0
                        : static_cast<std::size_t>(static_cast<const char*>(last) - reader.buf) + 1;
            reader.read_failed = true;
            reader.at_eof = true;
            break;
        }
        if (got == 0)
            reader.at_eof = true;
        avail += static_cast<std::size_t>(got);
    }
    reader.pos = 0;
    reader.end = avail;
    reader.buf[avail] = '\n';
    std::memset(reader.buf + avail + 1, 0, read_tail - 1);
}

const char* skip_blanks(const char* p)
{
    while (char_class(*p) == char_blank)
        ++p;
    return p;
}

// The fields of a record line.
struct ParsedLine {
    const char* host;
    std::size_t host_len;
    std::uint32_t port;
    std::uint32_t info;
};

enum class LineKind : std::uint8_t { blank, record, no_record };

// Parses the line at p, which ends with a '\n', and leaves p where parsing
// stopped: at the line end, or on a blank after a record's third field.
LineKind parse_line(const char*& p, ParsedLine& line)
{
    p = skip_blanks(p);
    if (*p == '\n')
        return LineKind::blank;
    line.host = p;
    // A NUL byte ends the host but is no blank, so the port can't follow
    // it: a host is never cut short by one.
    p = record_text::token_end(p);
    line.host_len = static_cast<std::size_t>(p - line.host);
    if (line.host_len > host_max)
        return LineKind::no_record;
    p = skip_blanks(p);
    if (!record_text::parse_number(p, line.port))
        return LineKind::no_record;
    p = skip_blanks(p);
    if (!record_text::parse_number(p, line.info))
        return LineKind::no_record;
    return LineKind::record;
}

// What parsing a line found, and where the next line starts.
struct Taken {
    LineKind kind;
    std::size_t next;
};

// Parses the line at buf + pos the careful way; a record line fills record.
// Returns no_record, with next unset, where loading stops.
Taken take_line(const ChunkReader& reader, std::size_t pos, BEFE_nodeaddr& record)
{
    const char* const line_start = reader.buf + pos;
    const char* p = line_start;
    ParsedLine line{};
    const LineKind kind = parse_line(p, line);
    if (kind == LineKind::no_record)
        return {kind, pos};
    // Text after the third field is skipped to the line end. Past the
    // file's last '\n', the one the reader put there ends the line.
    if (*p != '\n')
        p = static_cast<const char*>(
            std::memchr(p, '\n', static_cast<std::size_t>(reader.buf + reader.end + 1 - p)));
    const auto line_len = static_cast<std::size_t>(p - line_start);
    if (line_len > line_max)
        return {LineKind::no_record, pos};
    if (kind == LineKind::record) {
        record_bytes::put_host(record, line.host, line.host_len);
        record_bytes::put_values(record, line.port, line.info);
    }
    return {kind, std::min(pos + line_len + 1, reader.end)};
}

// A list being appended to: its ends, the records appended, and the record
// allocated for the next line, if any. A record is allocated before its line
// is parsed, so that the line can be parsed into it; a blank line leaves it
// for the next line.
struct Appending {
    BEFE_nodeaddr* first;
    BEFE_nodeaddr* last;
    std::uint32_t count;
    BEFE_nodeaddr* record;
};

// Makes sure that list has a record for the next line; false when none can
// be allocated.
bool make_record(Appending& list)
{
    if (list.record == nullptr)
        list.record = new (std::nothrow) BEFE_nodeaddr;
    return list.record != nullptr;
}

// Puts the record of the line just parsed at the end of list.
void link_record(Appending& list)
{
    BEFE_nodeaddr* const record = list.record;
    record->prev = list.last;
    record->next = nullptr;
    (list.first == nullptr ? list.first : list.last->next) = record;
    list.last = record;
    list.record = nullptr;
    ++list.count;
}

#if defined(__SSE2__)
// How far ahead of the record being written the load asks for the memory
// of the records to come, in records: 4 and 8 gained less, 32 no more.
constexpr std::uintptr_t write_ahead = 16;

// Appends the records of the lines of the usual form from p on, up to end or
// to the first line of another form, and returns where it stopped. Nearly
// every line of a large list goes through this loop alone. In a function of
// its own it has all the registers it needs; inlined, it saved and restored
// values around every allocation, and a load took 5% longer.
[[gnu::noinline]] const char* append_usual_lines(const char* p, const char* end, Appending& list)
{
    // Copies that the record's stores can't alter, for all the compiler
    // knows, so that the loop need not reload them.
    Appending kept = list;
    while (p < end && kept.count < UINT32_MAX && make_record(kept)) {
        // Every line of a new record is written, each a wait for memory
        // when it comes late (a load of 1,000,000 records with huge pages
        // took a third longer without this). With no record before it (a
        // null last), the guess is wild.
        const std::uintptr_t ahead = record_bytes::guess_ahead(kept.last, kept.record, write_ahead);
        for (std::uintptr_t at = 0; at < sizeof(BEFE_nodeaddr) + 63; at += 64)
            record_bytes::prefetch<true>(ahead + at);
        const char* const next = record_text_sse2::parse_usual_line(p, *kept.record);
        if (next == nullptr)
            break;
        link_record(kept);
        p = next;
    }
    list = kept;
    return p;
}
#endif

// Appends records for the lines of the file, each one written once where
// it is allocated.
template <bool sse2>
std::uint32_t append_lines(ChunkReader& reader, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail)
{
    Appending list{head, tail, 0, nullptr};
    std::size_t pos = 0;
    // A line that starts before refill_at lies whole in the buffer, or is
    // too long whatever follows.
    std::size_t refill_at = 0;
    while (list.count < UINT32_MAX) {
        if (pos >= refill_at && !reader.at_eof) {
            reader.pos = pos;
            fill(reader);
            pos = 0;
            refill_at = reader.end > line_max ? reader.end - line_max : 0;
        }
        if (pos == reader.end)
            break;
#if defined(__SSE2__)
        if constexpr (sse2) {
            const std::size_t stop = reader.at_eof ? reader.end : refill_at;
            const char* const stopped =
                append_usual_lines(reader.buf + pos, reader.buf + stop, list);
            // Past the file's last '\n', the one the reader put there ended
            // the line.
            pos = std::min(static_cast<std::size_t>(stopped - reader.buf), reader.end);
            if (pos >= stop || list.count == UINT32_MAX)
                continue;
        }
#endif
        // Every line in the plain code; in the SSE2 code, a line of another form.
        if (!make_record(list))
            break;
        const Taken taken = take_line(reader, pos, *list.record);
        if (taken.kind == LineKind::no_record)
            break;
        pos = taken.next;
        if (taken.kind == LineKind::record)
            link_record(list);
    }
    delete list.record;
    head = list.first;
    tail = list.last;
    return list.count;
}

} // namespace

Appended append_records(int fd, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail)
{
    // Off the stack, which may be small on a caller's thread.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[read_chunk + read_tail]);
    char* const buf = buffer.get();
    if (buf == nullptr)
        return {0, true};
    ChunkReader reader{fd, buf, 0, 0, false, false};
    const std::uint32_t count = vector_code::sse2_in_use()
                                    ? append_lines<vector_code::have_sse2>(reader, head, tail)
                                    : append_lines<false>(reader, head, tail);
    return {count, reader.read_failed};
}

} // namespace list_reader
