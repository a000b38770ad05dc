// The platform probes, run as a user runs them.
#include <gtest/gtest.h>

#include "support/run_program.h"

namespace {

TEST(Probes, PrintExactlyTheirLine)
{
    const struct {
        const char* path;
        // Compared byte for byte with standard output, final newline included.
        const char* expected_out;
    } cases[] = {
        {SELECTCAP_PROBE_PATH, "FD_SETSIZE=1024\n"},
        {LAYOUT_PROBE_PATH, "sizeof str: 7  i:12\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_program(c.path);
        // EXPECT rather than ASSERT, so a mismatch in one probe still lets the next run; the path
        // tells which one failed.
        EXPECT_EQ(run.out, c.expected_out) << c.path;
        EXPECT_EQ(run.err, "") << c.path;
        EXPECT_EQ(run.exit_status, 0) << c.path;
    }
}

} // namespace
