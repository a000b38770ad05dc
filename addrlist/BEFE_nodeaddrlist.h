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
// A regular file is read under a shared lock on it (fcntl's open file
// description locks), for which the load waits while a save of the list
// holds it: it reads one whole list (see BEFE_nodeaddrlist_save).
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
// Saves of one list take turns: a save takes an exclusive lock on the list's
// file (fcntl's open file description locks, which a kill releases, so none
// is ever left stale) before it decides, decides on the file the name leads
// to once it holds it, and holds it until it returns, and a load holds a
// shared one while it reads. So no save sees another's steps, a load reads
// one whole list whether the list is replaced or written in place, and the
// list under the name at the end is the one saved last. (Where there is no
// list yet there is nothing to lock: of two saves at once, the one that
// names its file second fails, below.) Loads that hold the list locked for
// 2 seconds in all (another user who may only read it can hold it so for
// good) stop the wait: a list to be replaced is replaced all the same, which
// leaves what they read alone; one to be written in place is not, and the
// save fails. Where the file system keeps no locks (NFS without its lock
// service), saves and loads go on without them, and may then see each
// other's steps: a save in place may mix with a load, and two saves each
// leave a whole list or fail.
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
//   whose new file may not have its owner, group and mode (EPERM, EACCES,
//   EROFS; any other failure fails the save). A file that standard output or
//   error writes to gets the list after what the program has printed there.
//   No old byte is overwritten before room for the whole list is made
//   (reserved, or written past the old end where the file system can't
//   reserve). A kill while the list is written leaves the start of the new
//   list over the rest of the old one. A power cut leaves more: the disk
//   writes the file's blocks in any order, so each block may hold the new
//   list's bytes or the old one's, and where the file grew, the new list's
//   bytes or zeros; its length is the old list's, the new one's, or between
//   the two (a check of the disk may round it up to a whole block, with
//   zeros).
// - Made whole, any other list and a new one: the list goes to a new file in
//   the same folder with the old file's owner, group and mode (a new list
//   gets the usual mode under the umask), which gets the name only once
//   complete and synced. A second name that a killed save of the list left
//   ("NAME.INODE.old", below) doesn't count as a name: a list whose one other
//   name is that is made whole, in a sticky folder that every user may write
//   only if it is the saver's own, and the save removes it. From the moment
//   the save returns 0, a power cut leaves the new list under its name and
//   nothing beside it, on any file system, with a journal or without. A
//   failed or killed save, or a power cut during it, leaves the old list or
//   the new one under the name, whole (a new list: the new one or none), and
//   beside it, only:
//   - "NAME.RANDOM.tmp" (RANDOM 16 random hexadecimal digits), the new file,
//     until the save puts it under the name: the new list, complete, where
//     the file system makes unnamed files (it is named after its sync); where
//     it makes none, or /proc is missing, the file has this name from the
//     start, so a kill before its sync may leave it empty or with part of
//     the list, and a power cut before its sync, zeros too. Once exchanged
//     with the list, until the save removes it after the folder's sync: the
//     old list, whole; a save whose folder sync fails then returns -1 and
//     leaves it so, with the new list under the name. A later save can't
//     tell one that a killed save left from one a save of another process
//     is making: nothing removes it, and it may be removed by hand while no
//     save of the list runs;
//   - "NAME.INODE.old" (INODE the old list's inode number in 16 hexadecimal
//     digits), the old list, whole, where the file system can't exchange two
//     names (ext2's own driver, FUSE, NFS): from its link, before the rename,
//     until the save removes it after the folder's sync (a save that fails
//     before its rename removes the one it made, unless that fails too).
//     The next save of the list removes one that a save killed or failed
//     before its rename left; one left by a kill after the rename holds a
//     list no longer under the name, and may be removed by hand like a
//     ".tmp";
//   - on a FUSE file system (exFAT), ".fuse_hidden" and digits: the old
//     list, whole, which the FUSE layer names so while a process holds it
//     open after the rename. It goes when the save closes it, unless another
//     process (a load that began before the save) still holds it: then it
//     goes when that process closes it, and a power cut before leaves it for
//     good, to be removed by hand;
//   - on a file system without a journal, a file in lost+found, where the
//     check of the disk after a power cut finds one in use without a name:
//     the old list, or the new file (the new list, part of it, or zeros).
//     It is the disk's owner's to look at and remove.
//   A new list on a file system that can neither rename without replacing
//   nor link (exFAT) is renamed after a look at its name: a file that takes
//   the name in the one system call between is replaced.
// Set-id bits that writing takes from the list come back after the last
// write, wherever the saver may set them, as long as the file still has the
// owner and group they were seen with. A save in place that fails while it
// writes gives back all the room it took past the old end, even where a
// reservation failed part way, but for blocks of the file's own map of its
// blocks: where a reservation took the free space in more pieces than the
// inode maps by itself, ext4 keeps the block or two its extent tree grew
// by, which stay the file's. One that fails before writing leaves the file
// as it was: its size, set-id bits and, wherever the saver may set it,
// modification time (untouched when it reserved nothing past the end, as
// when the list is over the file-size limit). One that fails once the list
// is wholly written (its cut, sync or close) leaves the new list, followed
// by the old list's tail where the cut failed.
// Returns 0 on success and -1 on any failure, among them a list longer than
// the process's file-size limit, found before anything is written; a
// rename over the old list that fails, which keeps the old list; something
// other than the old list (a folder, a device, another file) put under the
// name behind the saves' backs just before the new file takes its place,
// which goes back under the name; and a new file that took the list's name
// but could not be synced after it, or whose temporary or second name could
// not be removed after it (it is tried twice; one that stays holds the old
// list). Prints "error opening node list for save" on standard output first,
// and leaves the old list as it was, when the name can't be opened or is
// refused, it became a symbolic link between the save's look at it and its
// open (which does not follow it), no new file can be made for it (no
// space, no inodes, no descriptors), a list to be written in place stays
// locked by loads, or a file takes a new list's name while the list is
// written. A file that took the name's place before the save locked it is
// decided on afresh.
BEFE_NODEADDRLIST_EXPORT std::int32_t BEFE_nodeaddrlist_save(const char* path,
                                                             const BEFE_nodeaddr* head);
