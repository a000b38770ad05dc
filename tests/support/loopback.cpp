// Client side of the node tests: connections to 127.0.0.1 and what a test
// can learn about a descriptor or a listening socket from outside the node.
#include "loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Polls pending_connections until done says so or limit runs out.
bool wait_queue(int listener, int count, bool at_least, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int pending = pending_connections(listener);
        if (pending >= 0 && (at_least ? pending >= count : pending <= count))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

} // namespace

bool connect_loopback_socket(int sck, std::uint16_t port)
{
    const sockaddr_in addr = loopback_address(port);
    return connect(sck, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

int connect_loopback(std::uint16_t port)
{
    const int sck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sck < 0)
        return -1;
    if (!connect_loopback_socket(sck, port)) {
        close(sck);
        return -1;
    }
    return sck;
}

int listen_on(std::uint16_t port, bool reuse_address)
{
    const int sck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sck < 0)
        return -1;
    const int on = 1;
    sockaddr_in addr = loopback_address(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((reuse_address && setsockopt(sck, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        bind(sck, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(sck, 20) != 0) {
        close(sck);
        return -1;
    }
    return sck;
}

namespace {

// Reads listener's TCP_INFO into info. Returns false when the kernel, or an
// emulator such as qemu-user that passes on only its first word, gives less
// than the fields up to tcpi_sacked.
bool whole_tcp_info(int listener, tcp_info& info)
{
    socklen_t len = sizeof info;
    return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           len >= offsetof(tcp_info, tcpi_sacked) + sizeof info.tcpi_sacked;
}

// The accept queue's length from /proc/net/tcp, whose rx_queue column holds
// it for a listening socket; the line is found by the socket's inode.
int pending_from_proc(int listener)
{
    struct stat st {};
    if (fstat(listener, &st) != 0)
        return -1;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        // Columns: slot, local and remote address, state, tx:rx queues,
        // timer, retransmits, uid, timeout, inode.
        std::istringstream fields(line);
        std::string column[9];
        unsigned long inode = 0;
        for (std::string& text : column)
            fields >> text;
        const std::string& state = column[3];
        const std::string& queues = column[4];
        if (fields >> inode && inode == st.st_ino && state == "0A") {
            const std::size_t colon = queues.find(':');
            return colon == std::string::npos
                       ? -1
                       : static_cast<int>(std::strtoul(queues.c_str() + colon + 1, nullptr, 16));
        }
    }
    return -1;
}

} // namespace

// On a listening socket Linux reports the accept queue's length in
// tcpi_unacked and the backlog that listen set in tcpi_sacked.
int pending_connections(int listener)
{
    tcp_info info{};
    if (!whole_tcp_info(listener, info))
        return pending_from_proc(listener);
    return static_cast<int>(info.tcpi_unacked);
}

int listen_backlog(int listener)
{
    tcp_info info{};
    if (!whole_tcp_info(listener, info) || !is_listening(listener))
        return -1;
    return static_cast<int>(info.tcpi_sacked);
}

bool wait_pending_at_least(int listener, int count, std::chrono::milliseconds limit)
{
    return wait_queue(listener, count, true, limit);
}

bool wait_pending_at_most(int listener, int count, std::chrono::milliseconds limit)
{
    return wait_queue(listener, count, false, limit);
}

bool saw_close(int sck, std::chrono::milliseconds limit)
{
    pollfd p{sck, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return false;
    char byte = 0;
    const ssize_t got = recv(sck, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

std::uint16_t local_port(int sck)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sck, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool is_listening(int sck)
{
    int listening = 0;
    socklen_t len = sizeof listening;
    return getsockopt(sck, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

int open_descriptor_count()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}
