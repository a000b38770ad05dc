// Where a node list save writes: a new file that replaces the target whole
// once it is complete, or the target itself where it can't be replaced.
#pragma once

#include <climits>

namespace save_target {

struct SaveTarget {
    int fd;       // open for writing while the save runs
    bool replace; // fd is a new file, to be renamed over final_path
    char final_path[PATH_MAX];
    char temp_path[PATH_MAX];
};

// Opens what a save of path writes to, into target. A regular file, also
// one reached through symbolic links (which stay), gets a new file beside
// it with its owner and mode; a path where nothing is yet gets a new file
// with the usual mode under the umask. Where the folder takes no new file,
// and for anything else (a device, a pipe, a link to a missing file), path
// is opened in place, created or truncated. A file that could not be
// written in place is never replaced. Returns false when nothing can be
// opened for writing.
bool open(const char* path, SaveTarget& target);

// Ends a save opened by open, whose writes succeeded when written_ok is
// true: syncs a regular file, closes it, and renames a new file over the
// target, or removes the new file when anything failed. Returns true when
// the whole save succeeded.
bool finish(SaveTarget& target, bool written_ok);

} // namespace save_target
