// The new file that replaces a node list whole: made beside the list, given
// the old list's owner and mode, synced, then given the list's name, so that
// neither a kill nor a power cut leaves a half-written list under the name.
#pragma once

#include <linux/limits.h>
#include <sys/stat.h>

#include <cstdint>

namespace new_file {

struct NewFile {
    int fd = -1;                       // open for writing; -1 when there is none
    bool unnamed = false;              // made without a name (O_TMPFILE), linked in at the end
    bool over_old = false;             // replaces a list at the name, rather than making a new one
    char temp_name[NAME_MAX + 1] = {}; // its own name in the folder while it has one; or ""
};

// Whether folder lets no name in it be removed (append-only): neither an old
// list nor a named new file there could give way.
bool folder_keeps_names(int folder);

// Writing to a file takes its set-id bits away from any writer but root:
// gives the file at fd mode again when writing changed it (mode 0: no mode
// to keep). Returns false when it can't.
bool keep_mode(int fd, mode_t mode);

enum class Made : std::uint8_t {
    made,
    // The folder takes no new file from this saver, or the new file can't
    // have the old list's owner, group and mode: the old list can only be
    // written in place.
    refused,
    failed,
};

// Makes a new file in folder for the list called name. old describes the
// list it is to replace, or is null for a new list: over a list, the file
// is the saver's alone (0600) until it has old's owner, group and mode; a
// new list gets 0666 under the umask. Leaves nothing behind unless it gives
// made.
Made make(int folder, const char* name, const struct stat* old, NewFile& file);

enum class Named : std::uint8_t {
    named,
    failed,
    // A file came to a new list's name after the save decided on it; it is
    // left alone.
    name_taken,
};

// Ends the new file once the whole list is written to it: keeps its mode
// (keep_mode), syncs it, gives it the list's name, syncs it again (its link
// count and name changed) and then the folder, so that from the moment this
// returns named a power cut leaves the new list under its name, on any file
// system.
// Drops the new file when any step fails. Closes it.
Named put_in_place(int folder, const char* name, mode_t mode, NewFile& file);

// Drops the new file of a save that failed, and closes it.
void discard(int folder, NewFile& file);

} // namespace new_file
