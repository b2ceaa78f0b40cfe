/*
 * Keeps the daemon's knowledge of the kernel's mapping reports under the state lock: reported
 * processes go on to the exec reports for an early look, while a loss or a change of availability
 * only alters counts and the log.
 */
#include "policyd/session_runtime/policy_mapping_reports.hpp"

#include <fmt/format.h>

#include "policyd/session_runtime/policy_locked_section.hpp"

namespace quenlith::policyd {

namespace {

// Lost reports are said at most this often in the log (they are all counted).
constexpr double kLostMappingReportLogSeconds = 30.0;

} // namespace

PolicyMappingReports::PolicyMappingReports(Dependencies dependencies)
    : host_(dependencies.host), execReports_(dependencies.execReports), logger_(std::move(dependencies.logger)) {}

void PolicyMappingReports::available(bool available, std::string_view why) {
    PolicyLockedSection section(host_);
    // `told_` tells the initial false from a reported one, so a first call with false still logs;
    // a repeated answer is dropped even when `why` differs.
    if (counts_.available == available && told_) {
        return;
    }
    told_ = true;
    counts_.available = available;
    if (available) {
        logger_.info("event=mapping_reports state=listening");
    } else {
        logger_.error(fmt::format("event=mapping_reports state=unavailable reason={} scans=full_look_rotation",
                                  platform::log::quotedValue(why)));
    }
}

void PolicyMappingReports::mapped(std::span<const PolicyExecReport> reports) {
    if (reports.empty()) {
        return;
    }
    PolicyLockedSection section(host_);
    counts_.reported += reports.size();
    execReports_.expectLocked();
    execReports_.lookSoon(reports);
}

void PolicyMappingReports::lost() {
    PolicyLockedSection section(host_);
    ++counts_.lost;
    // The first loss logs at once. After a line at uptime 100, a loss at 129 is only counted and
    // one at 130 logs the running total.
    if (!lostLoggedUptime_ || host_.uptime() - *lostLoggedUptime_ >= kLostMappingReportLogSeconds) {
        lostLoggedUptime_ = host_.uptime();
        logger_.error(fmt::format("event=mapping_reports_lost count={} scans=full_look_rotation", counts_.lost));
    }
}

} // namespace quenlith::policyd
