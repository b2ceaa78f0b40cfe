#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <memory>

#include "platform/locks/checked_mutex.hpp"
#include "platform/json/value.hpp"
#include "platform/proc/load_readings.hpp"

namespace quenlith::app {

using SystemReadings = platform::proc::LoadReadings;

// The processor, memory and graphics load meter. Processor figures are rates over the interval since
// the previous snapshot, so the meter keeps the previous readings; the arithmetic is pure.
class SystemStats {
public:
    SystemStats(std::int64_t cores, double totalRAMBytes) : cores_(cores), totalRAM_(totalRAMBytes) {}
    // Cores and memory size from `source`, which snapshot() reads.
    explicit SystemStats(std::shared_ptr<platform::proc::LoadSource> source);

    // The eight-key answer object, reading the source; one indivisible step with the update of the
    // previous readings.
    platform::json::Value snapshot();
    // The same for readings taken by the caller.
    platform::json::Value snapshot(const SystemReadings& now);

private:
    // The answer for `now`, which becomes the previous readings.
    platform::json::Value answerFor(const SystemReadings& now) REQUIRES(lock_);

    std::shared_ptr<platform::proc::LoadSource> source_;
    platform::locks::CheckedMutex lock_;
    std::int64_t cores_;
    double totalRAM_;
    double lastAppCPUSec_ GUARDED_BY(lock_) = 0;
    double lastWall_ GUARDED_BY(lock_) = 0;
    std::optional<std::array<std::uint32_t, 4>> lastSysTicks_ GUARDED_BY(lock_);
};

} // namespace quenlith::app
