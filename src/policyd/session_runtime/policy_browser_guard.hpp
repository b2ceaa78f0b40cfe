#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_active_session.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"
#include "policyd/session_runtime/policy_browser_health_report.hpp"

namespace quenlith::policyd {

// One browser process named by its pid and start identity.
struct PolicyBrowserTarget {
    std::int32_t pid = 0;
    std::uint64_t startIdentity = 0;
    friend bool operator==(const PolicyBrowserTarget&, const PolicyBrowserTarget&) = default;
};

// What one evaluation of the running browsers asks of the runtime.
struct PolicyBrowserGuardDecision {
    // Browser allowance to charge now: 0 or whole seconds in milliseconds.
    std::uint64_t reservationMS = 0;
    // Browsers without fresh authenticated contact from the engine, or not of the session's owner.
    std::vector<PolicyBrowserTarget> closeImmediately;
    // Unprotected browsers whose reserved allowance has run out.
    std::vector<PolicyBrowserTarget> closeAfterAllowance;
    bool healthy = true;
    friend bool operator==(const PolicyBrowserGuardDecision&, const PolicyBrowserGuardDecision&) = default;
};

// Decides, on every enforcement pass, which running browsers the engine vouches for through its
// health reports, which must close at once because the engine went silent, and which are unprotected
// and may run only while the session's browser allowance lasts. Pure bookkeeping: it never signals a
// process and has no lock; the runtime calls it under its own state lock, one call at a time.
class PolicyBrowserGuard {
public:
    static constexpr double contactFreshnessSeconds = 5.0;
    static constexpr std::size_t revocationCapacity = 4096;
    static constexpr std::size_t maximumEntries = 1024;
    static constexpr std::size_t maximumProfileIdentifierBytes = 128;

    // Forgets the session-bound state: report, contact, authenticated connection, sequences,
    // start-up deadlines and the reservation. Revocations are kept.
    void resetTransientState();

    // A session was armed from `connectionID` at `uptime`; `charged`: the runtime already counted one
    // second of allowance for browsers running at arming.
    void beginHandover(const std::string& connectionID, double uptime, bool charged);

    // An engine connection closed: it may never report again.
    void disconnect(const std::string& connectionID);

    // The runtime durably charged `durationMS` of allowance.
    void commitReservation(double uptime, std::uint64_t durationMS = 1000);

    // Stores the report and authenticates its connection when it fits the session and passes every
    // check; false (and nothing changes) otherwise.
    bool accept(const PolicyBrowserHealthReport& report, const policy::PolicyActiveSession& active,
                std::int64_t sessionRevision);

    // One pass over the latest scan's observations. `uptime`: system uptime in seconds; `bootTime`: the
    // boot clock in seconds, the clock of the processes' start identities (a browser's age is the
    // difference, which no wall-clock step moves). Updates the start-up deadlines and the reservation.
    PolicyBrowserGuardDecision evaluate(const policy::PolicyActiveSession& active, std::int64_t sessionRevision,
                                        const std::vector<policy::PolicyProcessObservation>& processes, double uptime,
                                        double bootTime);

    const std::optional<PolicyBrowserHealthReport>& report() const { return report_; }
    const std::optional<double>& lastContactUptime() const { return lastContactUptime_; }
    const std::optional<std::string>& authenticatedConnectionID() const { return authenticatedConnectionID_; }
    const std::map<std::string, std::int64_t>& sequences() const { return sequences_; }
    double reservedUntil() const { return reservedUntil_; }
    const std::set<std::string>& revokedConnections() const { return revokedConnections_; }
    bool revocationCapacityExceeded() const { return revocationCapacityExceeded_; }
    // Keyed by "<pid>:<start identity>".
    const std::map<std::string, double>& startupDeadlines() const { return startupDeadlines_; }

private:
    std::optional<PolicyBrowserHealthReport> report_;
    std::optional<double> lastContactUptime_;
    std::optional<std::string> authenticatedConnectionID_;
    std::map<std::string, std::int64_t> sequences_;
    double reservedUntil_ = 0;
    std::set<std::string> revokedConnections_;
    bool revocationCapacityExceeded_ = false;
    std::map<std::string, double> startupDeadlines_;
};

} // namespace quenlith::policyd
