// Ending a test's forked child without losing its coverage counters.
#include "support/end_child.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#ifdef BEFE_COVERAGE
extern "C" void __gcov_dump(); // NOLINT(bugprone-reserved-identifier): gcov's own
#endif

void end_child(int status)
{
#ifdef BEFE_COVERAGE
    // The counters must not meet a file-size limit that the child's test set.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    __gcov_dump();
#endif
    _exit(status);
}
