// A node list line's text 16 bytes at a time with SSE2: a record line of the
// usual form parsed straight into its record, and a host copied into a line.
// Used by the list reader and writer only, in builds that have SSE2.
#pragma once

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "BEFE_nodeaddrlist.h"
#include "record_bytes.h"
#include "record_text.h"

namespace record_text_sse2 {

inline __m128i load(const char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(char* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One bit per byte of v, set where the byte is above 0x20 as a signed byte:
// neither a blank, a line end, a NUL, another control character, nor a
// byte of 0x80 and up, which hosts of the usual form do without.
inline unsigned plain_bytes(__m128i v)
{
    const __m128i plain = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x20));
    return static_cast<unsigned>(_mm_movemask_epi8(plain));
}

// One bit per byte of v, set where the byte is a decimal digit.
inline unsigned digit_bytes(__m128i v)
{
    // The flip takes '0' to '9', and only them, to the ten lowest signed
    // bytes, -128 to -119.
    const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>('0' ^ 0x80)));
    const __m128i digit = _mm_cmplt_epi8(flipped, _mm_set1_epi8(-128 + 10));
    return static_cast<unsigned>(_mm_movemask_epi8(digit));
}

// One bit per byte of v, set where the byte is 0.
inline unsigned zero_bytes(__m128i v)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}

// The 64 bits of a mask over the four blocks, the first block's lowest.
template <typename Mask>
std::uint64_t mask_64(const __m128i (&blocks)[4], Mask mask)
{
    return mask(blocks[0]) | (mask(blocks[1]) << 16U) | (std::uint64_t{mask(blocks[2])} << 32U) |
           (std::uint64_t{mask(blocks[3])} << 48U);
}

// 64 bytes of 0xFF, then 64 zeros: the 64 bytes from 64 - n keep the first
// n bytes of 64.
inline constexpr std::array<std::uint8_t, 128> keep_masks = [] {
    std::array<std::uint8_t, 128> masks{};
    for (std::size_t k = 0; k < 64; ++k)
        masks[k] = 0xFF;
    return masks;
}();

// The value of count (1 to 10) decimal digits at p, modulo 2^32.
inline std::uint32_t digits_value(const char* p, unsigned count)
{
    if (count <= 8)
        return record_text::digits_value(record_text::load_word(p), count);
    // The digits above the last eight: one, or with a tenth digit two. No
    // branch tells them apart: of random infos, about three in four have 10
    // digits and one in five has 9.
    const auto high = static_cast<unsigned>(p[0] - '0');
    const unsigned ten_digits = count == 10 ? 1 : 0;
    const unsigned first = high + ten_digits * (high * 9 + static_cast<unsigned>(p[1] - '0'));
    return first * 100000000U + record_text::digits_value(record_text::load_word(p + count - 8), 8);
}

// Parses the line at p if it has the usual form: a host of 1 to 63 bytes
// from 0x21 to 0x7F at the line's start, one space, a port of 1 to 5 digits, one
// space, an info of 1 to 10 digits and '\n'. Then it has written every byte
// of record but the links, as the careful parse would, and returns the byte
// after the '\n'. Returns null for any other line, with record part written.
// The 64 bytes at p and the 31 past the line's '\n' must be readable.
inline const char* parse_usual_line(const char* p, BEFE_nodeaddr& record)
{
    // The host's length comes from the first 64 bytes at once, so that no
    // branch depends on it: hosts of random lengths would mispredict one.
    const __m128i blocks[4] = {load(p), load(p + 16), load(p + 32), load(p + 48)};
    const std::uint64_t low = ~mask_64(blocks, plain_bytes);
    if (low == 0)
        return nullptr;
    const auto host_len = static_cast<unsigned>(std::countr_zero(low));
    if (host_len == 0 || p[host_len] != ' ')
        return nullptr;
    const char* const keep = reinterpret_cast<const char*>(keep_masks.data()) + 64 - host_len;
    char* const host = record.host;
    for (std::size_t k = 0; k < 4; ++k)
        store(host + 16 * k, _mm_and_si128(blocks[k], load(keep + 16 * k)));
    // Zeros the compiler can't see through: known zeros would become a
    // "rep stos", whose start-up costs more than these few stores.
    __m128i zero = _mm_setzero_si128();
    asm("" : "+x"(zero));
    for (std::size_t at = 64; at < sizeof record.host; at += 16)
        store(host + at, zero);

    // Port and info: every byte before the line end is a digit but the one
    // space between them.
    const char* const numbers = p + host_len + 1;
    const std::uint32_t non_digits =
        ~(digit_bytes(load(numbers)) | (digit_bytes(load(numbers + 16)) << 16U));
    const auto port_len = static_cast<unsigned>(std::countr_zero(non_digits));
    const std::uint32_t after_port = non_digits & (non_digits - 1);
    if (after_port == 0)
        return nullptr;
    const auto line_end = static_cast<unsigned>(std::countr_zero(after_port));
    const unsigned info_len = line_end - port_len - 1;
    if (port_len - 1 >= 5 || info_len - 1 >= 10 || numbers[port_len] != ' ' ||
        numbers[line_end] != '\n')
        return nullptr;
    record_bytes::put_values(record, digits_value(numbers, port_len),
                             digits_value(numbers + port_len + 1, info_len));
    return numbers + line_end + 1;
}

// Copies a host's text up to its terminator to out and returns the end of
// the copy; up to sizeof host bytes past out may be overwritten.
inline char* put_host(char* out, const char (&host)[sizeof(BEFE_nodeaddr::host)])
{
    // The first 64 bytes go whatever the host's length, so that no branch
    // depends on it.
    const __m128i blocks[4] = {load(host), load(host + 16), load(host + 32), load(host + 48)};
    for (std::size_t k = 0; k < 4; ++k)
        store(out + 16 * k, blocks[k]);
    const std::uint64_t zeros = mask_64(blocks, zero_bytes);
    if (zeros != 0)
        return out + std::countr_zero(zeros);
    for (std::size_t at = 64; at < sizeof host; at += 16) {
        const __m128i block = load(host + at);
        store(out + at, block);
        const unsigned zero_at = zero_bytes(block);
        if (zero_at != 0)
            return out + at + static_cast<unsigned>(std::countr_zero(zero_at));
    }
    return out + sizeof host;
}

} // namespace record_text_sse2
