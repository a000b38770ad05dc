// Ending a test's forked child.
#pragma once

// Ends the calling child process at once with status, as _exit does, after
// writing out the counters of a coverage build, which _exit would lose.
[[noreturn]] void end_child(int status);
