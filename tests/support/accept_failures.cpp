// An accept4 of the test binary's own: the node's calls bind to it rather
// than to the C library's, so a test can make them fail without touching
// the node's source.
#include "accept_failures.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A failure to inject on the accepts of listener; -1: of every listener.
struct Failure {
    int listener = -1;
    int error = 0;
    int left = 0; // calls still to fail; negative: all of them
};

Failure any_listener;
Failure per_listener[2]; // the node has two listeners
int taken_before_accept_on = -1;
int calls = 0;

// Counts one call against failure when it applies to listener; true if the
// call is to fail.
bool fails(Failure& failure, int listener)
{
    if (failure.left == 0 || (failure.listener != -1 && failure.listener != listener))
        return false;
    if (failure.left > 0)
        --failure.left;
    errno = failure.error;
    return true;
}

using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

// The next accept4 in lookup order: the C library's, or a sanitizer's that
// wraps it.
Accept4 next_accept4()
{
    static const auto next = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    return next;
}

} // namespace

void fail_accepts(int error, int count)
{
    for (Failure& failure : per_listener)
        failure = {};
    any_listener = {-1, error, count};
    taken_before_accept_on = -1;
}

void fail_accepts_on(int listener, int error, int count)
{
    // The entry already set for listener, else a spent one.
    Failure* entry = &per_listener[0];
    for (Failure& failure : per_listener) {
        if (failure.listener == listener) {
            entry = &failure;
            break;
        }
        if (failure.left == 0)
            entry = &failure;
    }
    *entry = {listener, error, count};
}

void take_peer_before_next_accept(int listener)
{
    taken_before_accept_on = listener;
}

void lose_next_peer(int listener, int error)
{
    take_peer_before_next_accept(listener);
    if (error != 0)
        fail_accepts_on(listener, error, 1);
}

int accept_calls()
{
    return calls;
}

// The C library's header names the parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int accept4(int listener, sockaddr* addr, socklen_t* addr_len, int flags)
{
    ++calls;
    if (listener == taken_before_accept_on) {
        taken_before_accept_on = -1;
        const int taken = next_accept4()(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0)
            close(taken);
    }
    if (fails(any_listener, listener))
        return -1;
    for (Failure& failure : per_listener) {
        if (fails(failure, listener))
            return -1;
    }
    return next_accept4()(listener, addr, addr_len, flags);
}
