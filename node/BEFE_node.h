// The node: listening sockets of the comm and data channels, their
// connection tables, the TLS context, and the accept loop.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "BEFE_conntable.h"

// The channels' TCP ports, on every local IPv4 address. The data port is the
// comm port plus one.
inline constexpr std::uint16_t BEFE_COMM_PORT = 0xBEFE; // 48894
inline constexpr std::uint16_t BEFE_DATA_PORT = BEFE_COMM_PORT + 1;
// How many connections the kernel queues per port before the node accepts them.
inline constexpr std::int32_t BEFE_LISTEN_BACKLOG = 20;

// The listening sockets; -1 while a channel has no listener (before start-up,
// or when its socket could not be set up).
extern std::int32_t listen_comm_sck;
extern std::int32_t listen_data_sck;
// The node's TLS context, limited to TLS 1.0; null before start-up or when
// the library could not create it. Never freed.
extern SSL_CTX* ctx;
// Each channel's accepted connections and the cursor of its table.
extern BEFE_conn new_commcs[BEFE_CONN_SLOTS];
extern BEFE_conn new_datacs[BEFE_CONN_SLOTS];
extern std::int32_t newconn_comm_pos;
extern std::int32_t newconn_data_pos;

// Starts the node: initialises the TLS library, opens the comm and data
// listeners and creates ctx. Returns 0, always: a channel whose socket could
// not be created, bound or listened on is left without a listener (its
// variable -1, its socket closed), and the other channel still works. Call it
// once; the sockets and the context live as long as the process.
std::int32_t BEFE_node_init();

// One pass of the loop: waits at most 1 ms for a pending connection on
// either listener, then accepts at most one connection per channel, comm
// first, into that channel's table (evicting its oldest connection when the
// table is full). A stored connection gets the peer's address, since = now
// and aux = 0. An accept that fails leaves its slot free; so does one that
// yields descriptor 0, which is closed. A wait that times out, fails or is
// interrupted ends the pass with no effect.
void BEFE_accept();

// The channels' processing steps; they return at once and change nothing.
void BEFE_process_comm();
void BEFE_process_data();

// Repeats BEFE_accept, BEFE_process_comm and BEFE_process_data forever.
[[noreturn]] void BEFE_node_loop();
