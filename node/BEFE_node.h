// The node: the connection table that holds each channel's accepted
// connections, the listening sockets of the comm and data channels, the TLS
// context, and the accept loop.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>
#include <ctime>

#include "BEFE_node_export.h"

// One slot of a connection table. A slot with sck 0 is free, so descriptor 0
// is never stored.
struct BEFE_conn {
    std::int32_t sck;      // the connection's socket descriptor; 0: free
    sockaddr_in addr;      // the peer's IPv4 address and port, as accept wrote them
    std::time_t since;     // when the connection was stored; the eviction key
    std::int32_t aux;      // 0 whenever a connection is stored
    std::int32_t reserved; // never read or written
};

// A connection stored after 2038 must still compare as newer than older ones.
static_assert(sizeof(std::time_t) == 8, "since must hold a 64-bit time");

// Number of slots in every connection table; a cursor runs from 0 to this.
inline constexpr std::int32_t BEFE_CONN_SLOTS = 64;

// Returns the slot of table that the caller is to fill with a new connection,
// and leaves cursor at that slot's index plus 1. Never fails.
// The slot at cursor is taken when it is free; otherwise the free slot with
// the lowest index. When every slot holds a connection, the one with the
// smallest since (the lowest index among equals) is shut down in both
// directions and closed, and its slot is returned; the results of those two
// calls are ignored. The returned slot is not cleared: it still holds its old
// values until the caller overwrites them.
// The table owns nothing but this: eviction is the only place where a stored
// descriptor is closed. A cursor outside 0..BEFE_CONN_SLOTS - 1 sends the
// call to the scan from slot 0.
// Call it only with a connection in hand to store: on a full table the call
// itself costs a connection. BEFE_accept calls it after its accept has
// returned a peer, never before.
BEFE_NODE_EXPORT BEFE_conn& add_newconn(BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t& cursor);

// The channels' TCP ports, on every local IPv4 address. The data port is the
// comm port plus one.
inline constexpr std::uint16_t BEFE_COMM_PORT = 0xBEFE; // 48894
inline constexpr std::uint16_t BEFE_DATA_PORT = BEFE_COMM_PORT + 1;
// How many connections the kernel queues per port before the node accepts them.
inline constexpr std::int32_t BEFE_LISTEN_BACKLOG = 20;

// The listening sockets; -1 while a channel has no listener (before start-up,
// or when its socket could not be set up).
extern BEFE_NODE_EXPORT std::int32_t listen_comm_sck;
extern BEFE_NODE_EXPORT std::int32_t listen_data_sck;
// The node's TLS context, limited to TLS 1.0; null before start-up or when
// the library could not create it or limit it to TLS 1.0. Never freed.
extern BEFE_NODE_EXPORT SSL_CTX* ctx;
// Each channel's accepted connections and the cursor of its table.
extern BEFE_NODE_EXPORT BEFE_conn new_commcs[BEFE_CONN_SLOTS];
extern BEFE_NODE_EXPORT BEFE_conn new_datacs[BEFE_CONN_SLOTS];
extern BEFE_NODE_EXPORT std::int32_t newconn_comm_pos;
extern BEFE_NODE_EXPORT std::int32_t newconn_data_pos;

// Starts the node: initialises the TLS library, opens the comm and data
// listeners and creates ctx. Returns 0, always: a channel whose socket could
// not be created, bound or listened on is left without a listener (its
// variable -1, its socket closed), and the other channel still works. The
// listeners reuse the address, do not block, and are closed on exec: a
// program the process starts does not inherit them. Call it once; the
// sockets and the context live as long as the process.
BEFE_NODE_EXPORT std::int32_t BEFE_node_init();

// One pass of the loop: waits at most 1 ms for a pending connection on
// either listener, then accepts at most one connection per channel, comm
// first. Only once the accept has returned a connection does it take a slot
// of that channel's table from add_newconn (evicting the table's oldest
// connection when the table is full). A stored connection gets the peer's
// address, since = now and aux = 0, and is closed on exec. A connection
// accepted as descriptor 0 (standard input closed) is stored under the
// lowest free descriptor above 0, and 0 is closed again. An accept that
// returns no connection takes no slot: the table and its cursor stay as they
// were, every stored connection open, save for the shortage rule below. One
// that a signal interrupts is made again. A wait that times out or is
// interrupted ends the pass with no effect; one that fails (a listener closed
// behind the loop's back) does too, once the pass has lasted its 1 ms,
// signals or not.
// A peer that is gone by the time of the accept ends that channel's turn at
// once: EAGAIN or EWOULDBLOCK (another holder of the listener took it) or
// ECONNABORTED (it aborted after the kernel had queued it).
// An accept that fails because the process or the system is out of
// descriptors (EMFILE, ENFILE, or no descriptor above 0 free for a
// connection accepted as 0, which is then closed) shuts down and closes the
// channel's oldest connection (the lowest index among equals) whose
// descriptor is below the soft RLIMIT_NOFILE, or, when the channel holds
// none, the other channel's, and tries the accept once more with the
// descriptor so freed. A descriptor at or above the limit frees nothing the
// process may use: when neither channel holds one below it, nothing is
// evicted. A channel's shortage costs at most one connection: once that
// retry has failed, the channel makes no more room for want of descriptors
// until one of its accepts stores a connection again. When the channel's own
// table gave up the connection, its freed slot takes the peer, so a full
// table loses no second one.
// A pass whose accepts stored their peers or found them gone returns at
// once. Every other failure leaves the peer queued, so the listener stays
// ready: the pass then lasts out its 1 ms, signals or not, so that the loop
// does not spin for as long as the failure lasts. That covers the shortages
// above, ENOBUFS and ENOMEM, a listener that another holder shut down
// (EINVAL), a denial (EACCES, EPERM), and the network errors EPROTO,
// ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP and
// ENETUNREACH: Linux's accept returns those only from a security module,
// whose check comes before the connection leaves the queue.
BEFE_NODE_EXPORT void BEFE_accept();

// The channels' processing steps; they return at once and change nothing.
BEFE_NODE_EXPORT void BEFE_process_comm();
BEFE_NODE_EXPORT void BEFE_process_data();

// Repeats BEFE_accept, BEFE_process_comm and BEFE_process_data forever.
[[noreturn]] BEFE_NODE_EXPORT void BEFE_node_loop();
