// The message size computation: the node's table, tables of our own, and
// every prefix of a message read from an exact-size buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BEFE_msgproc.h"
#include "msgsize_table.h"
#include "support/exact_buffer.h"

namespace {

constexpr std::uint32_t more = BEFE_MSGSIZE_MORE;

struct SizeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t expected;
};

std::string describe(const SizeCase& c)
{
    return std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)";
}

TEST(MsgGetSize, NodeTableCases)
{
    const SizeCase cases[] = {
        {"empty", {}, more},
        {"one byte of a known type", {0xCF}, more},
        {"one byte of anything", {0x00}, more},
        {"type bytes differ", {0xCF, 0xCE, 0x00, 0x00, 0x00}, 0},
        {"type bytes differ, header short", {0xCF, 0xCE}, 0},
        {"unknown type", {0xAB, 0xAB, 0x00, 0x00, 0x00}, 0},
        {"unknown zero type", {0x00, 0x00, 0x00, 0x00, 0x00}, 0},
        {"type bytes only", {0xCF, 0xCF}, more},
        {"length field short", {0xCF, 0xCF, 0x03, 0x01}, more},
        {"empty payload", {0xCF, 0xCF, 0x00, 0x00, 0x00}, 5},
        {"one-byte payload, header only", {0xCF, 0xCF, 0x00, 0x00, 0x01}, 6},
        {"sample message", {0xCF, 0xCF, 0x03, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0x30106},
        {"low byte last", {0xCF, 0xCF, 0x00, 0x01, 0x00}, 5 + 0x100},
        {"largest 3-byte length", {0xCF, 0xCF, 0xFF, 0xFF, 0xFF}, 5 + 0xFFFFFF},
    };
    for (const SizeCase& c : cases) {
        const ExactBuffer buffer = exact_copy(c.bytes, static_cast<std::uint32_t>(c.bytes.size()));
        EXPECT_EQ(BEFE_msggetsize(buffer.data(), buffer.len), c.expected) << describe(c);
    }
}

// A size is told once the header is complete and not before; no prefix of a
// message may give 0 or a size, however its bytes are placed.
TEST(MsgGetSize, EveryPrefixOfTheSampleMessage)
{
    const std::vector<std::uint8_t> sample = {0xCF, 0xCF, 0x03, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint32_t len = 0; len <= sample.size(); ++len) {
        const ExactBuffer buffer = exact_copy(sample, len);
        const std::uint32_t expected = len < 5 ? more : 0x30106U;
        EXPECT_EQ(BEFE_msggetsize(buffer.data(), buffer.len), expected) << "len " << len;
    }
}

TEST(MsgGetSize, NodeTableHasOneLengthPrefixedType)
{
    ASSERT_EQ(_BEFE_msginfo_arr_size, 1U);
    EXPECT_EQ(_BEFE_msginfo_arr[0].type, 0xCFU);
    EXPECT_EQ(_BEFE_msginfo_arr[0].kind, 1);
    EXPECT_EQ(_BEFE_msginfo_arr[0].size, 3U);
}

struct TableCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t expected;
};

// A table with every kind and width, to reach what the node's table can't:
// fixed sizes, other kinds, one- and four-byte lengths, and totals that do
// not fit in 32 bits.
constexpr BEFE_msginfo test_table[] = {
    {0x01, 0, 40},  // fixed size
    {0x02, 7, 9},   // unknown kind: never matches
    {0x02, 0, 12},  // so the next entry with the same code decides
    {0x03, 1, 1},   // one-byte length
    {0x04, 1, 4},   // four-byte length
    {0x05, 1, 0},   // no length field: the message is the two type bytes
    {0x106, 0, 33}, // only the low 8 bits (0x06) are compared
    {0x07, 1, 5},   // too wide to read: never served
};
constexpr std::uint32_t test_table_size = sizeof test_table / sizeof test_table[0];

TEST(MsgGetSize, TablesOfOurOwn)
{
    const TableCase cases[] = {
        {"fixed size", {0x01, 0x01}, 40},
        {"fixed size, first byte only", {0x01}, more},
        {"unknown kind skipped", {0x02, 0x02}, 12},
        {"one-byte length", {0x03, 0x03, 0xFF}, 2 + 1 + 0xFF},
        {"one-byte length missing", {0x03, 0x03}, more},
        {"four-byte length", {0x04, 0x04, 0x01, 0x02, 0x03, 0x04}, 6 + 0x01020304},
        {"four-byte length, three bytes in", {0x04, 0x04, 0x01, 0x02, 0x03}, more},
        {"largest total that fits", {0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xF8}, 0xFFFFFFFE},
        {"total equal to the more value", {0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xF9}, 0},
        {"total just past 32 bits", {0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xFA}, 0},
        {"largest length", {0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"total wraps to a small size", {0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}, 0},
        {"no length field", {0x05, 0x05}, 2},
        {"type compared on low 8 bits", {0x06, 0x06}, 33},
        {"width over four", {0x07, 0x07, 0, 0, 0, 0, 1}, 0},
        {"code not in table", {0x08, 0x08}, 0},
    };
    for (const TableCase& c : cases) {
        const ExactBuffer buffer = exact_copy(c.bytes, static_cast<std::uint32_t>(c.bytes.size()));
        EXPECT_EQ(BEFE_msggetsize_table(test_table, test_table_size, buffer.data(), buffer.len),
                  c.expected)
            << c.name;
    }
}

TEST(MsgGetSize, EmptyTableKnowsNoType)
{
    const std::uint8_t bytes[] = {0xCF, 0xCF, 0, 0, 0};
    EXPECT_EQ(BEFE_msggetsize_table(nullptr, 0, bytes, sizeof bytes), 0U);
    EXPECT_EQ(BEFE_msggetsize_table(nullptr, 0, bytes, 1), more);
}

} // namespace
