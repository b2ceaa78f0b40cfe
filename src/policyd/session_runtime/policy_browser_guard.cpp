/*
 * Decides which running browsers may stay open during a session, from the health reports of one
 * connection and the list of running processes. A handover names the reporting connection,
 * accepted reports refresh it, and each evaluation sorts browsers into protected, in start-up
 * grace, to close at once, or to close under the allowance. Evaluation only proposes a reservation
 * of allowance time; the reserved period moves forward when commitReservation is called. Report,
 * contact, sequences, deadlines and reservation persist between calls, and a disconnect withdraws
 * the contact that evaluation depends on.
 */
#include "policyd/session_runtime/policy_browser_guard.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "policy_shared/domain/policy_contract.hpp"
#include "policyd/session_runtime/policy_running_browser.hpp"

namespace quenlith::policyd {
namespace {

// The start identity keeps a reused pid apart from the earlier process: pid 412 started at 99
// gives "412:99".
std::string browserKey(std::int32_t pid, std::uint64_t startIdentity) {
    return std::to_string(pid) + ":" + std::to_string(startIdentity);
}

// The result points into `active.requiredBrowsers` and is valid only as long as that list is. It
// is null when the process has no bundle identifier or none matches.
const policy::PolicyBrowserIdentity* firstRequiredWithBundle(const policy::PolicyActiveSession& active,
                                                             const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) {
        return nullptr;
    }
    for (const auto& browser : active.requiredBrowsers) {
        if (browser.bundleIdentifier == *bundleIdentifier) {
            return &browser;
        }
    }
    return nullptr;
}

} // namespace

// Leaves the revocations alone; beginHandover decides about those itself, after it has tested
// them.
void PolicyBrowserGuard::resetTransientState() {
    report_.reset();
    lastContactUptime_.reset();
    authenticatedConnectionID_.reset();
    sequences_.clear();
    startupDeadlines_.clear();
    reservedUntil_ = 0;
}

void PolicyBrowserGuard::beginHandover(const std::string& connectionID, double uptime, bool charged) {
    if (revokedConnections_.contains(connectionID) || revocationCapacityExceeded_) {
        // A revoked connection cannot become the reporter, and after an overflow of revocations no
        // connection can be trusted to be unrevoked: revoke the arming connection and trust nobody.
        resetTransientState();
        revokedConnections_ = {connectionID};
        revocationCapacityExceeded_ = false;
        return;
    }
    resetTransientState();
    revokedConnections_.clear();
    revocationCapacityExceeded_ = false;
    authenticatedConnectionID_ = connectionID;
    lastContactUptime_ = uptime;
    // A charged handover counts its first second as already reserved: at uptime 50 the reservation
    // runs to 51. Zero means that no reservation exists.
    reservedUntil_ = charged ? uptime + 1.0 : 0;
}

void PolicyBrowserGuard::disconnect(const std::string& connectionID) {
    // Once the set is full the flag stands in for the connections that no longer fit, and accept
    // refuses every report until the next handover.
    if (revokedConnections_.size() >= revocationCapacity) {
        revocationCapacityExceeded_ = true;
    } else {
        revokedConnections_.insert(connectionID);
    }
    // Without the reporter's contact, the next evaluation closes the running required browsers at
    // once. Start-up deadlines stay, so a reconnect does not give a browser new grace.
    if (authenticatedConnectionID_ == connectionID) {
        report_.reset();
        lastContactUptime_.reset();
        authenticatedConnectionID_.reset();
        reservedUntil_ = 0;
    }
    sequences_.erase(connectionID);
}

// Extends from the old end, not from now, so consecutive reservations join without a gap: an end
// at 51 plus 1000 ms gives 52. With no reservation at uptime 60 the end becomes 61.
void PolicyBrowserGuard::commitReservation(double uptime, std::uint64_t durationMS) {
    const double seconds = static_cast<double>(durationMS) / 1000.0;
    reservedUntil_ = reservedUntil_ > 0 ? reservedUntil_ + seconds : uptime + seconds;
}

// All checks come before the first change of state, so a refused report neither refreshes the
// contact nor uses up its sequence number.
bool PolicyBrowserGuard::accept(const PolicyBrowserHealthReport& report, const policy::PolicyActiveSession& active,
                                std::int64_t sessionRevision) {
    if (revokedConnections_.contains(report.connectionID) || revocationCapacityExceeded_) {
        return false;
    }
    if (report.sessionID != active.sessionID || report.sessionRevision != sessionRevision ||
        report.catalogRevision != active.browserCatalogRevision) {
        return false;
    }
    if (report.entries.size() > maximumEntries) {
        return false;
    }
    // The flag and the list must agree: an empty list without the flag is refused, and so is the
    // flag together with entries.
    if (report.noRunningBrowser != report.entries.empty()) {
        return false;
    }
    // Sequences must rise within a connection, though gaps are fine: after 7, another 7 is refused
    // and 9 is accepted. The first report of a connection may carry any number from 0 up.
    if (const auto last = sequences_.find(report.connectionID); last != sequences_.end()) {
        if (report.sequence <= last->second) {
            return false;
        }
    } else if (report.sequence < 0) {
        return false;
    }
    // Entries that differ only in `ready` are duplicates: one profile cannot be both.
    std::set<std::tuple<std::string, std::int32_t, std::uint64_t, std::string>> seen;
    for (const auto& entry : report.entries) {
        if (entry.pid() < 2 || entry.startIdentity() == 0 || entry.profileIdentifier().empty() ||
            entry.profileIdentifier().size() > maximumProfileIdentifierBytes) {
            return false;
        }
        const bool required = std::any_of(
            active.requiredBrowsers.begin(), active.requiredBrowsers.end(),
            [&](const policy::PolicyBrowserIdentity& browser) { return browser.identifier == entry.browserIdentifier(); });
        if (!required) {
            return false;
        }
        if (!seen.emplace(entry.browserIdentifier(), entry.pid(), entry.startIdentity(), entry.profileIdentifier())
                 .second) {
            return false;
        }
    }
    // The sender becomes the reporter, even if another connection held that place before.
    report_ = report;
    lastContactUptime_ = report.receivedUptime;
    authenticatedConnectionID_ = report.connectionID;
    sequences_[report.connectionID] = report.sequence;
    return true;
}

PolicyBrowserGuardDecision PolicyBrowserGuard::evaluate(const policy::PolicyActiveSession& active,
                                                        std::int64_t sessionRevision,
                                                        const std::vector<policy::PolicyProcessObservation>& processes,
                                                        double uptime, double bootTime) {
    // These pointers refer to `processes` and are used only within this call.
    std::vector<const policy::PolicyProcessObservation*> running;
    std::set<std::string> runningKeys;
    for (const auto& process : processes) {
        if (isRunningBrowser(process, active.requiredBrowsers)) {
            running.push_back(&process);
            runningKeys.insert(browserKey(process.pid, process.startIdentity));
        }
    }

    // The session is compared again because it may have changed since the report was accepted. A
    // receipt time later than `uptime` makes the report unusable, as does one that is too old.
    const bool reportUsable = report_ && report_->sessionID == active.sessionID &&
                              report_->sessionRevision == sessionRevision && authenticatedConnectionID_ &&
                              *authenticatedConnectionID_ == report_->connectionID &&
                              uptime - report_->receivedUptime >= 0 &&
                              uptime - report_->receivedUptime <= contactFreshnessSeconds;

    // Forgets processes that have ended, so the map holds no more than the running browsers.
    std::erase_if(startupDeadlines_, [&](const auto& item) { return !runningKeys.contains(item.first); });

    // Separate from the report: right after a handover there is contact but no report yet, and
    // browsers then live on their start-up grace instead of being closed.
    const bool contactFresh = lastContactUptime_ && *lastContactUptime_ <= uptime &&
                              uptime - *lastContactUptime_ <= contactFreshnessSeconds && authenticatedConnectionID_;

    PolicyBrowserGuardDecision decision;
    std::vector<PolicyBrowserTarget> unprotected;
    bool inGrace = false;
    for (const auto* process : running) {
        const PolicyBrowserTarget target{process->pid, process->startIdentity};
        // These get neither grace nor allowance: nobody is vouching for them, or they belong to a
        // user other than the session's owner.
        if (!contactFresh || process->uid != active.ownerUID) {
            decision.closeImmediately.push_back(target);
            continue;
        }
        if (reportUsable) {
            const auto* browser = firstRequiredWithBundle(active, process->bundleIdentifier);
            std::size_t matching = 0;
            bool allReady = true;
            if (browser != nullptr) {
                for (const auto& entry : report_->entries) {
                    if (entry.browserIdentifier() == browser->identifier && entry.pid() == process->pid &&
                        entry.startIdentity() == process->startIdentity) {
                        ++matching;
                        allReady = allReady && entry.ready();
                    }
                }
            }
            // One process may have several profiles, and a single one that is not ready leaves the
            // whole process unprotected. No matching entry counts the same.
            if (matching > 0 && allReady) {
                continue;
            }
        }
        const std::string key = browserKey(process->pid, process->startIdentity);
        auto deadline = startupDeadlines_.find(key);
        // The deadline is set once and kept while the process runs, so losing protection later
        // does not restart the grace.
        if (deadline == startupDeadlines_.end()) {
            // The start identity is read as microseconds on the clock of `bootTime`, while the
            // deadline is on that of `uptime`. A start of 1,000,000,000 with `bootTime` 1004 gives
            // an age of 4 seconds, which is taken off the handshake time. A start in the future
            // gets no grace.
            const double age = bootTime - static_cast<double>(process->startIdentity) / 1'000'000.0;
            const double graceLeft =
                age < 0 ? 0.0 : std::max(0.0, policy::PolicyContract::browserStartupHandshakeSeconds - age);
            deadline = startupDeadlines_.emplace(key, uptime + graceLeft).first;
        }
        if (deadline->second <= uptime) {
            unprotected.push_back(target);
        } else {
            inGrace = true;
        }
    }

    bool reservationDue = false;
    if (unprotected.empty()) {
        // Once no browser is unprotected the reservation ends, and a later lapse starts a new one.
        reservedUntil_ = 0;
    } else {
        reservationDue = reservedUntil_ <= uptime;
    }

    constexpr std::uint64_t allowance = policy::PolicyContract::maximumBrowserAllowanceMS;
    const std::uint64_t used = active.browserUnhealthyUsedMS;
    // The min keeps the unsigned subtraction from wrapping when more than the allowance was used.
    // Partial seconds are dropped: 2500 ms left count as 2.
    const std::uint64_t remainingSeconds = (allowance - std::min(used, allowance)) / 1000;
    if (reservationDue && used <= allowance - 1000) {
        if (reservedUntil_ == 0) {
            decision.reservationMS = 1000;
        } else {
            // Covers the time since the old end plus the second now starting: an end at 51 and
            // uptime 53.4 give floor(2.4) + 1 = 3 seconds, and committing them moves the end to
            // 54. The remaining allowance caps this.
            const auto elapsed = static_cast<std::uint64_t>(std::floor(uptime - reservedUntil_)) + 1;
            decision.reservationMS = 1000 * std::min(remainingSeconds, elapsed);
        }
    }
    if (reservationDue) {
        // Listed whenever a reservation is due, also when reservationMS asks for more time. While
        // a reservation is still running, nothing is listed here.
        decision.closeAfterAllowance = unprotected;
    }
    // A browser in grace is not closed, but it still keeps the result from being healthy.
    decision.healthy = decision.closeImmediately.empty() && unprotected.empty() && !inGrace;
    return decision;
}

} // namespace quenlith::policyd
