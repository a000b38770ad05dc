// One lock on the node's fixed ports for every process on this machine.
#include "node_ports_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

int held_fd = -1;

// Close-on-exec: a program the test starts must not inherit the lock and
// hold it past the test's own end. The file is created only where it is
// missing: in a sticky /tmp, Linux refuses O_CREAT on another user's file
// (fs.protected_regular) even when it exists.
int open_lock_file()
{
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
    return fd;
}

enum class Taken : std::uint8_t { held, busy, failed };

Taken take_lock(bool bounded, std::chrono::milliseconds patience)
{
    if (held_fd >= 0)
        return Taken::held;
    const int fd = open_lock_file();
    if (fd < 0)
        return Taken::failed;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (flock(fd, bounded ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) {
            held_fd = fd;
            return Taken::held;
        }
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            close(fd);
            errno = error;
            return Taken::failed;
        }
        if (bounded && std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return Taken::busy;
        }
        if (error == EWOULDBLOCK)
            std::this_thread::sleep_for(node_ports_retry_every);
    }
}

} // namespace

bool hold_node_ports_lock()
{
    return take_lock(false, {}) == Taken::held;
}

bool hold_node_ports_lock_within(std::chrono::milliseconds patience)
{
    return take_lock(true, patience) == Taken::held;
}

void release_node_ports_lock()
{
    if (held_fd < 0)
        return;
    close(held_fd);
    held_fd = -1;
}

std::string node_ports_lock_holder()
{
    struct stat lock_file {};
    if (stat(node_ports_lock_path, &lock_file) != 0)
        return "";
    // A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF",
    // the device in hexadecimal; a waiter's line has "->" after the number.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        long pid = 0;
        unsigned int dev_major = 0;
        unsigned int dev_minor = 0;
        unsigned long inode = 0;
        char colon = 0;
        if (!(fields >> number >> kind >> mode >> access >> pid >> std::hex >> dev_major >> colon >>
              dev_minor >> colon >> std::dec >> inode) ||
            kind != "FLOCK" || inode != lock_file.st_ino || dev_major != major(lock_file.st_dev) ||
            dev_minor != minor(lock_file.st_dev))
            continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
    }
    return "";
}

bool hold_node_ports_or_skip(std::chrono::seconds patience)
{
    const Taken taken = take_lock(true, patience);
    if (taken == Taken::held)
        return true;
    if (taken == Taken::failed) {
        ADD_FAILURE() << "can't open or lock " << node_ports_lock_path << ": "
                      << std::strerror(errno);
        return false;
    }
    std::string holder = node_ports_lock_holder();
    if (holder.empty())
        holder = "another process";
    // GTEST_SKIP returns from the function it is written in, which must
    // return nothing.
    [&] {
        GTEST_SKIP() << "waited " << patience.count()
                     << " s for the node's ports: " << node_ports_lock_path
                     << " stayed taken, now by " << holder;
    }();
    return false;
}
