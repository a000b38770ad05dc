// Starting a built program in the background and learning how it ended.
#include "started_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/run_program.h"

namespace {

// The environment of this process with entries added or replaced.
std::vector<std::string> environment_with(const std::vector<std::string>& added)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string old = *entry;
        // The name keeps its equals sign, so an added "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATH_INFO=a" alone.
        const std::string name = old.substr(0, old.find('=') + 1);
        bool replaced = false;
        for (const std::string& one : added)
            replaced = replaced || one.starts_with(name);
        if (!replaced)
            result.push_back(old);
    }
    result.insert(result.end(), added.begin(), added.end());
    return result;
}

// In the child, before exec: only what is safe after a fork in a process
// that may have other threads.
bool set_up_child(const char* out_file, const char* err_file, uid_t user)
{
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The output files are opened before the change of user below, so they are created with the
    // caller's rights, even where that user could not write.
    const int out = open(out_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Closing everything from descriptor 3 up has to follow the dup2 calls, as it also closes the
    // originals they copied from.
    if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) != STDIN_FILENO ||
        dup2(out, STDOUT_FILENO) != STDOUT_FILENO || dup2(err, STDERR_FILENO) != STDERR_FILENO ||
        close_range(STDERR_FILENO + 1, ~0U, 0) != 0)
        return false;
    // The user id goes last, because giving up root also gives up the right to change groups.
    // Setting the real, effective and saved ids together leaves no way back.
    return user == 0 || (setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
                         setresuid(user, user, user) == 0);
}

} // namespace

std::vector<std::string> preload_environment(const std::string& shim)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0". When unset or empty, no stray colon is added.
    const std::string asan_options =
        asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
    return {"LD_PRELOAD=" + shim, "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"};
}

pid_t start_program(const std::string& path, const std::vector<std::string>& args,
                    const StartOptions& options)
{
    CommandLine command;
    make_command_line(path, args, command);
    // All that allocates is done before the fork, since another thread may hold the allocator's
    // lock at that moment. envp points into these strings, so environment must stay unchanged
    // until execve.
    std::vector<std::string> environment = environment_with(options.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        // wait_program reports 126 for a failed set-up and 127 for a failed execve. _exit skips
        // the exit handlers and stdio buffers inherited from the parent, which would otherwise run
        // or be written twice.
        if (!set_up_child(options.out_file.c_str(), options.err_file.c_str(), options.user))
            _exit(126);
        execve(path.c_str(), command.argv.data(), envp.data());
        _exit(127);
    }
    if (child < 0)
        ADD_FAILURE() << "could not start " << path << ": " << std::strerror(errno);
    return child;
}

ProgramEnd wait_program(pid_t pid)
{
    ProgramEnd end;
    int status = 0;
    pid_t waited = -1;
    // A signal handled during the wait interrupts it without the child having ended, so the wait
    // starts again.
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) {
        ADD_FAILURE() << "could not learn how process " << pid
                      << " ended: " << std::strerror(errno);
        return end;
    }
    // Only one field changes: exit code 3 gives 3 and 0, while death by SIGKILL gives -1 and 9.
    if (WIFEXITED(status))
        end.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        end.term_signal = WTERMSIG(status);
    return end;
}
