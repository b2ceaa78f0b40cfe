#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlith::platform::clock {

// The machine's clocks, as the daemon's session timing needs them. Every read is independent; a
// caller that needs several values at one instant reads them one after the other.
class Clock {
public:
    virtual ~Clock() = default;

    // Continuous clock: nanoseconds since boot, counting time spent suspended. Restarts at every
    // boot. No value when the clock cannot be read.
    virtual std::optional<std::uint64_t> continuousNanoseconds() const = 0;

    // Awake uptime in seconds: stops while the machine is suspended.
    virtual double awakeUptimeSeconds() const = 0;

    // Wall clock: nanoseconds since 1970-01-01T00:00:00Z (negative for a clock set before 1970).
    virtual std::int64_t wallNanoseconds() const = 0;

    // The identifier of the current boot exactly as the kernel reports it, without its trailing line
    // break. No value when it cannot be read. Callers check its form themselves.
    virtual std::optional<std::string> bootSessionValue() const = 0;
};

} // namespace quenlith::platform::clock
