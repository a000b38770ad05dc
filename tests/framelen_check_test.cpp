// framelen_check, run as a user runs it.
#include <gtest/gtest.h>

#include "support/run_program.h"

namespace {

// 4294967295 is BEFE_MSGSIZE_MORE: with 1 or 4 bytes the five-byte header is still incomplete.
constexpr const char* expected_out = "nb=1 ret=4294967295\n"
                                     "nb=4 ret=4294967295\n"
                                     "nb=12 ret=30106\n";

TEST(FramelenCheck, PrintsTheThreeSizesAndIgnoresArguments)
{
    // The second run adds a plain word and an option-like one; neither may change output or
    // status.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"extra", "-x"}}) {
        const ProgramRun run = run_program(FRAMELEN_CHECK_PATH, args);
        EXPECT_EQ(run.out, expected_out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
    }
}

} // namespace
