// The name a node list is saved under, resolved one component at a time on
// descriptors, so that the save decides on what it then opens and follows no
// link that another user planted for it.
#pragma once

#include <linux/limits.h>
#include <sys/stat.h>

namespace resolve_name {

struct Resolved {
    int folder_fd;           // O_PATH descriptor of the folder that holds name
    char name[NAME_MAX + 1]; // the name's last component, in that folder
    bool exists;             // something is at name, described by st
    // name is a link that /proc makes for a file a process holds open (where
    // /dev/stdout and /proc/self/fd/3 lead): only opening the link itself
    // reaches that file, which st describes.
    bool descriptor_name;
    struct stat st;        // what is at name; never a symbolic link
    struct stat folder_st; // the folder
    char rest[PATH_MAX];   // what is left of the name to resolve
    char link_text[PATH_MAX];
};

// Whether folder is sticky and every user may write it, as /tmp is: anyone
// may put a name there, and only its owner may take it away.
bool shared_sticky(const struct stat& folder);

// Whether entry, a file or link in folder, belongs to someone who is neither
// the saver nor the folder's owner, in a shared_sticky folder. Linux refuses
// to follow such a link (fs.protected_symlinks) or to open such a file with
// O_CREAT (fs.protected_regular): others may have planted it there for the
// saver.
bool planted_by_another(const struct stat& folder, const struct stat& entry);

// Resolves path from the current folder, or from the root when it starts
// with '/'. Symbolic links are followed by hand, at most 40 of them as Linux
// does, and one that planted_by_another describes is refused whatever the
// machine's settings say; links that /proc makes are left to the kernel.
// On success r.folder_fd is open and r.exists tells whether anything is at
// the name (a missing last component is a new file). Returns false, with
// errno set and nothing open, when the name can't be saved to: it is empty
// or a folder on the way is missing (ENOENT), it ends in a slash (EISDIR),
// a step on the way is no folder (ENOTDIR), it is too long once links are
// put in (ENAMETOOLONG), it has too many links (ELOOP), a link is refused
// (EACCES), or a call fails.
bool resolve(const char* path, Resolved& r);

} // namespace resolve_name
