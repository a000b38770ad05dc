// Runs a built program as a user would and captures what it printed.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
    int exit_status = -1; // the exit code, or -1 if it did not exit normally
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Runs path with the given arguments (not counting the program name), with
// standard input closed to /dev/null and the working directory unchanged.
// Waits for the program to end.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args = {});
