// Calls one function of each installed module and prints what it got; the
// node only when built with DOWNSTREAM_NODE.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "BEFE_msgproc.h"
#include "BEFE_nodeaddrlist.h"

#ifdef DOWNSTREAM_NODE
#include "BEFE_node.h"

namespace {

// Static storage starts it zeroed, so every sck is 0, the mark of a free slot.
BEFE_conn table[BEFE_CONN_SLOTS];

} // namespace
#endif

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    // Two equal type bytes, then a three-byte length, high byte first: 5 header bytes plus 2 of
    // payload, so 7 is printed though no payload follows.
    const std::uint8_t header[] = {0xCF, 0xCF, 0x00, 0x00, 0x02};
    std::printf("msgproc: %" PRIu32 "\n", BEFE_msggetsize(header, sizeof header));

#ifdef DOWNSTREAM_NODE
    std::int32_t cursor = 0;
    const BEFE_conn& slot = add_newconn(table, cursor);
    std::printf("node: slot %td, cursor %" PRIi32 "\n", &slot - table, cursor);
#endif

    BEFE_nodeaddr* head = nullptr;
    BEFE_nodeaddr* tail = nullptr;
    const std::uint32_t count = BEFE_nodeaddrlist_load(argv[1], head, tail);
    std::printf("nodeaddrlist: %" PRIu32 " records, first %s\n", count,
                head != nullptr ? head->host : "none");
    while (head != nullptr) {
        // Read before the delete, which ends the node holding the link onward.
        BEFE_nodeaddr* next = head->next;
        delete head;
        head = next;
    }
    return 0;
}
