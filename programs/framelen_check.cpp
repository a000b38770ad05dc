// framelen_check: asks the framing for the size of one sample message with
// one, four and all twelve of its bytes.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "BEFE_msgproc.h"

namespace {

// Type 0xCF twice, a three-byte length of 0x030101, then seven payload bytes.
constexpr std::uint8_t tstpck[12] = {0xCF, 0xCF, 0x03, 0x01, 0x01, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

} // namespace

int main()
{
    std::printf("nb=1 ret=%" PRIu32 "\n", BEFE_msggetsize(tstpck, 1));
    std::printf("nb=4 ret=%" PRIu32 "\n", BEFE_msggetsize(tstpck, 4));
    std::printf("nb=12 ret=%" PRIX32 "\n", BEFE_msggetsize(tstpck, sizeof tstpck));
    return 0;
}
