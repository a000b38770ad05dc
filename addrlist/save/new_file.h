// The new file that replaces a node list whole: made beside the list, given
// the old list's owner and mode, synced, then given the list's name, so that
// neither a kill nor a power cut leaves a half-written list under the name.
// addrlist/save/README.md walks through the steps and what a power cut after
// each one leaves.
#pragma once

#include <linux/limits.h>
#include <sys/stat.h>

#include <cstdint>

namespace new_file {

struct NewFile {
    int fd = -1;           // open for writing; -1 when there is none
    bool unnamed = false;  // made without a name (O_TMPFILE), linked in at the end
    bool over_old = false; // replaces a list at the name, rather than making a new one
    char temp_name[NAME_MAX + 1] =
        {}; // its name while it has one (the old list's once exchanged); or ""
    char old_name[NAME_MAX + 1] = {}; // the old list's second name while it has one; or ""
    int old_fd = -1;                  // the old list the save takes off the name, open; or -1
};

// Whether every name of the regular file st, at name in folder, other than
// name itself is a second name that a save of this list gave the old list
// ("NAME.RANDOM.old") and did not get to remove (it was killed): such a list
// is no more shared than one with a single name. False when the folder
// can't be read.
bool only_old_list_names(int folder, const char* name, const struct stat& st);

// Whether folder lets no name in it be removed (append-only): neither an old
// list nor a named new file there could give way.
bool folder_keeps_names(int folder);

// Writing to a file takes its set-id bits away from any writer but root, and
// so does a change of owner: gives the file at fd back the set-id bits of
// seen, the file the save decided on, when they are gone and the file still
// has seen's owner and group; given to someone else meanwhile, it keeps them
// cleared. seen null (a new list): nothing to keep. Returns false when the
// bits are to come back and can't.
bool keep_set_id(int fd, const struct stat* seen);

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

// Ends the new file once the whole list is written to it: keeps its set-id
// bits (keep_set_id with old, null for a new list), syncs it, and gives it
// the list's name in an order of syncs that never lets a name of the list
// lead to an inode the disk counts as free:
// - over an old list, the new file is named "NAME.RANDOM.tmp" (if it has no
//   name yet) and synced once named, then exchanged with the list in one
//   step, which leaves the old list in use under the temporary name; the
//   folder is synced, the temporary name removed and the file it took off
//   the list's name synced, so that the disk counts it free as its last
//   name goes. Where the file system can't exchange names, the old list
//   gets a second name, "NAME.RANDOM.old", linked from old_fd (the file the
//   save decided on) and checked to lead there, which keeps it in use from
//   the rename until the folder is synced; then it goes the same way.
//   Where the second name can't be made (no hard links, no /proc), the old
//   list is closed before the last sync of the folder. Second names that
//   killed saves left on the old list (only_old_list_names) go too;
// - a new list is linked under its name (unnamed) or renamed there without
//   replacing (named), synced, then the folder. Where the file system can
//   neither rename without replacing nor link, the name is looked at just
//   before a plain rename: a file that takes it in the one system call
//   between is replaced.
// From the moment this returns named, a power cut leaves the new list under
// its name and nothing beside it, on any file system. Drops the new file
// (and the old list's second name) when any step fails, trying again to
// remove a name whose removal failed. Closes it.
Named put_in_place(int folder, const char* name, const struct stat* old, NewFile& file);

// Drops the new file of a save that failed, and the old list's second name
// if it has one, and closes it.
void discard(int folder, NewFile& file);

} // namespace new_file
