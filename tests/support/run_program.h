// Runs a built program as a user would and captures what it printed.
#pragma once

#include <string>
#include <vector>

// How a program ended: exit_status when it exited, term_signal when a signal
// killed it; -1 and 0 when it did neither or that could not be learnt.
struct ProgramRun {
    int exit_status = -1; // the exit code, or -1 if it did not exit normally
    int term_signal = 0;  // the signal that killed it, or 0
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// How the program is confined while it runs.
struct RunLimits {
    // A call that would create a socket kills the program with SIGSYS. The
    // program's standard streams are pipes and /dev/null, so it has no
    // socket to start from.
    bool deny_sockets = false;
};

// Whether deny_sockets can be put in place here: seccomp filters need a
// kernel that runs this process's own architecture, which an emulator such
// as qemu-user does not give.
bool socket_limit_available();

// The words of a command line, path first, and the null-ended array of
// pointers into them that the exec family takes (it wants writable strings).
// argv points into words, so words must outlive it.
struct CommandLine {
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// Fills command with path and args; see CommandLine.
void make_command_line(const std::string& path, const std::vector<std::string>& args,
                       CommandLine& command);

// Runs path with the given arguments (not counting the program name), with
// standard input read from /dev/null and the working directory unchanged.
// The program starts with only its standard input, output and error open,
// whichever descriptors the caller holds or lacks. Waits for the program to
// end. If its streams or limits can't be put in place, the program is not
// started and exit_status is 126. When the program can't be started or how
// it ended can't be learnt, the running test fails.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args = {},
                       const RunLimits& limits = {});
