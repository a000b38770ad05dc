// Starting a built program in the background, with more environment, its
// output in files and, where asked, as another user; and learning how it
// ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct StartOptions {
    // "NAME=value" entries added to this process's environment; each
    // replaces an entry of the same name.
    std::vector<std::string> environment;
    std::string out_file; // standard output goes to this file, made anew
    std::string err_file; // and standard error to this one
    uid_t user = 0;       // the user, in that user's group only, the program runs as; 0: as is
};

// The environment entries that preload the library at shim into a program,
// one of a sanitizer build included, whose runtime would otherwise insist on
// loading first.
std::vector<std::string> preload_environment(const std::string& shim);

// Starts path with args (not counting the program name), standard input
// from /dev/null, only its standard streams open. Returns its process id,
// or -1 after failing the running test.
pid_t start_program(const std::string& path, const std::vector<std::string>& args,
                    const StartOptions& options);

// How a started program ended: exit_status when it exited, term_signal when
// a signal killed it.
struct ProgramEnd {
    int exit_status = -1;
    int term_signal = 0;
};

// Waits for the program at pid to end. Fails the running test when that
// can't be learnt.
ProgramEnd wait_program(pid_t pid);
