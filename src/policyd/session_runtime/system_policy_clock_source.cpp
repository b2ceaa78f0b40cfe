/*
 * Takes one combined sample of the platform clocks under a lock, and turns such a sample into a
 * time sample marked as local clock fallback. The lock covers the uptime mark that successive
 * readings share, so the elapsed span runs from one reading to the next. The local time source
 * needs a boot session, a continuous time and a nonzero wall time together, and otherwise
 * completes with none.
 */
#include <cstring>
#include <limits>

#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_clock_arithmetic.hpp"
#include "policyd/session_runtime/policy_clock_source.hpp"

namespace quenlith::policyd {

SystemPolicyClockSource::SystemPolicyClockSource(std::shared_ptr<platform::clock::Clock> clock)
    : clock_(std::move(clock)), lastFallbackUptime_(clock_->awakeUptimeSeconds()) {}

std::optional<std::string> SystemPolicyClockSource::bootSessionID(const std::optional<std::string>& rawValue) {
    if (!rawValue) {
        return std::nullopt;
    }
    const std::size_t sizeWithTerminator = rawValue->size() + 1;
    // Counting the terminator, 1 means empty text and 128 allows at most 127 characters.
    if (sizeWithTerminator < 2 || sizeWithTerminator > 128) {
        return std::nullopt;
    }
    std::string value(rawValue->c_str()); // up to the first NUL, as a C string
    for (char& ch : value) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    if (!policy::PolicyValidation::isCanonicalUUID(value)) {
        return std::nullopt;
    }
    return value;
}

PolicyClockReading SystemPolicyClockSource::reading() {
    platform::locks::LockGuard lock(lock_);
    PolicyClockReading reading;

    const double uptime = clock_->awakeUptimeSeconds();
    const double elapsed = uptime - lastFallbackUptime_; // a negative span counts as none
    // Moving the mark on each call means a span is reported once: readings at uptimes 10.0 and
    // 12.5 leave 2.5 seconds for the second.
    lastFallbackUptime_ = uptime;

    reading.bootSessionID = bootSessionID(clock_->bootSessionValue());
    reading.continuousNowNS = clock_->continuousNanoseconds();

    reading.awakeFallbackElapsedMS = PolicyClockArithmetic::wholeMilliseconds(elapsed);

    const std::int64_t wallMS = clock_->wallNanoseconds() / 1'000'000; // truncates toward zero
    // A time before 1970 becomes 0, which the local time source treats as no time.
    reading.wallUTCMS = wallMS < 0 ? 0 : std::min(static_cast<std::uint64_t>(wallMS), maximumWallUTCMS);

    reading.trustedUTCMS = std::nullopt;
    reading.trustedTimeSource = policy::PolicyTimeSource::signedTime;
    return reading;
}

void LocalPolicyTimeSource::fetch(const std::shared_ptr<PolicyClockSource>& clock, Completion completion) {
    // The completion runs on the caller's thread before this returns.
    const PolicyClockReading reading = clock->reading();
    if (reading.bootSessionID && policy::PolicyValidation::isCanonicalUUID(*reading.bootSessionID) &&
        reading.continuousNowNS && reading.wallUTCMS != 0) {
        completion(PolicyTrustedTimeSample{
            .utcMS = reading.wallUTCMS,
            .bootSessionID = *reading.bootSessionID,
            .continuousNS = *reading.continuousNowNS,
            .uncertaintyMS = 0,
            .source = policy::PolicyTimeSource::localClockFallback,
        });
        return;
    }
    completion(std::nullopt);
}

} // namespace quenlith::policyd
