// A node as a process of its own, for the idle benchmark: takes the lock on
// the node's ports, starts the node and runs its loop until it is killed.
// With "epoll" it runs the epoll baseline's loop over the same listeners and
// tables instead. Prints "ready" once both listeners are up.
//   usage: node_process select|epoll
#include <cstdio>
#include <string_view>

#include "BEFE_node.h"
#include "epoll_loop.h"
#include "support/node_ports_lock.h"

int main(int argc, char** argv)
{
    const std::string_view loop = argc == 2 ? argv[1] : "";
    if (loop != "select" && loop != "epoll") {
        std::fputs("usage: node_process select|epoll\n", stderr);
        return 2;
    }
    if (!hold_node_ports_lock()) {
        std::perror("node_process: the lock on the node's ports");
        return 1;
    }
    BEFE_node_init();
    EpollLoop epoll_loop;
    if (listen_comm_sck < 0 || listen_data_sck < 0 ||
        (loop == "epoll" && !epoll_loop_start(epoll_loop))) {
        std::fputs("node_process: the node's ports could not be had\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    if (loop == "select")
        BEFE_node_loop();
    for (;;) {
        epoll_loop_pass(epoll_loop);
        BEFE_process_comm();
        BEFE_process_data();
    }
}
