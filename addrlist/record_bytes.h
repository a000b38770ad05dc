// Writing every byte of a new record once: the host with the rest of its
// array zeroed, then info, port and the padding after port in one store.
// A record's bytes are then the same whichever way its line was parsed, and
// the same as a zeroed record's that got the fields. And where the records
// to come lie, so that their memory can be asked for early.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "BEFE_nodeaddrlist.h"

namespace record_bytes {

static_assert(offsetof(BEFE_nodeaddr, port) == offsetof(BEFE_nodeaddr, info) + 4 &&
                  offsetof(BEFE_nodeaddr, prev) == offsetof(BEFE_nodeaddr, info) + 8,
              "info, port and their padding must fill one 8-byte word");

// Stores info, the low 16 bits of port and zero padding.
inline void put_values(BEFE_nodeaddr& record, std::uint32_t port, std::uint32_t info)
{
    // The word's bytes in memory order are info's four, port's two, then
    // two zeros, each field in the machine's own byte order.
    const std::uint64_t port_bits = port & 0xFFFFU;
    const std::uint64_t word = std::endian::native == std::endian::little
                                   ? info | (port_bits << 32U)
                                   : (std::uint64_t{info} << 32U) | (port_bits << 16U);
    std::memcpy(reinterpret_cast<char*>(&record) + offsetof(BEFE_nodeaddr, info), &word,
                sizeof word);
}

// Stores the host text of length len (at most 255) and zeros after it.
inline void put_host(BEFE_nodeaddr& record, const char* text, std::size_t len)
{
    std::memcpy(record.host, text, len);
    std::memset(record.host + len, 0, sizeof record.host - len);
}

// A guess at where the record lies that is ahead records past to, taking
// each step as long as the one from from to to. The records that a load
// allocates one after another lie one after another in the heap, a step
// apart that only malloc knows; the guess lets the processor fetch a
// record's memory before the list's links, or the allocation, would tell
// where it is. A wrong guess costs a line of memory traffic, never a fault.
inline std::uintptr_t guess_ahead(const BEFE_nodeaddr* from, const BEFE_nodeaddr* to,
                                  std::uintptr_t ahead)
{
    const auto at = reinterpret_cast<std::uintptr_t>(to);
    return at + (at - reinterpret_cast<std::uintptr_t>(from)) * ahead;
}

// Asks for the line at address, to read (write false) or to write.
template <bool write>
void prefetch(std::uintptr_t address)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address to fetch, never one to use
    __builtin_prefetch(reinterpret_cast<const char*>(address), write ? 1 : 0);
}

} // namespace record_bytes
