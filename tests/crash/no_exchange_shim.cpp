// no_exchange_shim: preloaded into a program, makes every exchange of two
// names (renameat2 with RENAME_EXCHANGE) fail with EINVAL, as on a file
// system that can't exchange them, and passes every other rename on to the
// C library. A kernel built without ext2's own driver mounts ext2 with the
// ext4 one, which exchanges names: without the shim, the save's rename over
// the list would go untried there.
//
// Each refusal writes "no_exchange_shim: refused" to standard error, so the
// caller can tell that the program did ask for an exchange.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern "C" {

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags)
{
    using RenameFunction = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto next = reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "renameat2"));
    if ((flags & RENAME_EXCHANGE) == 0)
        return next(from_folder, from, to_folder, to, flags);
    static const char note[] = "no_exchange_shim: refused\n";
    // A note that can't be written changes nothing about the refusal.
    const ssize_t written = write(STDERR_FILENO, note, sizeof note - 1);
    static_cast<void>(written);
    errno = EINVAL;
    return -1;
}

} // extern "C"
