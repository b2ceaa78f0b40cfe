/*
 * Shifts the readings of a base clock by numbers read from files. The file is opened again at each
 * reading, so what a test writes counts from the next one on. The wall offset is added with its
 * sign, the continuous offset only when positive, and the uptime hold replaces the running value.
 */
#include "daemon_test_clock.hpp"

#include <fstream>
#include <optional>

namespace quenlith::testing::guardian {

namespace {

// The whole number of milliseconds a file holds; none when it is missing or holds no number.
std::optional<std::int64_t> millisecondsIn(const std::filesystem::path& file) {
    if (file.empty()) {
        return std::nullopt;
    }
    std::ifstream in(file);
    std::int64_t value = 0;
    if (!(in >> value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// The member base_ is declared before startUptime_, so it is already set when the start uptime is
// read through it.
DaemonTestClock::DaemonTestClock(std::filesystem::path wallOffsetFile, std::filesystem::path uptimeHoldFile,
                                 std::filesystem::path continuousOffsetFile,
                                 std::shared_ptr<platform::clock::Clock> base)
    : wallOffsetFile_(std::move(wallOffsetFile)), uptimeHoldFile_(std::move(uptimeHoldFile)),
      continuousOffsetFile_(std::move(continuousOffsetFile)), base_(std::move(base)),
      startUptime_(base_->awakeUptimeSeconds()) {}

std::optional<std::uint64_t> DaemonTestClock::continuousNanoseconds() const {
    const auto now = base_->continuousNanoseconds();
    const auto ahead = millisecondsIn(continuousOffsetFile_);
    if (!now || !ahead || *ahead <= 0) {
        return now; // only ever moved ahead: a continuous clock never runs back
    }
    return *now + static_cast<std::uint64_t>(*ahead) * 1'000'000;
}

double DaemonTestClock::awakeUptimeSeconds() const {
    if (const auto held = millisecondsIn(uptimeHoldFile_)) {
        // With 2500 in the file and a start uptime of 100 s, this gives 102.5 s at each reading.
        return startUptime_ + static_cast<double>(*held) / 1000.0;
    }
    return base_->awakeUptimeSeconds();
}

std::int64_t DaemonTestClock::wallNanoseconds() const {
    return base_->wallNanoseconds() + millisecondsIn(wallOffsetFile_).value_or(0) * 1'000'000;
}

} // namespace quenlith::testing::guardian
