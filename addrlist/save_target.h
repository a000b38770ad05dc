// Where a node list save writes: a new file that takes the list's place once
// it is complete, or the list's own file, written in place.
#pragma once

#include <linux/limits.h>

#include <cstdint>

#include "resolve_name.h"

namespace save_target {

struct SaveTarget {
    int fd;                       // what the list is written to
    int in_place_fd;              // the old list, open to be written in place should
                                  // the new file not take its place; or -1
    bool replace;                 // fd is a new file, to take the name's place
    bool unnamed;                 // the new file has no name yet (O_TMPFILE)
    bool regular;                 // fd is a regular file: reserved, cut and synced
    bool cut_to_end;              // written in place from the start: cut the file after the list
    std::int64_t start;           // where the list starts in fd
    std::uint64_t old_size;       // fd's size before the save, given back when it fails in place
    std::uint64_t list_end;       // where the list ends, once measured
    char temp_name[NAME_MAX + 1]; // the new file's name in the folder, while it has one
    resolve_name::Resolved where; // the name resolved, and what the save found there
};

// Decides what a save of path writes to, and opens it. Returns false, with
// everything closed, when the save can't or must not go on.
bool open(const char* path, SaveTarget& target);

// Whether the process has a file-size limit (RLIMIT_FSIZE).
bool file_size_limited();

// Before a list of size bytes is written: makes sure it stays under the
// file-size limit, past which a write kills a process that has not ignored
// SIGXFSZ, and that a regular file written in place has disk space for it,
// so that a save that can't fit fails before the old bytes are touched.
// Returns false, with errno set, when it does not fit.
bool reserve(SaveTarget& target, std::uint64_t size);

enum class Result : std::uint8_t {
    saved,
    failed,
    // The new file was complete, but the folder refused to let it take the
    // old one's place; it is gone, the old list is as it was and still open:
    // write_in_place_instead makes it the target.
    replace_refused,
    // A file came to a new list's name while the list was written; it was
    // not decided on, so it is left alone, and so is the new list.
    name_taken,
};

// Ends a save whose writes succeeded when written_ok is true: syncs the
// file, and puts a new file in the list's place or drops it when anything
// failed. Closes everything, unless the result is replace_refused.
Result finish(SaveTarget& target, bool written_ok);

// After finish gave replace_refused: the old list, open since the decision,
// becomes what the list is written to, in place.
void write_in_place_instead(SaveTarget& target);

} // namespace save_target
