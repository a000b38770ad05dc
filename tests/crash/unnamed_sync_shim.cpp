// unnamed_sync_shim: preloaded into a program, makes every fsync and
// fdatasync of an unnamed file (link count 0) succeed without syncing
// anything until the program first links a file, and passes every other
// call on to the C library. A save run with it names its new file before
// the file's bytes are on the disk: the careless save the crash test must
// catch. (A file that loses its last name later, as a replaced list does,
// is synced as usual.)
//
// Each dropped sync writes "unnamed_sync_shim: dropped" to standard error,
// so the caller can tell that the program did sync an unnamed file.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> linked{false};

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool dropped(int fd)
{
    struct stat st {};
    if (linked || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0)
        return false;
    static const char note[] = "unnamed_sync_shim: dropped\n";
    // A note that can't be written changes nothing about the sync.
    const ssize_t written = write(STDERR_FILENO, note, sizeof note - 1);
    static_cast<void>(written);
    return true;
}

} // namespace

extern "C" {

int fsync(int fd)
{
    static const auto next = next_definition<int (*)(int)>("fsync");
    return dropped(fd) ? 0 : next(fd);
}

int fdatasync(int fd)
{
    static const auto next = next_definition<int (*)(int)>("fdatasync");
    return dropped(fd) ? 0 : next(fd);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags)
{
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
    const int result = next(from_folder, from, to_folder, to, flags);
    if (result == 0)
        linked = true;
    return result;
}

} // extern "C"
