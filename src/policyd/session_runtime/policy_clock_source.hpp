#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policyd/session_runtime/policy_clock_reading.hpp"
#include "policyd/session_runtime/policy_clock_source_interface.hpp"
#include "policyd/session_runtime/policy_trusted_time_source_interface.hpp"

namespace quenlith::policyd {

// The system's clocks through the platform clock: continuous = the boot clock, awake uptime =
// CLOCK_MONOTONIC, the kernel's boot id as boot session id. Readings are serialised, so each one's
// awake elapsed time runs from the reading just before it.
class SystemPolicyClockSource final : public PolicyClockSource {
public:
    // Wall times are clamped to this (2100-01-01T00:00:00Z).
    static constexpr std::uint64_t maximumWallUTCMS = 4'102'444'800'000;

    explicit SystemPolicyClockSource(std::shared_ptr<platform::clock::Clock> clock = platform::clock::systemClock());

    PolicyClockReading reading() override;

    // The boot session id carried by a raw boot value: accepted only when the value with a terminator
    // takes 2 to 128 bytes; it is read up to its first NUL, lowercased, and must then be a canonical
    // UUID.
    static std::optional<std::string> bootSessionID(const std::optional<std::string>& rawValue);

private:
    std::shared_ptr<platform::clock::Clock> clock_;
    platform::locks::CheckedMutex lock_;
    double lastFallbackUptime_ GUARDED_BY(lock_);
};

// The local wall clock as a sample ("local_clock_fallback"), taken from one reading of the given
// clock. The completion runs synchronously, before `fetch` returns.
class LocalPolicyTimeSource final : public PolicyTrustedTimeSource {
public:
    void fetch(const std::shared_ptr<PolicyClockSource>& clock, Completion completion) override;
};

} // namespace quenlith::policyd
