// The node's process-wide state as the tests see it: a way back to a fresh
// node, and counts and comparisons over connection tables.
#pragma once

#include <cstdint>

#include "BEFE_node.h"

// Closes the listeners and every stored connection, frees the TLS context,
// and puts the tables, cursors, shortage marks and listener variables back
// to their values at program start, so that a test leaves the next one a
// fresh node.
void reset_node();

// Starts the node for a test, with descriptor 0 open: a runner may start the
// test with it closed, and a listener or a client socket would then be
// descriptor 0, so that the cases that close standard input would close that
// instead of freeing 0 for the node; /dev/null holds it meanwhile. A step
// that fails is a fatal failure of the test.
void start_node_with_stdin_open();

// How many slots of table hold a connection.
std::int32_t stored_count(const BEFE_conn (&table)[BEFE_CONN_SLOTS]);

// True if the two slots hold the same values. Compares field by field: the
// padding after addr is no value, and a byte comparison would read it.
bool same_slot(const BEFE_conn& a, const BEFE_conn& b);

// True if every slot of a holds the same values as that slot of b.
bool same_table(const BEFE_conn (&a)[BEFE_CONN_SLOTS], const BEFE_conn (&b)[BEFE_CONN_SLOTS]);
