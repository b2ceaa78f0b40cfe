/*
 * Turns raw load readings into percentages and mebibyte figures. Both snapshot methods take the
 * lock and go through one calculation, which compares the readings with the stored previous ones
 * and then replaces them, so all callers share one series of intervals.
 */
#include "app_backend/system_stats.hpp"

#include <algorithm>
#include <utility>

namespace quenlith::app {

using platform::json::Value;

// source_ is declared first, so it is already set when the core count and memory size are read
// through it.
SystemStats::SystemStats(std::shared_ptr<platform::proc::LoadSource> source)
    : source_(std::move(source)), cores_(source_->onlineCores()), totalRAM_(source_->totalMemoryBytes()) {}

Value SystemStats::snapshot() {
    platform::locks::LockGuard guard(lock_);
    return answerFor(source_ ? source_->read() : SystemReadings{});
}

Value SystemStats::snapshot(const SystemReadings& now) {
    platform::locks::LockGuard guard(lock_);
    return answerFor(now);
}

Value SystemStats::answerFor(const SystemReadings& now) {
    double appPercent = 0;
    const double interval = now.uptimeSeconds - lastWall_;
    // Without an earlier uptime, or with no time passed, the share stays 0. It is not divided by
    // the cores: 3 CPU seconds over 2 seconds give 150.
    if (lastWall_ > 0 && interval > 0) {
        appPercent = std::max(0.0, (now.processCPUSeconds - lastAppCPUSec_) / interval * 100);
    }
    lastAppCPUSec_ = now.processCPUSeconds;
    lastWall_ = now.uptimeSeconds;

    double systemPercent = -1;
    if (now.hostTicks) {
        if (lastSysTicks_) {
            // Unsigned 32-bit differences wrap, so a counter that passed 2^32 still gives its increase.
            std::array<std::uint32_t, 4> d{};
            for (std::size_t i = 0; i < 4; ++i) {
                d[i] = static_cast<std::uint32_t>((*now.hostTicks)[i] - (*lastSysTicks_)[i]);
            }
            // Index 2 counts towards the total only: differences of 30, 10, 50 and 10 give 50 of
            // 100, so 50 percent.
            const double busy = static_cast<double>(d[0]) + d[1] + d[3];
            const double total = busy + d[2];
            systemPercent = total > 0 ? busy / total * 100 : 0;
        }
        lastSysTicks_ = now.hostTicks;
    }

    double gpu = -1;
    for (const double value : now.gpuPercents) {
        gpu = std::max(gpu, value);
    }
    constexpr double mebibyte = 1048576;
    const double resident = static_cast<double>(now.residentBytes);
    return Value{{"cpu_app_pct", appPercent},
                 {"cpu_system_pct", systemPercent},
                 {"cpu_cores", cores_},
                 {"ram_app_mb", resident / mebibyte},
                 {"ram_footprint_mb", now.footprintBytes ? static_cast<double>(*now.footprintBytes) / mebibyte : 0.0},
                 {"ram_total_mb", totalRAM_ / mebibyte},
                 {"ram_app_pct", totalRAM_ > 0 ? Value(resident / totalRAM_ * 100) : Value(0)},
                 {"gpu_pct", gpu}};
}

} // namespace quenlith::app
