#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock/clock_interface.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::clock {

// The real clocks: the boot clock (boot_clock.hpp), CLOCK_MONOTONIC, CLOCK_REALTIME and the kernel's boot id.
class SystemClock final : public Clock {
public:
    static constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

    // `bootIdPath` names the file holding the boot identifier (tests point it elsewhere).
    explicit SystemClock(std::filesystem::path bootIdPath = kBootIdPath);

    std::optional<std::uint64_t> continuousNanoseconds() const override;
    double awakeUptimeSeconds() const override;
    std::int64_t wallNanoseconds() const override;
    std::optional<std::string> bootSessionValue() const override;

private:
    std::filesystem::path bootIdPath_;
};

// One shared instance of the real clocks; they hold no state of their own.
std::shared_ptr<Clock> systemClock();

// Clocks whose values a test sets and moves. Thread-safe.
class FakeClock final : public Clock {
public:
    // Starts at continuous 0, uptime 0, wall 2024-01-01T00:00:00Z and a fixed boot identifier.
    FakeClock();

    std::optional<std::uint64_t> continuousNanoseconds() const override;
    double awakeUptimeSeconds() const override;
    std::int64_t wallNanoseconds() const override;
    std::optional<std::string> bootSessionValue() const override;

    void setContinuousNanoseconds(std::optional<std::uint64_t> value);
    void setAwakeUptimeSeconds(double value);
    void setWallNanoseconds(std::int64_t value);
    void setBootSessionValue(std::optional<std::string> value);

    // Time passes while the machine is awake: continuous, uptime and wall clock move together.
    void advance(std::chrono::nanoseconds duration);
    // The machine sleeps: continuous and wall clock move, uptime stands still.
    void sleep(std::chrono::nanoseconds duration);
    // The machine is off for `downtime` and boots again: a new boot identifier, continuous clock and
    // uptime restart from zero, the wall clock moves on by the downtime.
    void reboot(std::string newBootSessionValue, std::chrono::nanoseconds downtime = std::chrono::nanoseconds(0));

private:
    mutable platform::locks::CheckedMutex mutex_;
    std::optional<std::uint64_t> continuous_;
    std::int64_t uptimeNS_ = 0;
    std::int64_t wallNS_ = 0;
    std::optional<std::string> boot_;
};

} // namespace quenlith::platform::clock
