// The size computation over a message type table of the caller's own: what
// the node's BEFE_msggetsize runs on its table. Used by the module itself and
// by its tests, which need tables the node does not have (fixed sizes,
// four-byte lengths); not installed.
#pragma once

#include <cstdint>

#include "BEFE_msgproc.h"

// As BEFE_msggetsize, with the caller's table of count entries in place of
// the node's. A length-prefixed entry whose width is over 4 is never served:
// a message of its type gives 0.
std::uint32_t BEFE_msggetsize_table(const BEFE_msginfo* table, std::uint32_t count,
                                    const std::uint8_t* buf, std::uint32_t len);
