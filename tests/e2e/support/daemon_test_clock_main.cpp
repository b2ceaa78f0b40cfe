// The daemon's test build: the product daemon, with its clocks moved by the files named by
// QUENLITH_TEST_WALL_OFFSET_FILE (the wall clock, by the milliseconds written there),
// QUENLITH_TEST_UPTIME_HOLD_FILE (the uptime, held at the milliseconds written there) and
// QUENLITH_TEST_CONTINUOUS_OFFSET_FILE (the continuous clock, ahead by the milliseconds written there), and
// without the kernel's reports of mapped code while the file named by QUENLITH_TEST_MAPPING_REPORTS_REFUSED_FILE
// exists when it starts (refused as a container without perf refuses them), and without its process reports
// while the file named by QUENLITH_TEST_PROCESS_REPORTS_REFUSED_FILE exists (refused as a kernel without the
// connector refuses them). The product program never reads those variables; only this build, signed for
// tests, does.
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "daemon_test_clock.hpp"
#include "policyd/service/policy_daemon_entry.hpp"

namespace {

std::filesystem::path fileNamedBy(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

} // namespace

int main(int argc, char** argv) {
    quenlith::policyd::PolicyDaemonOptions options;
    const auto wallOffset = fileNamedBy("QUENLITH_TEST_WALL_OFFSET_FILE");
    const auto uptimeHold = fileNamedBy("QUENLITH_TEST_UPTIME_HOLD_FILE");
    const auto continuousOffset = fileNamedBy("QUENLITH_TEST_CONTINUOUS_OFFSET_FILE");
    if (!wallOffset.empty() || !uptimeHold.empty() || !continuousOffset.empty()) {
        options.clock = std::make_shared<quenlith::testing::guardian::DaemonTestClock>(wallOffset, uptimeHold,
                                                                                        continuousOffset);
    }
    const auto mappingReportsRefused = fileNamedBy("QUENLITH_TEST_MAPPING_REPORTS_REFUSED_FILE");
    if (!mappingReportsRefused.empty() && std::filesystem::exists(mappingReportsRefused)) {
        options.openMappingReports = [] {
            return std::expected<quenlith::platform::proc::ExecutableMappingReports, int>(std::unexpected(EACCES));
        };
    }
    const auto processReportsRefused = fileNamedBy("QUENLITH_TEST_PROCESS_REPORTS_REFUSED_FILE");
    if (!processReportsRefused.empty() && std::filesystem::exists(processReportsRefused)) {
        options.openProcessReports = [] {
            return std::expected<quenlith::platform::proc::ExecReports, int>(std::unexpected(EPROTONOSUPPORT));
        };
    }
    return quenlith::policyd::policyDaemonMain(argc, argv, options);
}
