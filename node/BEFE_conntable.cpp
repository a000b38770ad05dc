// The connection table: slot allocation with eviction of the oldest connection.
#include "BEFE_conntable.h"

#include <sys/socket.h>
#include <unistd.h>

BEFE_conn& add_newconn(BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t& cursor)
{
    if (cursor >= 0 && cursor < BEFE_CONN_SLOTS && table[cursor].sck == 0)
        return table[cursor++];

    cursor = 0;
    std::time_t oldest = table[0].since;
    std::int32_t victim = 0;
    // The bound is tested first: a table has no slot past its last.
    while (cursor < BEFE_CONN_SLOTS && table[cursor].sck != 0) {
        // Strictly older only, so that the lowest index wins a tie.
        if (table[cursor].since < oldest) {
            oldest = table[cursor].since;
            victim = cursor;
        }
        ++cursor;
    }

    if (cursor == BEFE_CONN_SLOTS) {
        cursor = victim;
        // shutdown ends the connection for the peer even if the descriptor
        // has been duplicated elsewhere, which close alone would not. Either
        // call may fail on a descriptor that is no longer valid; the slot is
        // handed out all the same.
        shutdown(table[victim].sck, SHUT_RDWR);
        close(table[victim].sck);
    }
    return table[cursor++];
}
