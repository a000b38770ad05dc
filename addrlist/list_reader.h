// Reading a node list file into records: the file is read in large chunks,
// and each line is parsed where it lies in the chunk and written straight
// into its record. Used by BEFE_nodeaddrlist_load only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BEFE_nodeaddrlist.h"

namespace list_reader {

// The file is read this much at a time. Chunks of 256 KiB loaded a list of
// a million records no faster.
inline constexpr std::size_t read_chunk = std::size_t{64} * 1024;

struct Appended {
    std::uint32_t count; // records appended
    bool read_failed;    // a read of the file failed
};

// Reads the file open at fd to its end and appends its records to the list
// given by head and tail, as BEFE_nodeaddrlist_load says.
Appended append_records(int fd, BEFE_nodeaddr*& head, BEFE_nodeaddr*& tail);

} // namespace list_reader
