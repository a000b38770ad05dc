// Node address list: reads a plain-text file of known nodes into a doubly
// linked list, and writes a list back in the same line format.
#pragma once

#include <cstdint>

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
std::uint32_t BEFE_nodeaddrlist_load(const char* path, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail);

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
//   complete and synced. From the moment the save returns 0, a power cut
//   leaves the new list under its name and nothing beside it, on any file
//   system, with a journal or without. A failed or killed save, or a power
//   cut during it, leaves the old list or the new one under the name,
//   whole (a new list: the new one or none), and beside it, only:
//   - "NAME.RANDOM.tmp", the new list complete, after a kill or a power cut
//     between naming the new file and renaming it over the old list (a
//     sync), or any time before the rename where the file system makes no
//     unnamed files or /proc is missing;
//   - "NAME.RANDOM.old", the old list, after a kill or a power cut between
//     the rename and the folder's sync after it: the old list keeps that
//     second name until the folder holds the new one on the disk, since on
//     a file system without a journal its freed inode could reach the disk
//     before the folder does;
//   - on a file system without a journal, the old list or the new one in
//     lost+found, where the check of the disk after a power cut finds it
//     without a name.
//   A new list on a file system that can neither rename without replacing
//   nor link (exFAT) is renamed after a look at its name: a file that takes
//   the name in the one system call between is replaced.
// Set-id bits that writing takes from the list come back after the last
// write, wherever the saver may set them, as long as the file still has the
// owner and group they were seen with. A save in place that fails gives
// back the room it took past the old end; one that fails before writing
// (the list is over the file-size limit) leaves the file untouched.
// Returns 0 on success and -1 on any failure, among them a list longer than
// the process's file-size limit, found before anything is written; a
// rename over the old list that fails, which keeps the old list; and a new
// file that took the list's name but could not be synced after it. Prints
// "error opening node list for save" on standard output first, and leaves
// the old list as it was, when the name can't be opened or is refused, no
// new file can be made for it (no space, no inodes, no descriptors), or what
// is at the name changes between the decision and the write: a file swapped
// in before it is opened, or a file that takes a new list's name meanwhile.
std::int32_t BEFE_nodeaddrlist_save(const char* path, const BEFE_nodeaddr* head);
