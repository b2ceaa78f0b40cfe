#include "policy_shared/protocol/policy_maintenance_owner.hpp"

#include <cerrno>
#include <csignal>

#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::policy::PolicyMaintenanceOwner {
namespace {

// The process's record when /proc describes exactly `pid`.
std::optional<platform::proc::ProcessStat> processRecord(std::int32_t pid) {
    auto stat = platform::proc::readProcessStat(static_cast<pid_t>(pid));
    if (!stat || stat->pid != pid) {
        return std::nullopt;
    }
    return stat;
}

std::optional<std::uint64_t> identityOf(const platform::proc::ProcessStat& stat) {
    const auto identity = platform::proc::startIdentityFromTicks(stat.startTicks);
    if (!identity || *identity <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*identity);
}

} // namespace

std::optional<std::uint64_t> startIdentity(std::int32_t pid, std::uint32_t uid) {
    if (pid < 2) {
        return std::nullopt;
    }
    const auto stat = processRecord(pid);
    if (!stat || stat->effectiveUID != uid || stat->isZombie()) {
        return std::nullopt;
    }
    return identityOf(*stat);
}

bool isDefinitelyGone(std::int32_t pid, std::uint32_t uid, std::uint64_t recordedStartIdentity) {
    // A start identity above the boot clock was written in microseconds since 1970, by the formula of
    // an earlier build in this same boot: it cannot be compared, so the owner counts as gone only when
    // its pid says so below.
    const bool comparable =
        recordedStartIdentity <= static_cast<std::uint64_t>(platform::proc::bootClockMicroseconds());
    if (const auto identity = startIdentity(pid, uid)) {
        return comparable && *identity != recordedStartIdentity;
    }
    if (pid < 1) {
        // kill() would address a process group or every process; nothing sure can be said.
        return false;
    }
    if (const auto stat = processRecord(pid)) {
        return stat->effectiveUID != uid || stat->isZombie();
    }
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

} // namespace quenlith::policy::PolicyMaintenanceOwner
