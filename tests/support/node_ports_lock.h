// One lock on the node's fixed ports for every process on this machine, so
// that two test runs, or a test run and a benchmark, never bind them at once.
#pragma once

#include <chrono>
#include <string>

// The lock file that every holder of the node's ports takes with flock(2).
// Shell scripts take it as `flock /tmp/befe-node-ports.lock COMMAND`.
inline constexpr const char* node_ports_lock_path = "/tmp/befe-node-ports.lock";

// Blocks until this process holds the lock, then keeps it until
// release_node_ports_lock or the end of the process. Calling it again while
// the lock is held is harmless. Returns false when the lock file can't be
// opened or locked.
bool hold_node_ports_lock();

// As hold_node_ports_lock, but gives up once patience has passed and returns
// false without the lock. flock has no time limit of its own, so this asks
// for the lock again every node_ports_retry_every.
bool hold_node_ports_lock_within(std::chrono::milliseconds patience);
inline constexpr auto node_ports_retry_every = std::chrono::milliseconds(20);

// How long a program that takes the lock run after run (a benchmark) waits
// between releasing it and taking it again: flock hands the lock to no one,
// so without the pause a waiting test would never get its turn.
inline constexpr auto node_ports_turn = std::chrono::milliseconds(100);

// Lets the lock go, if this process holds it.
void release_node_ports_lock();

// Who holds the lock, as "process PID (NAME)", from /proc/locks; empty when
// nobody does or it can't be learnt.
std::string node_ports_lock_holder();

// For a node test, before it binds the ports: takes the lock within
// patience, which must leave the test the rest of its time limit. When the
// lock stays busy, marks the running test skipped with a message that names
// the wait and the holder, and returns false; the caller then returns at
// once.
bool hold_node_ports_or_skip(std::chrono::seconds patience);
