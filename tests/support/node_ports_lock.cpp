// One lock on the node's fixed ports for every process on this machine.
#include "node_ports_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool hold_node_ports_lock()
{
    static int held_fd = -1;
    if (held_fd >= 0)
        return true;
    // Close-on-exec: a program the test starts must not inherit the lock and
    // hold it past the test's own end.
    const int fd = open(node_ports_lock_path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // Whoever made the file first made it under their umask; every user
    // must be able to open it.
    fchmod(fd, 0666);
    int locked = -1;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        close(fd);
        return false;
    }
    held_fd = fd;
    return true;
}
