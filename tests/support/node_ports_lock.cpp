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
    // hold it past the test's own end. The file is created only where it is
    // missing: in a sticky /tmp, Linux refuses O_CREAT on another user's file
    // (fs.protected_regular) even when it exists.
    int fd = open(node_ports_lock_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(node_ports_lock_path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Whoever makes the file makes it under their umask; every user must
        // be able to open it.
        if (fd >= 0)
            fchmod(fd, 0666);
        else if (errno == EEXIST)
            fd = open(node_ports_lock_path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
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
