// Loads of a node list made over and over while saves go on.
#include "support/list_loads.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

std::string text_of(const OwnedList& list)
{
    std::string text;
    char line[BEFE_NODEADDR_LINE_MAX + 1];
    for (const BEFE_nodeaddr* r = list.head; r != nullptr; r = r->next) {
        // info is printed as an unsigned 32-bit number: -1 would come out as 4294967295.
        const int n =
            std::snprintf(line, sizeof line, "%s %u %u\n", r->host, static_cast<unsigned>(r->port),
                          static_cast<unsigned>(static_cast<std::uint32_t>(r->info)));
        text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

// mixed and first_mixed aren't atomic, so another thread may read them only once the loading
// thread has been joined.
void load_all_along(const std::filesystem::path& name, const std::vector<std::string>& whole,
                    LoadsAlong& loads)
{
    while (!loads.stop.load()) {
        OwnedList list;
        BEFE_nodeaddrlist_load(name.c_str(), list.head, list.tail);
        const std::string text = text_of(list);
        ++loads.loads;
        // mixed goes up only when no whole list matches, and its old value lets just the first
        // such load through to be described.
        if (std::find(whole.begin(), whole.end(), text) != whole.end() || loads.mixed++ != 0)
            continue;
        // Keeps the subtraction below from wrapping: a text of 10 bytes gives end 10 and is quoted
        // in full twice.
        const std::size_t end = std::min<std::size_t>(text.size(), 24);
        loads.first_mixed = std::to_string(text.size()) + " bytes, starting \"" +
                            text.substr(0, 24) + "\" and ending \"" +
                            text.substr(text.size() - end) + "\"";
    }
}
