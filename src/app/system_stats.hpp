#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/json/value.hpp"

namespace quenlith::app {

// One set of raw readings of the process and the machine, taken for one snapshot. A reading that
// failed is absent (or 0 where the meter treats a failure as 0).
struct SystemReadings {
    double uptimeSeconds = 0;
    double processCPUSeconds = 0;                          // a failed part counts 0
    std::uint64_t residentBytes = 0;                        // 0 when unreadable
    std::optional<std::uint64_t> footprintBytes;            // none: the memory query failed
    std::optional<std::array<std::uint32_t, 4>> hostTicks;  // (user, system, idle, nice), wrapping counters
    std::vector<double> gpuPercents;                        // every utilisation any accelerator reports
    friend bool operator==(const SystemReadings&, const SystemReadings&) = default;
};

// The processor, memory and graphics load meter. Processor figures are rates over the interval since
// the previous snapshot, so the meter keeps the previous readings; the arithmetic is pure.
class SystemStats {
public:
    SystemStats(std::int64_t cores, double totalRAMBytes) : cores_(cores), totalRAM_(totalRAMBytes) {}

    // The eight-key answer object for `now`, advancing the previous readings; one indivisible step.
    platform::json::Value snapshot(const SystemReadings& now);

private:
    std::mutex lock_;
    std::int64_t cores_;
    double totalRAM_;
    double lastAppCPUSec_ = 0;
    double lastWall_ = 0;
    std::optional<std::array<std::uint32_t, 4>> lastSysTicks_;
};

} // namespace quenlith::app
