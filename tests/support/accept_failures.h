// Failures of accept that a test can't cause for real on a shared machine
// (the whole system out of files, the kernel out of buffers, a security
// module's denial, another process taking a peer between the node's wait and
// its accept), injected by an accept4 of the test binary's own that stands
// in for the C library's. Link accept_failures.cpp into the one test binary
// that needs it, never into a library: every accept4 of that binary goes
// through it.
#pragma once

// The next count calls to accept4, on any listener, fail with error and
// leave the peer queued, as the kernel does for most errors; a negative
// count fails every call until the next fail_accepts. Calls past them
// accept for real. Cancels everything set before, also by the calls below:
// fail_accepts(0, 0) ends them all.
void fail_accepts(int error, int count);

// As fail_accepts, but for calls on listener alone; what was set for other
// listeners stays.
void fail_accepts_on(int listener, int error, int count);

// Just before the next accept4 on listener, another accept takes the peer
// queued there and closes its connection, as another holder of the listener
// would; that call then goes on as it would have.
void take_peer_before_next_accept(int listener);

// As take_peer_before_next_accept, but that call then fails with error, as
// accept does (ECONNABORTED) when the connection it took off the queue had
// already aborted; error 0: it goes on as it would have. Sets a failure of
// one call for listener, as fail_accepts_on.
void lose_next_peer(int listener, int error);

// How many times accept4 has been called in this process.
int accept_calls();
