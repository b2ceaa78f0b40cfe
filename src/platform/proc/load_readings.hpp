#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/load_source_interface.hpp"

namespace quenlith::platform::proc {

// The kernel's: getrusage(RUSAGE_SELF), /proc/self/status and statm, /proc/stat, /proc/meminfo,
// /sys/class/drm/card*/device/gpu_busy_percent, the boot clock.
class KernelLoadSource final : public LoadSource {
public:
    LoadReadings read() override;
    std::int64_t onlineCores() override;
    double totalMemoryBytes() override;
};

// The first line of /proc/stat ("cpu  user nice system idle iowait irq softirq steal ...") as the four
// wrapping counters; none when it is not such a line.
std::optional<std::array<std::uint32_t, 4>> hostTicksFromStatLine(const std::string& line);

} // namespace quenlith::platform::proc
