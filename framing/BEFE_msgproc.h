// Message framing: the size of a message from its first bytes.
#pragma once

#include <cstdint>

#include "BEFE_msgproc_export.h"

// One entry of a message type table.
struct BEFE_msginfo {
    std::uint32_t type; // type code; only the low 8 bits are compared
    std::int32_t kind;  // 0: fixed size, 1: length-prefixed, else never matches
    std::uint32_t size; // kind 0: total size; kind 1: length-field width (<= 4)
};

// The node's message type table and its number of entries.
// The leading underscore marks a module's table; the names are published.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
inline constexpr std::uint32_t _BEFE_msginfo_arr_size = 1;
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern BEFE_MSGPROC_EXPORT const BEFE_msginfo _BEFE_msginfo_arr[_BEFE_msginfo_arr_size];

// Result of the size functions when more bytes are needed to tell the size.
inline constexpr std::uint32_t BEFE_MSGSIZE_MORE = 0xFFFFFFFFU;

// Returns the total size in bytes of the message that starts at buf, of which
// len bytes have arrived; only the header needs to be there.
// Returns BEFE_MSGSIZE_MORE while the header is incomplete, and 0 when the
// bytes do not begin a message of a known type or the total would not fit in
// 32 bits (it is never mistaken for "more"). Reads no byte at or beyond
// buf[len]; buf may be null when len is 0 or 1.
BEFE_MSGPROC_EXPORT std::uint32_t BEFE_msggetsize(const std::uint8_t* buf, std::uint32_t len);
