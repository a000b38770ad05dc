// Node address list: reads a plain-text file of known nodes into a doubly
// linked list, and writes a list back in the same line format.
#pragma once

#include <cstdint>

#include "BEFE_nodeaddrlist_export.h"

// One known node. A file line reads "host port info".
struct BEFE_nodeaddr {
    char host[256];      // terminated text of at most 255 characters, no white space
    std::int32_t info;   // stored and written back, nothing more; written as unsigned
    std::uint16_t port;  // 0 to 65535
    BEFE_nodeaddr* prev; // previous record; null for the first one
    BEFE_nodeaddr* next; // next record; null for the last one
};

// Longest line the reader takes, not counting its '\n'; a longer line holds
// no record.
inline constexpr std::uint32_t BEFE_NODEADDR_LINE_MAX = 511;

// Reads the node list file at path and appends one record per record line to
// the caller's list given by head and tail (both null for an empty list):
// the first new record goes after tail, or becomes head when head is null,
// and tail ends on the last new record. Records link both ways.
// File format: lines ended by '\n' (a last line without one counts); blanks
// inside a line are space, '\t', '\r', '\v' and '\f'. A line that holds only
// blanks is skipped. Otherwise the line's first three blank-separated tokens
// are host (1 to 255 characters, no NUL byte), port and info (an optional
// sign and one or more decimal digits, nothing else); port keeps the low 16
// bits and info the low 32 bits of the two's complement value, so "-1" reads
// as 65535 and as 0xFFFFFFFF. Text after the third token is ignored.
// Returns the number of records appended. Loading stops, keeping the records
// appended so far, at the first line that is longer than
// BEFE_NODEADDR_LINE_MAX characters (whatever it holds) or that holds no
// complete record, at a read error (the whole lines read before it count),
// or when a record can't be allocated.
// When the file can't be opened, or fails to read before giving a record (a
// folder), prints "error reading node list" on standard output, returns 0
// and leaves the list as it was.
// Each record is allocated with new; the caller owns the list and frees each
// record with delete.
BEFE_NODEADDRLIST_EXPORT std::uint32_t
BEFE_nodeaddrlist_load(const char* path, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail);

// Writes the list that starts at head (following next; null writes an empty
// file) to path, one "host port info\n" line per record with port and info
// as unsigned decimals: what the loader reads back unchanged. Reads the list
// only. Symbolic links in path are followed and stay.
// What the name leads to decides, once and before anything is written,
// whether the list is refused, written in place or made whole:
// - Refused: a folder; and in a sticky folder that every user may write (as
//   /tmp is), a link or a file that belongs to neither the saver nor the
//   folder's owner, or a regular file with more than one name, for root too.
//   Another user may have planted it there to have the list written where
//   they choose; Linux's own guards (fs.protected_symlinks,
//   fs.protected_regular, fs.protected_hardlinks) refuse the like, and here
//   the refusal holds whatever the machine's settings.
// - Written in place, where replacing the file would change what else leads
//   to it or the folder won't let it go: what is no regular file (a device,
//   a pipe); a name for a descriptor a process holds (/dev/stdout, /dev/fd/N,
//   /proc/PID/fd/N, however reached); a file with several names, one a
//   standard stream is open on, or one mounted on its name; a list in a
//   folder that lets no name go (append-only), that takes no new file from
//   the saver, or whose sticky bit keeps the saver from replacing it; a list
//   whose new file could not have its owner, group and mode. A file that
//   standard output or error writes to gets the list after what the program
//   has printed there. No old byte is overwritten before room for the whole
//   list is made (reserved, or written past the old end where the file
//   system can't reserve). A kill while the list is written leaves the
//   start of the new list over the rest of the old one. A power cut leaves
//   more: the disk writes the file's blocks in any order, so each block may
//   hold the new list's bytes or the old one's, and where the file grew,
//   the new list's bytes or zeros; its length is the old list's, the new
//   one's, or between the two (a check of the disk may round it up to a
//   whole block, with zeros).
// - Made whole, any other list and a new one: the list goes to a new file in
//   the same folder with the old file's owner, group and mode (a new list
//   gets the usual mode under the umask), which gets the name only once
//   complete and synced. Second names that saves of the list gave it and
//   did not remove ("NAME.RANDOM.old", below, left by a kill or by a save
//   running meanwhile) don't count as names: a list whose other names are
//   all such is made whole, in a sticky folder that every user may write
//   only if it is the saver's own, and the save removes them. From the
//   moment the save returns 0, a power cut leaves the new list under its
//   name and nothing beside it, on any file system, with a journal or
//   without. A failed or killed save, or a power cut during it, leaves the
//   old list or the new one under the name, whole (a new list: the new one
//   or none), and beside it, only (RANDOM is 16 hexadecimal digits):
//   - "NAME.RANDOM.tmp", the new file, until the save puts it under the
//     name: the new list, complete, where the file system makes unnamed
//     files (it is named after its sync); where it makes none, or /proc is
//     missing, the file has this name from the start, so a kill before its
//     sync may leave it empty or with part of the list, and a power cut
//     before its sync, zeros too. Once exchanged with the list, until the
//     save removes it: the old list, whole. A later save can't tell one that
//     a killed save left from one a save is using: nothing removes it, and
//     it may be removed by hand while no save of the list runs;
//   - "NAME.RANDOM.old", the old list, whole, where the file system can't
//     exchange two names (ext2's own driver, FUSE, NFS): from its link,
//     before the rename, until the save removes it after the folder's sync.
//     The next save of the list removes one that a save killed before its
//     rename left on the list's own file; one left by a kill after the
//     rename holds a list no longer under the name, and may be removed by
//     hand like a ".tmp";
//   - on a FUSE file system (exFAT), ".fuse_hidden" and digits: the old
//     list, whole, which the FUSE layer names so while the save holds it
//     open after the rename; it goes when the save closes it;
//   - on a file system without a journal, a file in lost+found, where the
//     check of the disk after a power cut finds one in use without a name:
//     the old list, or the new file (the new list, part of it, or zeros).
//     It is the disk's owner's to look at and remove.
//   A new list on a file system that can neither rename without replacing
//   nor link (exFAT) is renamed after a look at its name: a file that takes
//   the name in the one system call between is replaced.
// Saves of one name that run at once each return 0 or fail with a whole
// list under the name, which ends with the list put there last; a load
// meanwhile reads one whole list. No save writes in place for a name that
// another save gave the list.
// Set-id bits that writing takes from the list come back after the last
// write, wherever the saver may set them, as long as the file still has the
// owner and group they were seen with. A save in place that fails gives
// back all the room it took past the old end, even where a reservation
// failed part way; one that fails before writing leaves the file as it
// was: its size, set-id bits and, wherever the saver may set it,
// modification time (untouched when it reserved nothing past the end, as
// when the list is over the file-size limit).
// Returns 0 on success and -1 on any failure, among them a list longer than
// the process's file-size limit, found before anything is written; a
// rename over the old list that fails, which keeps the old list; and a new
// file that took the list's name but could not be synced after it, or
// whose temporary or second name could not be removed after it (it is
// tried twice; one that stays holds the old list). Prints
// "error opening node list for save" on standard output first, and leaves
// the old list as it was, when the name can't be opened or is refused, no
// new file can be made for it (no space, no inodes, no descriptors), or what
// is at the name changes between the decision and the write: a file swapped
// in before it is opened, or a file that takes a new list's name meanwhile.
BEFE_NODEADDRLIST_EXPORT std::int32_t BEFE_nodeaddrlist_save(const char* path,
                                                             const BEFE_nodeaddr* head);
