// Where a node list save writes: a new file that takes the target's place
// once it is complete, or the target itself.
#pragma once

#include <linux/limits.h>

#include <cstdint>

namespace save_target {

struct SaveTarget {
    int fd;                       // what the list is written to
    int folder_fd;                // the folder of a new file (O_PATH), or -1
    bool replace;                 // fd is a new file, to take final_path's place
    bool unnamed;                 // the new file has no name yet (O_TMPFILE)
    bool was_there;               // a file is at final_path, so a new one needs a rename
    bool cut_to_end;              // written in place from the start: cut the file after the list
    std::int64_t start;           // where the list starts in place
    std::uint64_t list_end;       // where it ends, once reserved
    char name[NAME_MAX + 1];      // final_path's last component
    char temp_name[NAME_MAX + 1]; // the new file's name in its folder, once it has one
    char final_path[PATH_MAX];    // the file the save is for, symbolic links followed
    char link_text[PATH_MAX];     // room to read a link into
};

// Opens what a save of path writes to. Returns false when nothing can be
// opened for it, or when a new file is needed and can't be made for any
// reason but the folder's rights (no space, no inodes, no descriptors).
bool open(const char* path, SaveTarget& target);

// Opens target.final_path in place, for a second try after finish reported
// replace_refused. Returns false when it can't be opened for writing.
bool open_in_place(SaveTarget& target);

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
    // old one's place; it is gone and the old list is as it was.
    replace_refused,
};

// Ends a save whose writes succeeded when written_ok is true: syncs and
// closes the file, and puts a new file in the target's place, or drops it
// when anything failed.
Result finish(SaveTarget& target, bool written_ok);

} // namespace save_target
