#include <time.h>

#include <array>
#include <fstream>

#include "platform/clock/clock.hpp"
#include "platform/clock/boot_clock.hpp"

namespace quenlith::platform::clock {
namespace {

// A boot identifier is 36 characters; anything past this many bytes is certainly not one, and reading
// no further keeps a replaced file from costing more than one small read.
constexpr std::size_t kMaximumBootValueBytes = 4096;

} // namespace

SystemClock::SystemClock(std::filesystem::path bootIdPath) : bootIdPath_(std::move(bootIdPath)) {}

std::optional<std::uint64_t> SystemClock::continuousNanoseconds() const { return bootNanoseconds(); }

double SystemClock::awakeUptimeSeconds() const {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::int64_t SystemClock::wallNanoseconds() const {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<std::string> SystemClock::bootSessionValue() const {
    std::ifstream in(bootIdPath_, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string value(kMaximumBootValueBytes, '\0');
    in.read(value.data(), static_cast<std::streamsize>(value.size()));
    if (in.bad()) {
        return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(in.gcount()));
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock>& instance = *new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return instance;
}

} // namespace quenlith::platform::clock
