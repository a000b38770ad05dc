// The record that the accept benchmark shares with its load process (in a
// memory file whose descriptor the load is handed), and the steps by which
// they take turns: the load fills both listen queues while the loop under
// test sleeps, then wakes it for as many passes as each queue holds
// connections, so that neither queue is empty in any pass of the turn.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

// Who moves next. The load sets run once the queues are full, and finish
// after its last turn; the loop sets stopped after its passes, and sleeps
// while the step is stopped.
enum AcceptGateStep : std::uint32_t {
    gate_stopped = 0,
    gate_run = 1,
    gate_finish = 2,
};

struct AcceptGate {
    std::atomic<std::uint32_t> step{gate_stopped};
    // The load's results, written before it sets finish.
    std::int64_t queued = 0;      // connections it queued for the loop, both ports together
    std::int32_t max_pending = 0; // the most either queue held
    std::int32_t failed = 0;      // 1: a connect or a wait failed, or a turn left a
                                  // connection behind; the figures are void
};

// The gate lives in shared memory between two processes, so the futex calls
// are the shared (not the process-private) kind. Returns true when the limit
// ran out before anyone woke the sleeper.
inline bool gate_sleep_while(std::atomic<std::uint32_t>& step, std::uint32_t value,
                             std::int64_t limit_ns)
{
    const timespec limit{limit_ns / 1000000000, limit_ns % 1000000000};
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&step), FUTEX_WAIT, value, &limit,
                   nullptr, 0) != 0 &&
           errno == ETIMEDOUT;
}

inline void gate_wake(std::atomic<std::uint32_t>& step)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&step), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
