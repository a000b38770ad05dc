// Message framing: the message type table and the size computation.
#include "BEFE_msgproc.h"
#include "msgsize_table.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr std::int32_t kind_fixed = 0;
constexpr std::int32_t kind_length_prefixed = 1;
constexpr std::uint32_t type_bytes = 2;
constexpr std::uint32_t max_length_width = 4;

} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
constexpr BEFE_msginfo _BEFE_msginfo_arr[_BEFE_msginfo_arr_size] = {
    {0xCF, kind_length_prefixed, 3},
};

namespace {

// A wider length field could not be read into 32 bits, and a fixed size of 0
// or of the "more" value would read as one of the two reserved results.
constexpr bool entry_is_sound(const BEFE_msginfo& info)
{
    if (info.kind == kind_length_prefixed)
        return info.size <= max_length_width;
    if (info.kind == kind_fixed)
        return info.size != 0 && info.size != BEFE_MSGSIZE_MORE;
    return true;
}
static_assert(std::all_of(std::begin(_BEFE_msginfo_arr), std::end(_BEFE_msginfo_arr),
                          entry_is_sound),
              "the message type table holds an entry the size computation can't serve");

} // namespace

std::uint32_t BEFE_msggetsize_table(const BEFE_msginfo* table, std::uint32_t count,
                                    const std::uint8_t* buf, std::uint32_t len)
{
    if (len < type_bytes)
        return BEFE_MSGSIZE_MORE;
    if (buf[0] != buf[1])
        return 0;

    for (std::uint32_t i = 0; i < count; ++i) {
        const BEFE_msginfo& info = table[i];
        if (buf[0] != (info.type & 0xFFU))
            continue;
        if (info.kind == kind_fixed)
            return info.size;
        if (info.kind != kind_length_prefixed)
            continue;

        const std::uint32_t width = info.size;
        if (width > max_length_width)
            return 0;
        if (type_bytes + width > len)
            return BEFE_MSGSIZE_MORE;
        // The length field is a plain big-endian number, right-aligned.
        std::uint64_t payload = 0;
        for (std::uint32_t j = 0; j < width; ++j)
            payload = (payload << 8) | buf[type_bytes + j];
        // Summed in 64 bits: a 4-byte field can push the total past 32 bits,
        // and such a total must come back neither as a small size nor as "more".
        const std::uint64_t total = type_bytes + width + payload;
        if (total >= BEFE_MSGSIZE_MORE)
            return 0;
        return static_cast<std::uint32_t>(total);
    }
    return 0;
}

std::uint32_t BEFE_msggetsize(const std::uint8_t* buf, std::uint32_t len)
{
    return BEFE_msggetsize_table(_BEFE_msginfo_arr, _BEFE_msginfo_arr_size, buf, len);
}
