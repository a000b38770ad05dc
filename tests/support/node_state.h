// The node's process-wide state as the tests see it: a way back to a fresh
// node, and counts over a connection table.
#pragma once

#include <cstdint>

#include "BEFE_node.h"

// Closes the listeners and every stored connection, frees the TLS context,
// and puts the tables, cursors and listener variables back to their values
// at program start, so that a test leaves the next one a fresh node.
void reset_node();

// How many slots of table hold a connection.
std::int32_t stored_count(const BEFE_conn (&table)[BEFE_CONN_SLOTS]);
