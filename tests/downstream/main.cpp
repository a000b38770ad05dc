// Calls one function of each installed module and prints what it got.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "BEFE_msgproc.h"

int main()
{
    const std::uint8_t header[] = {0xCF, 0xCF, 0x00, 0x00, 0x02};
    std::printf("msgproc: %" PRIu32 "\n", BEFE_msggetsize(header, sizeof header));
    return 0;
}
