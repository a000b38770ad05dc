// Failures of accept that a test can't cause for real on a shared machine
// (the whole system out of files, the kernel out of buffers), injected by an
// accept of the test binary's own that stands in for the C library's. Link
// accept_failures.cpp into the one test binary that needs it, never into a
// library: every accept of that binary goes through it.
#pragma once

// The next count calls to accept fail with error and leave the peer queued,
// as the kernel does for these errors; a negative count fails every call
// until the next fail_accepts. Calls past them accept for real.
void fail_accepts(int error, int count);

// How many times accept has been called in this process.
int accept_calls();
