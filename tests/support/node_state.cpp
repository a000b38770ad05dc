// The node's process-wide state as the tests see it: a way back to a fresh
// node, and counts and comparisons over connection tables.
#include "node_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "loopback.h"
#include "shortage_marks.h"

namespace {

// Returns the node's globals to a fresh state and compares its connection tables. Absence is
// marked in two ways: a table slot is empty when its sck is 0, a listener when it is negative.
// reset_node therefore closes them through two helpers, and a zeroed table counts as empty in
// stored_count. start_node_with_stdin_open fits the same rule: while descriptor 0 is taken, no new
// socket can get the number that means empty.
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
    shortage_comm_evicted = false;
    shortage_data_evicted = false;
    // SSL_CTX_free accepts null, so this works without a started node too; clearing ctx afterwards
    // keeps a second reset from freeing it twice.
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

bool same_slot(const BEFE_conn& a, const BEFE_conn& b)
{
    return a.sck == b.sck && a.addr.sin_family == b.addr.sin_family &&
           a.addr.sin_port == b.addr.sin_port && a.addr.sin_addr.s_addr == b.addr.sin_addr.s_addr &&
           std::equal(std::begin(a.addr.sin_zero), std::end(a.addr.sin_zero),
                      std::begin(b.addr.sin_zero)) &&
           a.since == b.since && a.aux == b.aux && a.reserved == b.reserved;
}

bool same_table(const BEFE_conn (&a)[BEFE_CONN_SLOTS], const BEFE_conn (&b)[BEFE_CONN_SLOTS])
{
    return std::equal(std::begin(a), std::end(a), std::begin(b), same_slot);
}

void start_node_with_stdin_open()
{
    if (!is_open(STDIN_FILENO)) {
        // open returns the lowest free descriptor, which is 0 when standard input is closed.
        ASSERT_EQ(open("/dev/null", O_RDONLY), STDIN_FILENO);
    }
    ASSERT_EQ(BEFE_node_init(), 0);
    ASSERT_GE(listen_comm_sck, 0);
    ASSERT_GE(listen_data_sck, 0);
}
