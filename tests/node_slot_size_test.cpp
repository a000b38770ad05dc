// The size of a connection table's slot on each platform, as slottable_check's
// manual page gives it: the program's printed addresses step by the slot
// size, and the other tests of that program work out their expected
// addresses from the build's own size, so only this one fails when a
// layout change makes the page's figures wrong.
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "BEFE_node.h"

namespace {

struct PlatformSlot {
    std::string_view platform;
    std::size_t slot_size;
};

// The page's figures. armhf aligns the slot's 64-bit time to 8 bytes,
// where i386 aligns it to 4.
constexpr PlatformSlot page_slot_sizes[] = {
    {"x86-64", 40}, {"arm64", 40}, {"armhf", 40}, {"s390x", 40}, {"i386", 36},
};

// The platform this build is for, by the page's names.
constexpr std::string_view this_platform =
#if defined(__x86_64__)
    "x86-64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "armhf";
#elif defined(__s390x__)
    "s390x";
#elif defined(__i386__)
    "i386";
#else
    "another platform";
#endif

TEST(SlotSize, IsTheReadmeFigureForThisPlatform)
{
    for (const PlatformSlot& figure : page_slot_sizes) {
        if (figure.platform == this_platform) {
            EXPECT_EQ(sizeof(BEFE_conn), figure.slot_size) << this_platform;
            return;
        }
    }
    FAIL() << "the slottable_check page gives no slot size for " << this_platform
           << "; this build's is " << sizeof(BEFE_conn);
}

} // namespace
