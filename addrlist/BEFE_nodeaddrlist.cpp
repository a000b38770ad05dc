// Node address list: loading a list file through list_reader, and writing
// a list through list_writer into what save_target opens.
#include "BEFE_nodeaddrlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "list_reader.h"
#include "list_writer.h"
#include "save_target.h"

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
struct SaveWork {
    save_target::SaveTarget target;
    char buf[write_chunk];
};

// Writes the list to the opened target and ends the save.
save_target::Result write_list(save_target::SaveTarget& target, const BEFE_nodeaddr* head,
                               char* buf)
{
    // A list that can't fit fails before anything is written: in place, the
    // old list stays untouched. Measuring it costs a pass over the list, so
    // a new file with no size limit to meet is not measured.
    const bool fits = (target.replace && !save_target::file_size_limited()) ||
                      save_target::reserve(target, list_text_size(head));
    return save_target::finish(target, fits && write_records(target.fd, head, buf));
}

} // namespace

std::int32_t BEFE_nodeaddrlist_save(const char* path, const BEFE_nodeaddr* head)
{
    // Only the target is zeroed: the buffer is written before it is read, and
    // zeroing its megabyte costs a short list more than the rest of its save.
    const std::unique_ptr<SaveWork> work(new (std::nothrow) SaveWork);
    if (work == nullptr)
        return -1;
    work->target = {};
    save_target::SaveTarget& target = work->target;
    if (!save_target::open(path, target)) {
        std::puts("error opening node list for save");
        return -1;
    }
    save_target::Result result = write_list(target, head, work->buf);
    // Some folders let a file be made but not take the old list's place (a
    // file mounted on its name). The records are still here, so the list
    // goes into the old file in place, as a save that never tried to
    // replace it would have written it.
    if (result == save_target::Result::replace_refused) {
        save_target::write_in_place_instead(target);
        result = write_list(target, head, work->buf);
    }
    if (result == save_target::Result::name_taken)
        std::puts("error opening node list for save");
    return result == save_target::Result::saved ? 0 : -1;
}
