// Node address list: loading a list file through a buffer of our own, and
// writing a list through a buffer into what save_target opens.
#include "BEFE_nodeaddrlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "record_text.h"
#include "save_target.h"

namespace {

using record_text::char_blank;
using record_text::char_class;

constexpr std::size_t host_max = sizeof(BEFE_nodeaddr::host) - 1;
constexpr std::size_t line_max = BEFE_NODEADDR_LINE_MAX;

// The file is read in chunks this large. What is left of a line at the end of
// a chunk moves to the front before the next read, so a chunk must hold a
// whole line with room to spare.
constexpr std::size_t read_chunk = std::size_t{64} * 1024;
static_assert(read_chunk > 4 * (line_max + 1), "a read chunk must hold several whole lines");
// After the bytes read: the '\n' that ends every scan, then the bytes that
// the word-at-a-time scans may read past it.
constexpr std::size_t read_tail = 1 + 7;

// Longest text the writer makes of one record: a host that fills its array
// (a caller's record may lack the terminator), two blanks, the widest port
// and info, and the newline. The word stores of the host stay within it too.
constexpr std::size_t record_text_max = sizeof(BEFE_nodeaddr::host) + 1 + 5 + 1 + 10 + 1;
constexpr std::size_t write_chunk = std::size_t{64} * 1024;
static_assert(write_chunk >= 16 * record_text_max, "a write chunk must hold many records");

// Where the reader stands: buf[pos, end) holds the bytes read but not yet
// parsed, and buf[end] is a '\n'.
struct LineReader {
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
void fill(LineReader& reader)
{
    std::size_t avail = reader.end - reader.pos;
    if (avail > line_max || reader.at_eof)
        return;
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

// The fields of a record line, before a record is allocated for them.
struct ParsedLine {
    const char* host;
    std::size_t host_len;
    std::uint32_t port;
    std::uint32_t info;
};

enum class LineKind { blank, record, no_record };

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

constexpr std::size_t port_digits_max = 5;
constexpr std::size_t info_digits_max = 10;

// One record's line at out; returns its end.
char* put_record(char* out, const BEFE_nodeaddr& record)
{
    out = record_text::put_host(out, record.host);
    *out++ = ' ';
    out = std::to_chars(out, out + port_digits_max, record.port).ptr;
    *out++ = ' ';
    out = std::to_chars(out, out + info_digits_max, static_cast<std::uint32_t>(record.info)).ptr;
    *out++ = '\n';
    return out;
}

// The size of the text that write_records makes of the list.
std::uint64_t list_text_size(const BEFE_nodeaddr* record)
{
    std::uint64_t size = 0;
    char line[record_text_max];
    for (; record != nullptr; record = record->next)
        size += static_cast<std::uint64_t>(put_record(line, *record) - line);
    return size;
}

// buf holds write_chunk bytes.
bool write_records(int fd, const BEFE_nodeaddr* record, char* buf)
{
    std::size_t used = 0;
    for (; record != nullptr; record = record->next) {
        if (write_chunk - used < record_text_max) {
            if (!write_all(fd, buf, used))
                return false;
            used = 0;
        }
        used = static_cast<std::size_t>(put_record(buf + used, *record) - buf);
    }
    return write_all(fd, buf, used);
}

} // namespace

std::uint32_t BEFE_nodeaddrlist_load(const char* path, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::puts("error reading node list");
        return 0;
    }
    // Off the stack, which may be small on a caller's thread.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[read_chunk + read_tail]);
    char* const buf = buffer.get();
    LineReader reader{fd, buf, 0, 0, buf == nullptr, buf == nullptr};
    std::uint32_t count = 0;
    while (count < UINT32_MAX) {
        fill(reader);
        if (reader.pos == reader.end)
            break;
        const char* const line_start = buf + reader.pos;
        const char* p = line_start;
        ParsedLine line{};
        const LineKind kind = parse_line(p, line);
        if (kind == LineKind::no_record)
            break;
        // Text after the third field is skipped to the line end. Past the
        // file's last '\n', the one the reader put there ends the line.
        if (*p != '\n')
            p = static_cast<const char*>(
                std::memchr(p, '\n', static_cast<std::size_t>(buf + reader.end + 1 - p)));
        const auto line_len = static_cast<std::size_t>(p - line_start);
        if (line_len > line_max)
            break;
        reader.pos = std::min(reader.pos + line_len + 1, reader.end);
        if (kind == LineKind::blank)
            continue;
        auto* record = new (std::nothrow) BEFE_nodeaddr{};
        if (record == nullptr)
            break;
        std::memcpy(record->host, line.host, line.host_len);
        record->info = static_cast<std::int32_t>(line.info);
        record->port = static_cast<std::uint16_t>(line.port);
        if (head == nullptr) {
            head = record;
        } else {
            tail->next = record;
            record->prev = tail;
        }
        tail = record;
        ++count;
    }
    close(fd);
    // A file that opens but yields no record before failing (a folder) is
    // as unreadable as one that does not open.
    if (reader.read_failed && count == 0)
        std::puts("error reading node list");
    return count;
}

namespace {

// What a save needs beyond a few words, kept off the stack.
struct SaveWork {
    save_target::SaveTarget target;
    char buf[write_chunk]{};
};

} // namespace

std::int32_t BEFE_nodeaddrlist_save(const char* path, const BEFE_nodeaddr* head)
{
    const std::unique_ptr<SaveWork> work(new (std::nothrow) SaveWork{});
    if (work == nullptr)
        return -1;
    save_target::SaveTarget& target = work->target;
    if (!save_target::open(path, target)) {
        std::puts("error opening node list for save");
        return -1;
    }
    // A list that can't fit fails before anything is written: in place, the
    // old list stays untouched. Measuring it costs a pass over the list, so
    // a new file with no size limit to meet is not measured.
    const bool fits = (target.replace && !save_target::file_size_limited()) ||
                      save_target::reserve(target, list_text_size(head));
    const save_target::Result result =
        save_target::finish(target, fits && write_records(target.fd, head, work->buf));
    if (result == save_target::Result::name_taken)
        std::puts("error opening node list for save");
    return result == save_target::Result::saved ? 0 : -1;
}
