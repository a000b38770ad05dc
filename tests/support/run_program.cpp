// Runs a built program as a user would and captures what it printed.
#include "run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_S390X;
#else
#error "the socket filter needs this architecture's audit number"
#endif

// Installs a seccomp filter that kills the process when it makes a socket; it
// holds across execv. Returns false when the filter could not be installed.
bool deny_socket_calls()
{
#ifdef SYS_socket
    constexpr std::uint32_t kill = SECCOMP_RET_KILL_PROCESS;
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
#ifdef SYS_socketcall
    // Where the kernel has the socketcall multiplexer (32-bit x86, s390x), the
    // C library may make sockets through it; its first argument names the
    // call: 1 socket, 8 socketpair.
    constexpr std::uint32_t socketcall_nr = SYS_socketcall;
#else
    constexpr std::uint32_t socketcall_nr = ~0U;
#endif
    // Not const: the kernel's sock_fprog takes a pointer to mutable filters.
    sock_filter filter[] = {
        // A call made through another architecture's table would slip past
        // the numbers below.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kill),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // Every other socket call needs a socket that one of these made.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, socketcall_nr, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, allow),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kill),
        BPF_STMT(BPF_RET | BPF_K, allow),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
    return false;
#endif
}

// Returns fd, or a close-on-exec copy of it above the standard streams when
// it is one of them, or -1. A caller started with a standard stream closed
// gets pipe ends at 0, 1 or 2; moved up first, no dup2 onto the standard
// streams can overwrite another's source, and none is a dup2 onto itself,
// which would leave close-on-exec set.
int above_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// In the child: makes /dev/null, out and err the program's standard input,
// output and error, and closes every other descriptor, so the program starts
// with only those three open whatever this process holds. Returns false on
// failure.
bool set_standard_streams(int out, int err)
{
    const int sources[] = {above_standard_streams(open("/dev/null", O_RDONLY | O_CLOEXEC)),
                           above_standard_streams(out), above_standard_streams(err)};
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        const int source = sources[target];
        if (source < 0 || dup2(source, target) != target)
            return false;
    }
    return close_range(STDERR_FILENO + 1, ~0U, 0) == 0;
}

// Reads both pipes until the program closes them; reading only one at a time
// could block forever once the other's pipe buffer is full.
void drain(int out_fd, int err_fd, ProgramRun& run)
{
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[k]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

bool socket_limit_available()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(deny_socket_calls() ? 0 : 1);
    int status = 0;
    pid_t waited = -1;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void make_command_line(const std::string& path, const std::vector<std::string>& args,
                       CommandLine& command)
{
    command.words.assign(1, path);
    command.words.insert(command.words.end(), args.begin(), args.end());
    command.argv.clear();
    command.argv.reserve(command.words.size() + 1);
    for (std::string& word : command.words)
        command.argv.push_back(word.data());
    command.argv.push_back(nullptr);
}

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const RunLimits& limits)
{
    ProgramRun run;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe to run " << path << ": " << std::strerror(errno);
        return run;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe to run " << path << ": " << std::strerror(errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return run;
    }

    CommandLine command;
    make_command_line(path, args, command);

    const pid_t child = fork();
    if (child == 0) {
        if (!set_standard_streams(out_pipe[1], err_pipe[1]) ||
            (limits.deny_sockets && !deny_socket_calls()))
            _exit(126);
        execv(path.c_str(), command.argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child < 0) {
        ADD_FAILURE() << "could not start " << path << ": " << std::strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }

    drain(out_pipe[0], err_pipe[0], run);
    int status = 0;
    pid_t waited = -1;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // Without a status (SIGCHLD ignored reaps the child unseen) nothing is
    // known of how the program ended; reading it as an exit would pass a
    // program that crashed.
    if (waited != child) {
        ADD_FAILURE() << "could not learn how " << path << " ended: " << std::strerror(errno);
        return run;
    }
    if (WIFEXITED(status))
        run.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.term_signal = WTERMSIG(status);
    return run;
}
