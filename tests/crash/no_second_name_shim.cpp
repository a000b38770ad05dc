// no_second_name_shim: preloaded into a program, makes every link to a name
// that ends in ".old" fail with EPERM and passes every other link on to the
// C library. A save run with it, where names can't be exchanged, renames its
// new file over the old list without first giving the old list its second
// name: the careless fallback the crash test must catch.
//
// Each refusal writes "no_second_name_shim: refused" to standard error, so
// the caller can tell that the program did ask for a second name.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern "C" {

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags)
{
    using LinkFunction = int (*)(int, const char*, int, const char*, int);
    static const auto next = reinterpret_cast<LinkFunction>(dlsym(RTLD_NEXT, "linkat"));
    if (!std::string_view(to).ends_with(".old"))
        return next(from_folder, from, to_folder, to, flags);
    static const char note[] = "no_second_name_shim: refused\n";
    // A note that can't be written changes nothing about the refusal.
    const ssize_t written = write(STDERR_FILENO, note, sizeof note - 1);
    static_cast<void>(written);
    errno = EPERM;
    return -1;
}

} // extern "C"
