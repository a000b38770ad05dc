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
// sign and one or more decimal digits); port keeps the low 16 bits and info
// the low 32 bits of the two's complement value, so "-1" reads as 65535 and
// as 0xFFFFFFFF. Text after the third token is ignored.
// Returns the number of records appended. Loading stops, keeping the records
// appended so far, at the first line that is longer than
// BEFE_NODEADDR_LINE_MAX characters (whatever it holds) or that holds no
// complete record, at a read error, or when a record can't be allocated.
// When the file can't be opened, prints "error reading node list" on
// standard output, returns 0 and leaves the list as it was.
// Each record is allocated with new; the caller owns the list and frees each
// record with delete.
std::uint32_t BEFE_nodeaddrlist_load(const char* path, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail);

// Writes the list that starts at head (following next; null writes an empty
// file) to path, one "host port info\n" line per record with port and info
// as unsigned decimals: what the loader reads back unchanged.
// A regular file (also one reached through symbolic links, which stay) is
// replaced whole: the list goes to a new file in the same folder, which is
// synced, given the old file's owner, group and mode (a new file gets the
// usual mode under the umask) and renamed over the old one, so a failed save
// leaves the old list as it was.
// The target is written in place instead (truncated, or created where it is
// missing; a failed save may then leave part of the list) when:
// - path starts with "/dev/" or "/proc/" (devices and open descriptors), or
//   names no regular file: a device, a pipe, a link to a missing file;
// - the file has more than one name (hard links), so that all of them show
//   the new list;
// - the file is open as standard input;
// - the new file can't be given the old one's owner and group (only root may
//   give a file away), or the folder takes no new file;
// - the file is another user's, in a sticky folder (as /tmp is) that is not
//   the saver's either, which lets only those two owners replace it;
// - the rename is refused (EPERM, EACCES, EBUSY for a file mounted on its
//   name, EXDEV): the new file is removed and the list is written again, in
//   place.
// A file open as standard output or standard error gets the list through
// that descriptor, after what the program has already printed there (the
// stream's buffered output is written first).
// A file that can't be written in place (a read-only one) is not replaced
// either.
// Returns 0 on success and -1 if any write, sync, close or rename fails.
// When the target can't be opened for writing, prints "error opening node
// list for save" on standard output and returns -1. Reads the list only.
std::int32_t BEFE_nodeaddrlist_save(const char* path, const BEFE_nodeaddr* head);
