#pragma once

#include <filesystem>
#include <memory>

#include "platform/clock/clock.hpp"

namespace quenlith::testing::guardian {

// The system clocks, as three files a test writes move them (none, or an unreadable one: not moved). Only
// the daemon's test build uses it, so a test can move the clocks of a running daemon without touching
// the machine's.
//  - The wall clock is moved by the number of milliseconds written in `wallOffsetFile`.
//  - The continuous clock, which session time runs on, is moved ahead by the number of milliseconds
//    written in `continuousOffsetFile`: a session runs out without a test waiting out its length.
//  - While `uptimeHoldFile` holds a number of milliseconds, the awake uptime stands still at that many
//    milliseconds past the uptime at which this clock was made (the daemon's start): a test that paces
//    requests on the daemon's uptime decides each request's moment exactly, however slowly a loaded
//    machine runs them. Until then it runs as the system's does.
class DaemonTestClock final : public platform::clock::Clock {
public:
    DaemonTestClock(std::filesystem::path wallOffsetFile, std::filesystem::path uptimeHoldFile,
                    std::filesystem::path continuousOffsetFile,
                    std::shared_ptr<platform::clock::Clock> base = platform::clock::systemClock());

    std::optional<std::uint64_t> continuousNanoseconds() const override;
    double awakeUptimeSeconds() const override;
    std::int64_t wallNanoseconds() const override;
    std::optional<std::string> bootSessionValue() const override { return base_->bootSessionValue(); }

private:
    std::filesystem::path wallOffsetFile_;
    std::filesystem::path uptimeHoldFile_;
    std::filesystem::path continuousOffsetFile_;
    std::shared_ptr<platform::clock::Clock> base_;
    double startUptime_;
};

} // namespace quenlith::testing::guardian
