// The connection table: 64 slots per channel, and the one operation that
// hands out the slot for the next accepted connection.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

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
BEFE_conn& add_newconn(BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t& cursor);
