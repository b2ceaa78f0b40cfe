#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/proc/perf_ring.hpp"

namespace quenlith::bench {

// When the kernel generated each SIGTERM meant for a process, by its own clock (CLOCK_MONOTONIC, the
// clock of its process reports): the signal_generate tracepoint, one system-wide perf event per
// processor, read by a thread of its own. Root only, and only where tracefs names the tracepoint.
class SignalTimes {
public:
    // The errno when the tracepoint cannot be followed here.
    static std::expected<std::unique_ptr<SignalTimes>, int> open();
    ~SignalTimes();
    SignalTimes(const SignalTimes&) = delete;
    SignalTimes& operator=(const SignalTimes&) = delete;

    // The first SIGTERM generated for process `pid` at or after `since` (nanoseconds of CLOCK_MONOTONIC),
    // waiting a second at most for its record; none when no record came.
    std::optional<std::uint64_t> firstTermSince(pid_t pid, std::uint64_t since);

private:
    SignalTimes(std::vector<platform::proc::PerfRing> rings, std::size_t signalOffset, std::size_t pidOffset)
        : rings_(std::move(rings)), signalOffset_(signalOffset), pidOffset_(pidOffset) {}
    void run();
    void readRing(platform::proc::PerfRing& ring);

    std::vector<platform::proc::PerfRing> rings_;
    const std::size_t signalOffset_;
    const std::size_t pidOffset_;
    platform::locks::CheckedMutex mutex_;
    // The latest few SIGTERM times of each process, and the order processes came in (the oldest go first).
    std::unordered_map<pid_t, std::vector<std::uint64_t>> terms_ GUARDED_BY(mutex_);
    std::deque<pid_t> order_ GUARDED_BY(mutex_);
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace quenlith::bench
