// The accept pass when its wait itself fails: a listener closed behind the
// loop's back makes every select fail at once (EBADF), pass after pass, so
// each pass must still last its 1 ms or the loop spins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "BEFE_node.h"
#include "support/node_ports_lock.h"
#include "support/node_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pass's wait is 1 ms; the test's clock and the kernel's may round apart
// by a little.
constexpr auto waited_pass = std::chrono::microseconds(900);

class NodeSelectFailure : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!hold_node_ports_or_skip(std::chrono::seconds(NODE_PORTS_PATIENCE_SECONDS)))
            return;
        ASSERT_NO_FATAL_FAILURE(start_node_with_stdin_open());
    }
    void TearDown() override { reset_node(); }
};

// Each pass is timed on its own: a lower bound on every pass holds however
// slow the machine, where a bound on the whole run would not.
TEST_F(NodeSelectFailure, AWaitThatFailsLastsOutEachPass)
{
    struct ClosedCase {
        const char* name;
        std::vector<std::int32_t*> listeners;
    };
    const ClosedCase cases[] = {
        {"comm", {&listen_comm_sck}},
        {"data", {&listen_data_sck}},
        {"both", {&listen_comm_sck, &listen_data_sck}},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The node still holds the number; nothing opens a descriptor until
        // the passes are over, so the number stays closed.
        for (const std::int32_t* listener : c.listeners)
            ASSERT_EQ(close(*listener), 0);

        constexpr int passes = 50;
        int short_passes = 0;
        for (int pass = 0; pass < passes; ++pass) {
            const auto start = Clock::now();
            BEFE_accept();
            if (Clock::now() - start < waited_pass)
                ++short_passes;
        }
        EXPECT_EQ(short_passes, 0);

        for (std::int32_t* listener : c.listeners)
            *listener = -1;
        reset_node();
        ASSERT_NO_FATAL_FAILURE(start_node_with_stdin_open());
    }
}

} // namespace
