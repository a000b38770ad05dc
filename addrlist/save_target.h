// Where a node list save writes: a new file that replaces the target whole
// once it is complete, or the target itself where it can't be replaced.
#pragma once

#include <climits>
#include <cstdint>

namespace save_target {

struct SaveTarget {
    int fd;       // open for writing while the save runs
    bool replace; // fd is a new file, to be renamed over final_path
    // The file the save is for, symbolic links followed; set when a file
    // or nothing is there, to be replaced or created.
    char final_path[PATH_MAX];
    char temp_path[PATH_MAX];
};

// Opens what a save of path writes to, into target.
// A new file beside the target, to replace it whole, is made for a regular
// file (also one reached through symbolic links, which stay) and for a path
// where nothing is yet; it gets the old file's owner, group and mode, or the
// usual mode under the umask. The target is opened in place instead,
// truncated, or created where it is missing:
// - when path starts with "/dev/" or "/proc/", or names no regular file (a
//   device, a pipe, a link to a missing file);
// - when the file has more than one name, or is standard input;
// - when the new file can't take the old one's owner and group, the folder
//   takes no new file, or the file is another user's in a sticky folder
//   that is not the saver's either.
// A file that standard output or standard error writes to is written
// through a copy of that descriptor, after what is already there; the
// stream's buffered output is written first. A file
// that could not be written in place is never replaced. Returns false when
// nothing can be opened for writing.
bool open(const char* path, SaveTarget& target);

// Opens the file a new file was to replace, target.final_path, in place and
// truncated, for a second try after finish reported replace_refused.
// Returns false when it can't be opened for writing.
bool open_in_place(SaveTarget& target);

enum class Result : std::uint8_t {
    saved,
    failed,
    // The list was complete in the new file, but the rename over the old
    // one was refused; the new file is removed and the old list is as it
    // was. Writing in place may still work.
    replace_refused,
};

// Ends a save opened by open or open_in_place, whose writes succeeded when
// written_ok is true: syncs a regular file, closes it, and renames a new
// file over the target, or removes the new file when anything failed.
Result finish(SaveTarget& target, bool written_ok);

} // namespace save_target
