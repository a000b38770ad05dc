// Where a node list save writes: the one decision between replacing the
// list, writing it in place and refusing, made from what the name leads to
// before anything is written, and the writing in place itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "new_file.h"
#include "resolve_name.h"

namespace save_target {

struct SaveTarget {
    int fd = -1;                // what the list is written to
    int held_fd = -1;           // the list's own file, open and locked, until taken over
    bool replace = false;       // fd is new_file's, to take the name's place once complete
    bool regular = false;       // fd is a regular file: reserved, cut and synced
    bool cut_to_end = false;    // written in place from the start: what follows the list goes
    std::int64_t start = 0;     // where the list starts in fd
    std::uint64_t old_size = 0; // fd's size before the save, given back when it fails in place
    timespec old_mtime{};       // fd's modification time before the save
    std::uint64_t list_end = 0; // where the list ends, once measured
    bool took_room = false;     // room past the old end was reserved or written
    bool loading = false;       // loads kept the list locked: it may not be written in place
    new_file::NewFile new_file; // the new file, when the list is replaced
    resolve_name::Resolved where{};
};

// Decides what a save of path writes to, and opens it; target is fresh. A
// list's own file is locked first (list_lock::for_save), and the decision
// is made on what the name leads to once it is: should another save have
// replaced the list meanwhile, the name is resolved and locked again. The
// lock is held until finish. Returns false, with errno set and everything
// closed, when the save can't or must not go on.
bool open(const char* path, SaveTarget& target);

// Whether the process has a file-size limit (RLIMIT_FSIZE).
bool file_size_limited();

// Before a list of size bytes is written: makes sure it stays under the
// file-size limit, past which a write kills a process that has not ignored
// SIGXFSZ, and that a regular file written in place has disk space for it,
// so that a save that can't fit fails before the old bytes are touched.
// Returns false, with errno set, when it does not fit; then whatever room it
// took past the old end is given back.
bool reserve(SaveTarget& target, std::uint64_t size);

enum class Result : std::uint8_t {
    saved,
    failed,
    // A file came to a new list's name while the list was written; it was
    // not decided on, so it is left alone.
    name_taken,
};

// Ends a save, whose writes all succeeded when written_ok is true: a new
// file takes the list's place, or a file written in place is cut to the
// list, synced and given back its set-id bits (new_file::keep_set_id).
// After a failure, a new file is dropped, and a file written in place gives
// back the room the save took past its old end, and its set-id bits; one
// that neither grew nor had room taken is not touched at all (size, mode and
// times as they were). Closes everything.
Result finish(SaveTarget& target, bool written_ok);

} // namespace save_target
