// The epoll baseline of the accept and idle benchmarks.
#include "epoll_loop.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>

#include "BEFE_node.h"

namespace {

// As the node stores an accepted connection: accepted first, then given a
// slot, so a full table evicts only for a peer in hand. The handling of a
// failed accept is left out, since the benchmarks never make one fail.
void accept_one(std::int32_t listener, BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t& cursor)
{
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    const int sck = accept4(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC);
    if (sck <= 0)
        return;
    BEFE_conn& slot = add_newconn(table, cursor);
    slot.sck = sck;
    slot.addr = addr;
    slot.since = std::time(nullptr);
    slot.aux = 0;
}

} // namespace

bool epoll_loop_start(EpollLoop& loop)
{
    loop.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll_fd < 0)
        return false;
    for (const std::int32_t listener : {listen_comm_sck, listen_data_sck}) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.fd = listener;
        if (listener < 0 || epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, listener, &interest) != 0) {
            epoll_loop_stop(loop);
            return false;
        }
    }
    return true;
}

void epoll_loop_stop(EpollLoop& loop)
{
    if (loop.epoll_fd >= 0)
        close(loop.epoll_fd);
    loop.epoll_fd = -1;
}

void epoll_loop_pass(const EpollLoop& loop)
{
    epoll_event ready[2];
    const int count = epoll_wait(loop.epoll_fd, ready, 2, 1);
    bool comm = false;
    bool data = false;
    for (int k = 0; k < count; ++k) {
        comm = comm || ready[k].data.fd == listen_comm_sck;
        data = data || ready[k].data.fd == listen_data_sck;
    }
    if (comm)
        accept_one(listen_comm_sck, new_commcs, newconn_comm_pos);
    if (data)
        accept_one(listen_data_sck, new_datacs, newconn_data_pos);
}
