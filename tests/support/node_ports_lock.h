// One lock on the node's fixed ports for every process on this machine, so
// that two test runs, or a test run and a benchmark, never bind them at once.
#pragma once

// The lock file that every holder of the node's ports takes with flock(2).
// Shell scripts take it as `flock /tmp/befe-node-ports.lock COMMAND`.
inline constexpr const char* node_ports_lock_path = "/tmp/befe-node-ports.lock";

// Blocks until this process holds the lock, then keeps it until the process
// ends. Calling it again is harmless. Returns false when the lock file can't
// be opened or locked.
bool hold_node_ports_lock();
