// The text of a node list: records formatted into a buffer and written out
// a large piece at a time. Used by BEFE_nodeaddrlist_save only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BEFE_nodeaddrlist.h"

namespace list_writer {

// Longest text the writer makes of one record: a host that fills its array
// (a caller's record may lack the terminator), two blanks, the widest port
// and info, and the newline. The whole-word and 16-byte stores that copy the
// host and write the numbers stay within it too.
inline constexpr std::size_t record_text_max = sizeof(BEFE_nodeaddr::host) + 1 + 5 + 1 + 10 + 1;

// The list is written this much at a time: fewer, larger writes cost the
// kernel less per byte.
inline constexpr std::size_t write_chunk = std::size_t{1} << 20;
static_assert(write_chunk >= 16 * record_text_max, "a write chunk must hold many records");

// The size of the text that write_records makes of the list at record.
std::uint64_t list_text_size(const BEFE_nodeaddr* record);

// Writes the text of the list at record to fd through buf, of write_chunk
// bytes. Returns false when a write fails.
bool write_records(int fd, const BEFE_nodeaddr* record, char* buf);

} // namespace list_writer
