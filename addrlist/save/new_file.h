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

// How far the new file has come, which tells the cleanup what may go.
enum class Stage : std::uint8_t {
    none,
    // The new file exists, unnamed or under temp_name: dropping it loses
    // nothing.
    made,
    // The new file is under the list's name and the old list under
    // temp_name (exchanged) or old_name, but the folder may not say so on
    // the disk yet: no name may go.
    swapped,
    // The folder is synced: temp_name and old_name lead only to the old
    // list, and go.
    settled,
};

struct NewFile {
    int fd = -1;     // the new file, open for writing and locked; or -1
    int old_fd = -1; // the old list it replaces, open and locked; or -1
    Stage stage = Stage::none;
    bool unnamed = false;              // made without a name (O_TMPFILE), linked in at the end
    char temp_name[NAME_MAX + 1] = {}; // the new file's name while it has one, or
                                       // the old list's once exchanged; or ""
    char old_name[NAME_MAX + 1] = {};  // the old list's second name; or ""
};

// Puts into out the second name that a save gives the old list of the list
// called name, which st describes, where names can't be exchanged:
// "NAME.INODE.old", INODE the old list's inode number in 16 hexadecimal
// digits (NAME shortened where the whole would not fit).
void second_name(const char* name, const struct stat& st, char (&out)[NAME_MAX + 1]);

// Whether the regular file st, at name in folder, has exactly one name
// besides name, and it is its second_name: one that a killed save left,
// which makes the list no more shared than one with a single name.
bool only_second_name(int folder, const char* name, const struct stat& st);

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
    // have the old list's owner, group and mode by rights: the old list can
    // only be written in place.
    refused,
    failed,
};

// Makes a new file in folder for the list called name, and locks it. old
// describes the list it is to replace, or is null for a new list: over a
// list, the file is the saver's alone (0600) until it has old's owner, group
// and mode; a new list gets 0666 under the umask. Leaves nothing behind
// unless it gives made.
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
// - over the old list open at file.old_fd, whose name old describes, the new
//   file is named "NAME.RANDOM.tmp" (if it has no name yet) and synced once
//   named, then exchanged with the list in one step, which leaves the old
//   list in use under the temporary name. Where the file system can't
//   exchange names, the old list keeps its second_name (linked from old_fd
//   and checked to lead there) while the new file is renamed over it; where
//   it can have none (no hard links, no /proc), it is closed before the last
//   sync of the folder. The folder is synced; then the old list's names go
//   (its second_name from a killed save too) and it is synced, so that the
//   disk counts it free as its last name goes. What the exchange takes off
//   the name must be the old list: anything else goes back, and the save
//   fails. A rename is made only while the name leads to the old list;
// - a new list is linked under its name (unnamed) or renamed there without
//   replacing (named), synced, then the folder. Where the file system can
//   neither rename without replacing nor link, the name is looked at just
//   before a plain rename: a file that takes it in the one system call
//   between is replaced.
// From the moment this returns named, a power cut leaves the new list under
// its name and nothing beside it, on any file system. Whatever the result,
// ends as end does.
Named put_in_place(int folder, const char* name, const struct stat* old, NewFile& file);

// Ends the new file: removes what its stage lets go (the new file while it
// is only made; after the folder's sync, the old list's names, tried again
// when they failed to go) and keeps every name while the folder may not say
// on the disk where the lists are. Closes the new file and the old list.
void end(int folder, NewFile& file);

} // namespace new_file
