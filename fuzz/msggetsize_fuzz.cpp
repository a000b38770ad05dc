// Fuzzes the message size computation: it must read nothing past the bytes it
// is given, and its answers for growing prefixes of one input must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "BEFE_msgproc.h"
#include "msgsize_table.h"

namespace {

// Every width the computation serves, and one it must refuse.
constexpr BEFE_msginfo wide_table[] = {
    {0x00, 1, 0}, {0x01, 1, 1}, {0x02, 1, 2}, {0x03, 1, 3},
    {0x04, 1, 4}, {0x05, 1, 5}, {0x06, 0, 9}, {0xCF, 1, 3},
};
constexpr std::uint32_t wide_table_size = sizeof wide_table / sizeof wide_table[0];

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void check_table(const BEFE_msginfo* table, std::uint32_t count, const std::uint8_t* data,
                 std::uint32_t len)
{
    const std::uint32_t whole = BEFE_msggetsize_table(table, count, data, len);
    // Once a prefix tells a size (or refuses), every longer prefix says the same.
    std::uint32_t settled = BEFE_MSGSIZE_MORE;
    for (std::uint32_t prefix = 0; prefix <= len; ++prefix) {
        const std::uint32_t result = BEFE_msggetsize_table(table, count, data, prefix);
        if (settled != BEFE_MSGSIZE_MORE)
            check(result == settled);
        settled = result;
    }
    check(settled == whole);
    // A size always covers at least the two type bytes.
    check(whole == 0 || whole == BEFE_MSGSIZE_MORE || whole >= 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Only a header's worth matters; longer inputs are cut to keep runs fast.
    const auto len = static_cast<std::uint32_t>(size < 16 ? size : 16);
    check_table(_BEFE_msginfo_arr, _BEFE_msginfo_arr_size, data, len);
    check_table(wide_table, wide_table_size, data, len);
    check(BEFE_msggetsize(data, len) ==
          BEFE_msggetsize_table(_BEFE_msginfo_arr, _BEFE_msginfo_arr_size, data, len));
    return 0;
}
