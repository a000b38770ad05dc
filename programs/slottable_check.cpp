// slottable_check: drives the connection table's slot allocation through four
// situations and prints the slot it got and the cursor after each call.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "BEFE_node.h"

namespace {

BEFE_conn t1[BEFE_CONN_SLOTS];

// Descriptor 65536 is never open here, so evicting it closes nothing real.
constexpr std::int32_t unopened_sck = 65536;

// Addresses are as wide as the platform's pointers (64 bits on x86-64, arm64
// and s390x, 32 on i386 and armhf): printed whole, upper-case, no prefix. The
// slots lie a slot's size apart: 40 bytes on x86-64, arm64, armhf (which
// aligns the 64-bit time to 8 bytes) and s390x, 36 on i386.
std::uintptr_t address_of(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

// Asks t1 for a slot, then prints the slot's address and the moved cursor.
void allocate_and_print(int step, std::int32_t& tpos)
{
    const BEFE_conn& nc = add_newconn(t1, tpos);
    std::printf("%d) nc=%" PRIXPTR "  tpos=%" PRIi32 "\n", step, address_of(&nc), tpos);
}

} // namespace

int main()
{
    std::int32_t tpos = 0;
    std::printf("    t1=%" PRIXPTR "\n", address_of(t1));

    // A fresh table: slot 0 by the fast path.
    allocate_and_print(1, tpos);

    // Slot 0 taken and the cursor on it: the scan finds slot 1.
    tpos = 0;
    t1[0].sck = 1;
    allocate_and_print(2, tpos);

    // A cursor past the last slot: the scan finds slot 1 again, since the
    // previous call filled nothing in it.
    tpos = 64;
    allocate_and_print(3, tpos);

    // A full table whose oldest connection is in slot 63: it is evicted.
    for (std::int32_t k = 0; k < BEFE_CONN_SLOTS; ++k) {
        t1[k].sck = unopened_sck;
        t1[k].since = k + 100;
    }
    t1[63].since = 5;
    allocate_and_print(4, tpos);
    return 0;
}
