// The text of a node list line, a machine word at a time: scanning a host
// token, reading and writing decimal numbers, copying a host. Used by the
// list reader and writer only.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace record_text {

inline constexpr std::uint64_t ones = 0x0101010101010101U;
inline constexpr std::uint64_t high_bits = ones * 0x80;

// Every byte of a line falls in one of these.
enum CharClass : std::uint8_t { char_other, char_blank, char_line_end, char_nul };

inline constexpr std::array<std::uint8_t, 256> char_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (const char c : {' ', '\t', '\v', '\f', '\r'})
        classes[static_cast<unsigned char>(c)] = char_blank;
    classes['\n'] = char_line_end;
    classes[0] = char_nul;
    return classes;
}();

inline std::uint8_t char_class(char c)
{
    return char_classes[static_cast<unsigned char>(c)];
}

// Words hold text with the first byte as the lowest, whatever the machine's
// byte order: the scans count bytes from the lowest bit up.
inline std::uint64_t first_byte_lowest(std::uint64_t word)
{
    if constexpr (std::endian::native == std::endian::big)
        return __builtin_bswap64(word);
    return word;
}

// The eight bytes at p as one word, the first the lowest.
inline std::uint64_t load_word(const char* p)
{
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return first_byte_lowest(word);
}

// Writes the word's eight bytes at p, the lowest first.
inline void store_word(char* p, std::uint64_t word)
{
    word = first_byte_lowest(word);
    std::memcpy(p, &word, sizeof word);
}

// Writes the two bytes of pair at p, the lowest first.
inline void store_pair(char* p, std::uint16_t pair)
{
    if constexpr (std::endian::native == std::endian::big)
        pair = __builtin_bswap16(pair);
    std::memcpy(p, &pair, sizeof pair);
}

// Returns the end of the token that starts at p: the first blank, '\n' or
// NUL byte. Reads whole words, so up to 7 bytes past that byte must be
// readable.
inline const char* token_end(const char* p)
{
    for (;;) {
        const std::uint64_t word = load_word(p);
        // The high bit of a byte below 0x21 ends up set; a borrow only
        // reaches the bytes after the first such byte.
        const std::uint64_t low_bytes = (word - ones * 0x21) & ~word & high_bits;
        if (low_bytes == 0) {
            p += sizeof word;
            continue;
        }
        p += std::countr_zero(low_bytes) / 8;
        if (char_class(*p) != char_other)
            return p;
        ++p; // a control character, which a host may hold
    }
}

// Returns how many decimal digits the word's bytes start with, up to 8.
inline unsigned leading_digits(std::uint64_t word)
{
    // A byte's high bit ends up set when it is below '0' (the subtraction
    // wraps), above '9' (adding 0x46 carries into it), or 0x80 and up.
    // Borrows and carries only reach the bytes after the first such byte.
    const std::uint64_t non_digits =
        ((word - ones * '0') | (word + ones * 0x46) | word) & high_bits;
    return non_digits == 0 ? 8U : static_cast<unsigned>(std::countr_zero(non_digits)) / 8;
}

// Returns the value of the word's first count bytes, which are decimal
// digits; count is 1 to 8.
inline std::uint32_t digits_value(std::uint64_t word, unsigned count)
{
    // The digits move to the top of the word, so the bytes below them read
    // as leading zeros; then neighbours merge into pairs, fours and eights,
    // each multiplication adding the shifted neighbour in the same step.
    std::uint64_t v = (word - ones * '0') << (8 * (8 - count));
    v = (v * (10 * 256 + 1)) >> 8U;
    v = ((v & 0x00FF00FF00FF00FFU) * (100 * 65536 + 1)) >> 16U;
    v = ((v & 0x0000FFFF0000FFFFU) * ((std::uint64_t{10000} << 32U) + 1)) >> 32U;
    return static_cast<std::uint32_t>(v);
}

// Reads a token of an optional sign and one or more decimal digits that ends
// at a blank or '\n', and moves p past it. value gets the token's value
// modulo 2^32 (two's complement for a minus sign), so no length of digits
// overflows. Returns false, with p anywhere, for any other token. Up to 7
// bytes past the token's end must be readable.
inline bool parse_number(const char*& p, std::uint32_t& value)
{
    static constexpr std::array<std::uint32_t, 9> powers = {
        1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    const bool negative = *p == '-';
    if (negative || *p == '+')
        ++p;
    const char* const digits = p;
    std::uint32_t sum = 0;
    unsigned count = 8;
    while (count == 8) {
        const std::uint64_t word = load_word(p);
        count = leading_digits(word);
        if (count == 0)
            break;
        sum = sum * powers[count] + digits_value(word, count);
        p += count;
    }
    const std::uint8_t after = char_class(*p);
    if (p == digits || (after != char_blank && after != char_line_end))
        return false;
    value = negative ? 0 - sum : sum;
    return true;
}

// The eight decimal digits of v (below 10^8) as the bytes 0 to 9 of a word,
// the first digit in the lowest byte.
inline std::uint64_t eight_digits(std::uint32_t v)
{
    // Halves of four digits in 32-bit lanes, split into pairs in 16-bit
    // lanes, then into digits in bytes. Multiplying and shifting divides by
    // 100 and by 10 exactly in these ranges, and no lane's product reaches
    // the next lane.
    std::uint64_t x = (v / 10000) | (std::uint64_t{v % 10000} << 32U);
    const std::uint64_t hundreds = ((x * 10486) >> 20U) & 0x0000007F0000007FU;
    x = hundreds | ((x - hundreds * 100) << 16U);
    const std::uint64_t tens = ((x * 103) >> 10U) & 0x000F000F000F000FU;
    return tens | ((x - tens * 10) << 8U);
}

// Writes v in decimal, without leading zeros, at out and returns the end.
// Up to 7 bytes past the end may be overwritten. std::to_chars costs a
// list's load plus save 76 more instructions a record (603 against 527).
inline char* put_decimal(char* out, std::uint32_t v)
{
    constexpr std::uint32_t ten_to_8 = 100000000;
    constexpr std::uint64_t zeros = ones * '0';
    if (v >= ten_to_8) {
        // One or two digits before the last eight; the first of two bytes
        // is dropped when there is one, rather than branching on it.
        const std::uint32_t high = v / ten_to_8;
        const std::uint64_t low = eight_digits(v - high * ten_to_8) + zeros;
        const unsigned one_digit = high < 10 ? 1 : 0;
        const std::uint32_t tens = (high * 103) >> 10U; // high / 10 below 100
        const auto pair =
            static_cast<std::uint16_t>(('0' + tens) | (('0' + high - tens * 10) << 8U));
        store_pair(out, static_cast<std::uint16_t>(pair >> (8 * one_digit)));
        out += 2 - one_digit;
        store_word(out, low);
        return out + sizeof low;
    }
    const std::uint64_t digits = eight_digits(v);
    // The leading zeros are the lowest zero bytes; 0 keeps one.
    const unsigned leading = digits == 0 ? 7 : static_cast<unsigned>(std::countr_zero(digits)) / 8;
    store_word(out, (digits + zeros) >> (8 * leading));
    return out + 8 - leading;
}

// Copies a host's text up to its terminator to out, a word at a time, and
// returns the end of the copy. The array is a whole number of words, so no
// read leaves it; up to sizeof host bytes past out may be overwritten.
template <std::size_t N>
char* put_host(char* out, const char (&host)[N])
{
    static_assert(N % sizeof(std::uint64_t) == 0, "the host array must be whole words");
    for (std::size_t k = 0; k < N; k += sizeof(std::uint64_t)) {
        const std::uint64_t word = load_word(host + k);
        store_word(out + k, word);
        // The lowest set bit marks the first zero byte; higher ones may be
        // false.
        const std::uint64_t zero_bytes = (word - ones) & ~word & high_bits;
        if (zero_bytes != 0)
            return out + k + static_cast<std::size_t>(std::countr_zero(zero_bytes)) / 8;
    }
    return out + N;
}

} // namespace record_text
