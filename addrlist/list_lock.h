// Loads and saves of one node list take turns through advisory locks on the
// list's own file: open file description locks, which only the descriptor
// that took them holds, which no other close in the process drops, and which
// a kill releases, so that nothing stale is ever left beside a list.
#pragma once

#include <cstdint>

namespace list_lock {

// Takes a shared lock on the list open at fd before a load reads it, waiting
// as long as a save holds the list. Only regular files are locked; where the
// file system keeps no locks, the load goes on without. The lock goes when
// fd is closed.
void for_load(int fd);

enum class Taken : std::uint8_t {
    held,     // the save holds the list's lock alone
    loading,  // loads kept the list locked for all of save_patience_ms: the
              // save goes on without the lock on the list's bytes
    no_locks, // the file system keeps no locks (ENOLCK, as NFS without its
              // lock service): the save goes on without
};

// How long a save waits for loads that hold its list before it gives up the
// lock (Taken::loading). Saves that hold it are waited for as long as they
// take: a save ends, and only a user who may write the list can hold it so.
inline constexpr int save_patience_ms = 2000;

// Takes the exclusive lock on the list open for writing at fd for a save.
// New loads wait from the moment the save asks for it, so that loads one
// after the other can't keep a save out. The lock goes when fd is closed.
Taken for_save(int fd);

} // namespace list_lock
