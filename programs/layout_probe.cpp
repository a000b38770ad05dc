// layout_probe: prints two object sizes that the compiler fixes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

struct Record {
    std::int32_t number;
    char text[256];
};

constexpr char record_text[] = "string";

// Copies a text into a record at compile time, so the text is written once.
template <std::size_t N>
constexpr Record make_record(std::int32_t number, const char (&text)[N]) noexcept
{
    static_assert(N <= sizeof(Record::text), "the text must fit the record");
    Record record{number, {}};
    for (std::size_t k = 0; k < N; ++k)
        record.text[k] = text[k];
    return record;
}

// The probe's three objects; their presence is what the sizes are about,
// and none of them is printed.
[[maybe_unused]] constinit char str = 'A';
[[maybe_unused]] constinit std::int32_t i[3] = {1, 2, 3};
[[maybe_unused]] constinit Record t = make_record(1, record_text);

} // namespace

int main()
{
    // First: the record's text with its terminator; second: the whole array.
    std::printf("sizeof str: %zu  i:%zu\n", sizeof record_text, sizeof i);
    return 0;
}
