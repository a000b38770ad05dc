// Fuzzes slot allocation: for any table state and cursor, add_newconn must
// hand out the slot a plain model picks, set the cursor past it, and leave
// every slot's contents as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "BEFE_node.h"

namespace {

// Descriptors far past any limit: an eviction's shutdown and close fail and
// never touch a descriptor the fuzzer itself holds.
constexpr std::int32_t unopened_sck = 1 << 30;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The slot add_newconn must return, worked out the long way.
std::int32_t model_slot(const BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t cursor)
{
    if (cursor >= 0 && cursor < BEFE_CONN_SLOTS && table[cursor].sck == 0)
        return cursor;
    for (std::int32_t k = 0; k < BEFE_CONN_SLOTS; ++k) {
        if (table[k].sck == 0)
            return k;
    }
    std::int32_t oldest = 0;
    for (std::int32_t k = 1; k < BEFE_CONN_SLOTS; ++k) {
        if (table[k].since < table[oldest].since)
            oldest = k;
    }
    return oldest;
}

// True if the two slots hold the same values. Compares field by field: the
// padding after addr is no value, and a byte comparison would read it.
bool same_slot(const BEFE_conn& a, const BEFE_conn& b)
{
    return a.sck == b.sck && a.addr.sin_family == b.addr.sin_family &&
           a.addr.sin_port == b.addr.sin_port && a.addr.sin_addr.s_addr == b.addr.sin_addr.s_addr &&
           std::equal(std::begin(a.addr.sin_zero), std::end(a.addr.sin_zero),
                      std::begin(b.addr.sin_zero)) &&
           a.since == b.since && a.aux == b.aux && a.reserved == b.reserved;
}

// Byte k of the input, or 0 past its end.
std::uint8_t byte_at(const std::uint8_t* data, std::size_t size, std::size_t k)
{
    return k < size ? data[k] : 0;
}

} // namespace

// Byte 0 picks the cursor (-1 to 65); then two bytes per slot: whether it
// holds a connection, and its since. Missing bytes read as 0: a free slot
// with since 0. Few distinct since values make ties common.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::int32_t cursor = byte_at(data, size, 0) % 67 - 1;
    BEFE_conn table[BEFE_CONN_SLOTS]{};
    for (std::int32_t k = 0; k < BEFE_CONN_SLOTS; ++k) {
        const auto at = 1 + 2 * static_cast<std::size_t>(k);
        table[k].sck = (byte_at(data, size, at) & 1) != 0 ? unopened_sck + k : 0;
        table[k].since = static_cast<std::time_t>(byte_at(data, size, at + 1) % 8) - 4;
        table[k].aux = byte_at(data, size, at) >> 1;
    }
    BEFE_conn before[BEFE_CONN_SLOTS];
    std::memcpy(before, table, sizeof table);

    const std::int32_t expected = model_slot(table, cursor);
    const BEFE_conn& got = add_newconn(table, cursor);
    check(&got == &table[expected]);
    check(cursor == expected + 1);
    check(std::equal(std::begin(before), std::end(before), std::begin(table), same_slot));
    return 0;
}
