#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenlith::platform::proc {

// Raw load figures of this process and the machine, as the resource meter takes them.
struct LoadReadings {
    double uptimeSeconds = 0;
    double processCPUSeconds = 0;                          // user + system of the whole process; 0 when unreadable
    std::uint64_t residentBytes = 0;                        // VmRSS, else resident pages of statm; 0 when unreadable
    std::optional<std::uint64_t> footprintBytes;            // RssAnon + VmSwap; none when unreadable
    std::optional<std::array<std::uint32_t, 4>> hostTicks;  // (user, system+irq+softirq+steal, idle+iowait, nice) mod 2^32
    std::vector<double> gpuPercents;                        // every card's gpu_busy_percent
    friend bool operator==(const LoadReadings&, const LoadReadings&) = default;
};

// Where the readings come from: the real kernel files, or a test's own.
class LoadSource {
public:
    virtual ~LoadSource() = default;
    virtual LoadReadings read() = 0;
    virtual std::int64_t onlineCores() = 0;
    virtual double totalMemoryBytes() = 0;
};

} // namespace quenlith::platform::proc
