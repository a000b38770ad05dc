// An accept of the test binary's own: the node's calls bind to it rather
// than to the C library's, so a test can make them fail without touching
// the node's source.
#include "accept_failures.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

int injected_error = 0;
int failures_left = 0;
int calls = 0;

} // namespace

void fail_accepts(int error, int count)
{
    injected_error = error;
    failures_left = count;
}

int accept_calls()
{
    return calls;
}

// The C library's header names the parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int accept(int listener, sockaddr* addr, socklen_t* addr_len)
{
    ++calls;
    if (failures_left != 0) {
        if (failures_left > 0)
            --failures_left;
        errno = injected_error;
        return -1;
    }
    // The next accept in lookup order: the C library's, or a sanitizer's
    // that wraps it.
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static const auto next_accept = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
    return next_accept(listener, addr, addr_len);
}
