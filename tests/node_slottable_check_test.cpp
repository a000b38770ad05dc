// slottable_check, run as a user runs it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "BEFE_node.h"
#include "support/run_program.h"

namespace {

// The five lines the program must print, given the table address it
// printed first; the slots are 0, 1, 1 and 63 of that table.
std::string expected_output(std::uintptr_t t1)
{
    const struct {
        std::uintptr_t slot;
        int tpos;
    } calls[] = {{0, 1}, {1, 2}, {1, 2}, {63, 64}};
    char line[64];
    std::snprintf(line, sizeof line, "    t1=%" PRIXPTR "\n", t1);
    std::string out = line;
    int step = 1;
    for (const auto& call : calls) {
        std::snprintf(line, sizeof line, "%d) nc=%" PRIXPTR "  tpos=%d\n", step++,
                      t1 + call.slot * sizeof(BEFE_conn), call.tpos);
        out += line;
    }
    return out;
}

// Reads the address from the first line: upper-case hexadecimal digits only,
// and no more of them than an address has.
bool parse_t1(const std::string& out, std::uintptr_t& t1)
{
    const std::string prefix = "    t1=";
    if (out.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::size_t end = out.find('\n');
    const std::string digits = out.substr(prefix.size(), end - prefix.size());
    if (digits.empty() || digits.size() > 2 * sizeof(std::uintptr_t) ||
        digits.find_first_not_of("0123456789ABCDEF") != std::string::npos || digits[0] == '0')
        return false;
    t1 = static_cast<std::uintptr_t>(std::stoull(digits, nullptr, 16));
    return true;
}

TEST(SlottableCheck, PrintsTheFourAllocationsAndIgnoresArguments)
{
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"extra", "-x"}}) {
        const ProgramRun run = run_program(SLOTTABLE_CHECK_PATH, args);
        std::uintptr_t t1 = 0;
        ASSERT_TRUE(parse_t1(run.out, t1)) << run.out;
        EXPECT_EQ(run.out, expected_output(t1));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
    }
}

// The program only drives the table: a socket call would kill it here.
TEST(SlottableCheck, MakesNoSocket)
{
    if (!socket_limit_available())
        GTEST_SKIP() << "no seccomp filter can be installed here (as under an emulator)";
    const ProgramRun run = run_program(SLOTTABLE_CHECK_PATH, {}, RunLimits{true});
    std::uintptr_t t1 = 0;
    ASSERT_TRUE(parse_t1(run.out, t1)) << run.out;
    EXPECT_EQ(run.out, expected_output(t1));
    EXPECT_EQ(run.exit_status, 0);
}

// True if some line of text ends with tail.
bool has_line_ending_with(const std::string& text, const std::string& tail)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(tail))
            return true;
    }
    return false;
}

// True if some line of text holds both parts.
bool has_line_with_both(const std::string& text, const std::string& a, const std::string& b)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
            return true;
    }
    return false;
}

// The program links the whole node module: the start-up and the loop are in
// it though it never calls them, and so it needs the TLS library. Where the
// module is a shared library, they are in the library that the program needs.
TEST(SlottableCheck, ContainsTheNodesStartUpAndLoopAndNeedsTheTlsLibrary)
{
    std::string module = SLOTTABLE_CHECK_PATH;
    const ProgramRun program = run_program("/usr/bin/readelf", {"--dynamic", module});
    ASSERT_EQ(program.exit_status, 0) << program.err;
    if (has_line_with_both(program.out, "(NEEDED)", "[libbefe_node.so"))
        module = BEFE_NODE_LIBRARY_PATH;

    // nm marks a function defined in the program's code with T.
    const ProgramRun symbols = run_program("/usr/bin/nm", {"--defined-only", "--demangle", module});
    ASSERT_EQ(symbols.exit_status, 0) << symbols.err;
    for (const char* function : {"BEFE_node_init()", "BEFE_node_loop()", "BEFE_accept()"}) {
        EXPECT_TRUE(has_line_ending_with(symbols.out, std::string(" T ") + function)) << function;
    }

    const ProgramRun dynamic = run_program("/usr/bin/readelf", {"--dynamic", module});
    ASSERT_EQ(dynamic.exit_status, 0) << dynamic.err;
    EXPECT_TRUE(has_line_with_both(dynamic.out, "(NEEDED)", "[libssl.so")) << dynamic.out;
}

// The limit itself: a shell that opens a TCP connection is stopped by it
// and runs to its own end without it.
TEST(SlottableCheck, TheSocketLimitStopsAProgramThatMakesOne)
{
    if (!socket_limit_available())
        GTEST_SKIP() << "no seccomp filter can be installed here (as under an emulator)";
    const std::vector<std::string> args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/9; exit 0"};
    EXPECT_EQ(run_program("/bin/bash", args, RunLimits{true}).term_signal, SIGSYS);
    EXPECT_EQ(run_program("/bin/bash", args).term_signal, 0);
}

} // namespace
