// Whether the node list's reader and writer run their SSE2 code or the plain
// code beside it. Both give the same records and the same text.
#pragma once

#include <cstdint>

namespace vector_code {

enum class Kind : std::uint8_t {
    plain, // a machine word at a time
    sse2,  // 16 bytes at a time where a line or host has the usual form
};

// Whether this build has the SSE2 code: x86-64, where SSE2 is always there.
#if defined(__SSE2__)
inline constexpr bool have_sse2 = true;
#else
inline constexpr bool have_sse2 = false;
#endif

// What loads and saves run: the SSE2 code where the build has it. Tests set
// it to compare the two; it must name code the build has.
extern Kind in_use;

// Whether loads and saves run the SSE2 code now.
inline bool sse2_in_use()
{
    return have_sse2 && in_use == Kind::sse2;
}

} // namespace vector_code
