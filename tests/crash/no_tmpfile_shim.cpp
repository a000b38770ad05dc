// no_tmpfile_shim: preloaded into a program, makes every open of an unnamed
// file (O_TMPFILE) fail with EOPNOTSUPP, as on a file system without them,
// and passes every other open on to the C library.
//
// Each refusal writes "no_tmpfile_shim: refused" to standard error, so the
// caller can tell that the program did ask for an unnamed file.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool refused(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE)
        return false;
    static const char note[] = "no_tmpfile_shim: refused\n";
    // A note that can't be written changes nothing about the refusal.
    const ssize_t written = write(STDERR_FILENO, note, sizeof note - 1);
    static_cast<void>(written);
    errno = EOPNOTSUPP;
    return true;
}

// The mode argument is there only when the flags ask for one.
mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenFunction>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return refused(flags) ? -1 : next(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenFunction>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return refused(flags) ? -1 : next(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenatFunction>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return refused(flags) ? -1 : next(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...)
{
    static const auto next = next_definition<OpenatFunction>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return refused(flags) ? -1 : next(folder, path, flags, mode);
}

// The checked entry points a build with _FORTIFY_SOURCE calls instead; they
// take no mode. Their names are the C library's, reserved or not.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __open_2(const char* path, int flags)
{
    return refused(flags) ? -1 : open(path, flags);
}

int __open64_2(const char* path, int flags)
{
    return refused(flags) ? -1 : open64(path, flags);
}

int __openat_2(int folder, const char* path, int flags)
{
    return refused(flags) ? -1 : openat(folder, path, flags);
}

int __openat64_2(int folder, const char* path, int flags)
{
    return refused(flags) ? -1 : openat64(folder, path, flags);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

} // extern "C"
