#pragma once

#include <filesystem>
#include <memory>

#include "platform/clock/clock.hpp"

namespace quenlith::testing::guardian {

// The system clocks, except that the wall clock is moved by the number of milliseconds written in a
// file (none or an unreadable file: not moved). Only the daemon's test build uses it, so a test can
// step the wall clock of a running daemon without touching the machine's clock.
class WallOffsetClock final : public platform::clock::Clock {
public:
    explicit WallOffsetClock(std::filesystem::path offsetFile,
                             std::shared_ptr<platform::clock::Clock> base = platform::clock::systemClock())
        : offsetFile_(std::move(offsetFile)), base_(std::move(base)) {}

    std::optional<std::uint64_t> continuousNanoseconds() const override { return base_->continuousNanoseconds(); }
    double awakeUptimeSeconds() const override { return base_->awakeUptimeSeconds(); }
    std::int64_t wallNanoseconds() const override;
    std::optional<std::string> bootSessionValue() const override { return base_->bootSessionValue(); }

private:
    std::filesystem::path offsetFile_;
    std::shared_ptr<platform::clock::Clock> base_;
};

} // namespace quenlith::testing::guardian
