// The baseline the node's select pass is measured against: an epoll loop over
// the node's own listeners and connection tables, with the same 1 ms wait,
// comm before data, at most one accept per channel per pass, and the same
// handling of a successful accept and of a full table (add_newconn evicts).
#pragma once

struct EpollLoop {
    int epoll_fd = -1;
};

// Watches the node's two listeners (BEFE_node_init must have opened both).
// Returns false, with nothing left open, when that fails.
bool epoll_loop_start(EpollLoop& loop);

void epoll_loop_stop(EpollLoop& loop);

// One pass: waits at most 1 ms, then accepts at most one connection per ready
// channel into that channel's table.
void epoll_loop_pass(const EpollLoop& loop);
