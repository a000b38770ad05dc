// Node address list: loading a list file through list_reader, and writing
// a list through list_writer into what save_target opens.
#include "BEFE_nodeaddrlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "list_lock.h"
#include "list_reader.h"
#include "list_writer.h"
#include "save/save_target.h"

namespace {

using list_writer::list_text_size;
using list_writer::write_chunk;
using list_writer::write_records;

} // namespace

std::uint32_t BEFE_nodeaddrlist_load(const char* path, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::puts("error reading node list");
        return 0;
    }
    list_lock::for_load(fd);
    const list_reader::Appended appended = list_reader::append_records(fd, head, tail);
    close(fd);
    // A file that opens but yields no record before failing (a folder) is
    // as unreadable as one that does not open.
    if (appended.read_failed && appended.count == 0)
        std::puts("error reading node list");
    return appended.count;
}

namespace {

// What a save needs beyond a few words, kept off the stack.
// Its buffer is written before it is read: zeroing its megabyte would cost
// a short list more than the rest of its save.
struct SaveWork { // NOLINT(cppcoreguidelines-pro-type-member-init): buf
    save_target::SaveTarget target;
    char buf[write_chunk];
};

} // namespace

std::int32_t BEFE_nodeaddrlist_save(const char* path, const BEFE_nodeaddr* head)
{
    const std::unique_ptr<SaveWork> work(new (std::nothrow) SaveWork);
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
