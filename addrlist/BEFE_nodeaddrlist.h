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
// only.
// A regular file, or a new one, is replaced whole, whatever folder it is in:
// the list goes to a new file in the same folder that gets its name only
// once complete and synced, with the old file's owner, group and mode (a new
// list gets the usual mode under the umask). A failed or killed save leaves
// the old list or the new one, and no other file, with two exceptions that
// leave a "NAME.PID-N.tmp" beside it: a kill in the instant between naming
// the complete new file and renaming it over the old list, and any kill on
// a file system without unnamed files. Symbolic links are followed and stay.
// The target is written in place instead where replacing it would change
// what else leads to it, or where the folder's rights refuse:
// - it is no regular file (a device, a pipe, a link to a missing file), or
//   a name for a descriptor a process holds (/dev/stdout, /dev/fd/N,
//   /proc/PID/fd/N, however reached);
// - it has several names, or a standard stream is open on it;
// - the folder takes no new file or refuses the rename, the new file can't
//   be given the old one's owner and group, or the file is another user's
//   in a sticky folder that is not the saver's either.
// In place, a regular file is overwritten only once room for the whole list
// is reserved; a file that standard output or error writes to gets the list
// after what the program has printed there.
// Returns 0 on success and -1 on any failure, among them a list longer than
// the process's file-size limit, found before anything is written. When the
// target can't be opened, its links lead to a name longer than PATH_MAX, or
// no new file can be made for it (no space, no inodes, no descriptors),
// prints "error opening node list for save" on standard output first; the
// old list stays as it was.
std::int32_t BEFE_nodeaddrlist_save(const char* path, const BEFE_nodeaddr* head);
