// The helper that runs the built programs: what a program finds open when it
// starts, whichever descriptors the test process holds or lacks.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// The descriptors that `ls -l /proc/self/fd` listed, each with the file it
// names. The directory that ls itself opened to make the listing is left out.
std::map<int, std::string> listed_descriptors(const std::string& listing)
{
    std::map<int, std::string> fds;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos || arrow == 0)
            continue; // the "total" line
        const std::size_t name = line.rfind(' ', arrow - 1) + 1;
        const std::string target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd"))
            continue;
        fds[std::stoi(line.substr(name, arrow - name))] = target;
    }
    return fds;
}

// A descriptor above the standard streams that is not close-on-exec, or -1.
int inheritable_descriptor()
{
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int fd = fcntl(null_fd, F_DUPFD, STDERR_FILENO + 1);
    close(null_fd);
    return fd;
}

// Every case also holds a descriptor that is not close-on-exec, as a test
// runner's parent may hand down: the program must not get it either.
TEST(RunProgram, TheProgramStartsWithOnlyItsStandardStreamsOpen)
{
    const struct {
        const char* name;
        std::vector<int> closed; // standard streams of this process closed for the run
    } cases[] = {
        {"all three open here", {}},
        {"standard input closed here", {STDIN_FILENO}},
        {"standard input and output closed here", {STDIN_FILENO, STDOUT_FILENO}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int stray = inheritable_descriptor();
        ASSERT_GT(stray, STDERR_FILENO);
        std::map<int, int> saved;
        for (const int fd : c.closed) {
            saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
        }

        const ProgramRun run = run_program("/bin/ls", {"-l", "/proc/self/fd"});

        // Standard output is back before anything is reported.
        for (const auto& [fd, copy] : saved) {
            dup2(copy, fd);
            close(copy);
        }
        close(stray);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        const std::map<int, std::string> fds = listed_descriptors(run.out);
        ASSERT_EQ(fds.size(), 3U) << run.out;
        ASSERT_TRUE(fds.contains(STDIN_FILENO) && fds.contains(STDOUT_FILENO) &&
                    fds.contains(STDERR_FILENO))
            << run.out;
        EXPECT_EQ(fds.at(STDIN_FILENO), "/dev/null");
        EXPECT_TRUE(fds.at(STDOUT_FILENO).starts_with("pipe:")) << run.out;
        EXPECT_TRUE(fds.at(STDERR_FILENO).starts_with("pipe:")) << run.out;
        EXPECT_NE(fds.at(STDOUT_FILENO), fds.at(STDERR_FILENO));
    }
}

// A crash must never read as a clean exit, and an end that can't be learnt
// must fail the test rather than pass it.
TEST(RunProgram, TellsAnExitFromAKillAndFailsWhenItCantTell)
{
    const ProgramRun exited = run_program("/bin/sh", {"-c", "exit 3"});
    EXPECT_EQ(exited.exit_status, 3);
    EXPECT_EQ(exited.term_signal, 0);

    const ProgramRun killed = run_program("/bin/sh", {"-c", "kill -SEGV $$"});
    EXPECT_EQ(killed.exit_status, -1);
    EXPECT_EQ(killed.term_signal, SIGSEGV);

    // With SIGCHLD ignored the kernel reaps the program itself, and its
    // status is gone.
    const auto previous = std::signal(SIGCHLD, SIG_IGN);
    ProgramRun unknown;
    EXPECT_NONFATAL_FAILURE(unknown = run_program("/bin/true"), "could not learn how");
    std::signal(SIGCHLD, previous);
    EXPECT_EQ(unknown.exit_status, -1);
    EXPECT_EQ(unknown.term_signal, 0);
}

} // namespace
