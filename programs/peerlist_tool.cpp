// peerlist_tool: loads a node address list file, tells how many records it
// read, and with a second file name writes the loaded list there.
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "BEFE_nodeaddrlist.h"

namespace {

// The program's list. It lives until the process exits and is never freed.
BEFE_nodeaddr* head = nullptr;
BEFE_nodeaddr* end = nullptr;

} // namespace

int main(int argc, char** argv)
{
    // Past the file-size limit, a save's write then fails (the save gives
    // -1) instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) {
        std::puts("peerlist_tool load_list_filename [save_list_filename]");
        return 0;
    }
    std::printf("%s\n", argv[1]);
    const std::uint32_t count = BEFE_nodeaddrlist_load(argv[1], head, end);
    std::printf("N=%" PRIu32 "\n", count);
    // The save is made only with exactly two file names; more are ignored.
    if (argc == 3) {
        // The save may name standard output itself; the lines so far go first.
        std::fflush(stdout);
        const std::int32_t result = BEFE_nodeaddrlist_save(argv[2], head);
        std::printf("save=%" PRIi32 " to %s \n", result, argv[2]);
    }
    return 0;
}
