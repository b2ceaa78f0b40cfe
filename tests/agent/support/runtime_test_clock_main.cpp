// The runtime agent's test build: the product agent, with its uptime moved on by the milliseconds
// written in the file named by QUENLITH_TEST_UPTIME_OFFSET_FILE (read at every reading, so a test moves
// it while the agent runs). The product program never reads that variable; only this build does.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/clock/clock.hpp"
#include "agent/runtime_agent_main.hpp"
#include "platform/proc/non_dumpable.hpp"

namespace {

class UptimeOffsetClock final : public quenlith::platform::clock::Clock {
public:
    explicit UptimeOffsetClock(std::string file) : file_(std::move(file)) {}

    std::optional<std::uint64_t> continuousNanoseconds() const override { return system_->continuousNanoseconds(); }
    double awakeUptimeSeconds() const override { return system_->awakeUptimeSeconds() + offsetMilliseconds() / 1000.0; }
    std::int64_t wallNanoseconds() const override { return system_->wallNanoseconds(); }
    std::optional<std::string> bootSessionValue() const override { return system_->bootSessionValue(); }

private:
    double offsetMilliseconds() const {
        std::ifstream in(file_);
        long long value = 0;
        return in >> value ? static_cast<double>(value) : 0.0;
    }

    std::string file_;
    std::shared_ptr<quenlith::platform::clock::Clock> system_ = quenlith::platform::clock::systemClock();
};

} // namespace

// No other process of the user may write into the agent, as into the product's.
QUENLITH_NON_DUMPABLE_FROM_EXEC();

int main(int argc, char** argv) {
    quenlith::agent::RuntimeAgentOptions options;
    if (const char* file = std::getenv("QUENLITH_TEST_UPTIME_OFFSET_FILE"); file != nullptr && *file != '\0') {
        options.clock = std::make_shared<UptimeOffsetClock>(file);
    }
    return quenlith::agent::runtimeAgentMain(argc, argv, options);
}
