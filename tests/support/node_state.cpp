// The node's process-wide state as the tests see it: a way back to a fresh
// node, and counts over a connection table.
#include "node_state.h"

#include <unistd.h>

#include <cstring>

namespace {

void clear_table(BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t& cursor)
{
    for (const BEFE_conn& slot : table) {
        if (slot.sck != 0)
            close(slot.sck);
    }
    std::memset(table, 0, sizeof table);
    cursor = 0;
}

void close_listener(std::int32_t& sck)
{
    if (sck >= 0)
        close(sck);
    sck = -1;
}

} // namespace

void reset_node()
{
    close_listener(listen_comm_sck);
    close_listener(listen_data_sck);
    clear_table(new_commcs, newconn_comm_pos);
    clear_table(new_datacs, newconn_data_pos);
    SSL_CTX_free(ctx);
    ctx = nullptr;
}

std::int32_t stored_count(const BEFE_conn (&table)[BEFE_CONN_SLOTS])
{
    std::int32_t count = 0;
    for (const BEFE_conn& slot : table)
        count += slot.sck != 0 ? 1 : 0;
    return count;
}
