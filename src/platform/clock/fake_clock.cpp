/*
 * Holds settable clock values behind one mutex, which each reader and setter takes for its single
 * access. Moving time changes several values under one lock, but a caller reading two clocks takes
 * the lock twice and may see a change in between.
 */
#include "platform/clock/clock.hpp"

namespace quenlith::platform::clock {

FakeClock::FakeClock()
    : continuous_(0), uptimeNS_(0), wallNS_(1'704'067'200'000'000'000LL), // 2024-01-01T00:00:00Z
      boot_("6f1c9b2e-3d4a-4b5c-8d7e-9f0a1b2c3d4e") {}

std::optional<std::uint64_t> FakeClock::continuousNanoseconds() const {
    platform::locks::LockGuard lock(mutex_);
    return continuous_;
}

double FakeClock::awakeUptimeSeconds() const {
    platform::locks::LockGuard lock(mutex_);
    return static_cast<double>(uptimeNS_) / 1e9;
}

std::int64_t FakeClock::wallNanoseconds() const {
    platform::locks::LockGuard lock(mutex_);
    return wallNS_;
}

std::optional<std::string> FakeClock::bootSessionValue() const {
    platform::locks::LockGuard lock(mutex_);
    return boot_;
}

void FakeClock::setContinuousNanoseconds(std::optional<std::uint64_t> value) {
    platform::locks::LockGuard lock(mutex_);
    continuous_ = value;
}

void FakeClock::setAwakeUptimeSeconds(double value) {
    platform::locks::LockGuard lock(mutex_);
    // Kept as whole nanoseconds, so later steps add exactly; 1.5 becomes 1500000000, and a
    // fraction of a nanosecond is cut off.
    uptimeNS_ = static_cast<std::int64_t>(value * 1e9);
}

void FakeClock::setWallNanoseconds(std::int64_t value) {
    platform::locks::LockGuard lock(mutex_);
    wallNS_ = value;
}

void FakeClock::setBootSessionValue(std::optional<std::string> value) {
    platform::locks::LockGuard lock(mutex_);
    boot_ = std::move(value);
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    platform::locks::LockGuard lock(mutex_);
    const auto ns = duration.count();
    // A clock set to no value stays unreadable as time passes. A negative duration moves it back,
    // since unsigned addition wraps: 10 and -3 give 7.
    if (continuous_) {
        *continuous_ += static_cast<std::uint64_t>(ns);
    }
    uptimeNS_ += ns;
    wallNS_ += ns;
}

void FakeClock::sleep(std::chrono::nanoseconds duration) {
    platform::locks::LockGuard lock(mutex_);
    const auto ns = duration.count();
    if (continuous_) {
        *continuous_ += static_cast<std::uint64_t>(ns);
    }
    wallNS_ += ns;
}

void FakeClock::reboot(std::string newBootSessionValue, std::chrono::nanoseconds downtime) {
    platform::locks::LockGuard lock(mutex_);
    boot_ = std::move(newBootSessionValue);
    // This also makes a clock readable again that had been set to no value.
    continuous_ = 0;
    uptimeNS_ = 0;
    wallNS_ += downtime.count();
}

} // namespace quenlith::platform::clock
