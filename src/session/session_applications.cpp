/*
 * Changes the session's allowed and blocked applications, and serves the blocked event, goal and
 * history under the same lock. With a policy session, the daemon must accept a change before the
 * local lists take it. The lock is released during that call, so session and revision are copied
 * before and compared after.
 */
#include <algorithm>

#include "platform/text/white_space.hpp"
#include "session/session_manager.hpp"
#include "session/unicode_text.hpp"

namespace quenlith::session {

using clients::PolicyClientError;
using platform::json::Value;

std::expected<void, PolicyClientError> SessionManager::addAllowedApp(const std::string& name) {
    platform::locks::UniqueLock guard(lock_);
    const auto sessionID = s_.policySessionID;
    const auto revision = s_.policySessionRevision;
    // Without a policy session there is no daemon to ask, and the change is local only.
    if (!sessionID) {
        s_.allowedApps.push_back(name);
        s_.blockedAppEvent.reset();
        return {};
    }
    guard.unlock();

    const auto newRevision = deps_.policy->addAllowedApplication(name, *sessionID, revision);
    if (!newRevision) {
        return std::unexpected(newRevision.error());
    }
    guard.lock();
    // The answer belongs to the session and revision that were sent. If revision 7 was sent and
    // the state has since moved to 8, storing the answer could overwrite newer state, so nothing
    // local changes.
    if (s_.policySessionID != sessionID || s_.policySessionRevision != revision) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    s_.policySessionRevision = *newRevision;
    s_.allowedApps.push_back(name);
    s_.blockedAppEvent.reset();
    return {};
}

std::expected<void, PolicyClientError> SessionManager::addSessionBlockedApp(const std::string& name) {
    const std::string trimmed(platform::text::trimWhiteSpace(name));
    if (trimmed.empty()) {
        return {};
    }
    platform::locks::UniqueLock guard(lock_);
    // Blank names and a stopped session count as success with no effect.
    if (!s_.isRunning) {
        return {};
    }
    const auto sessionID = s_.policySessionID;
    const auto revision = s_.policySessionRevision;
    if (sessionID) {
        guard.unlock();
        const auto newRevision = deps_.policy->addBlockedApplication(trimmed, *sessionID, revision);
        if (!newRevision) {
            return std::unexpected(newRevision.error());
        }
        guard.lock();
        if (s_.policySessionID != sessionID || s_.policySessionRevision != revision) {
            return std::unexpected(PolicyClientError::unavailable());
        }
        s_.policySessionRevision = *newRevision;
    }
    // Both paths arrive here with the lock held. A name differing only in case is not listed
    // twice, but the event below is still renewed with the new spelling and time.
    const bool listed = std::any_of(s_.blockedList.begin(), s_.blockedList.end(),
                                    [&](const std::string& entry) { return equalIgnoringCase(entry, trimmed); });
    if (!listed) {
        s_.blockedList.push_back(trimmed);
    }
    s_.blockedAppEvent = Value{{"app_name", trimmed}, {"timestamp", wallSeconds()}};
    return {};
}

void SessionManager::acknowledgeBlocked() {
    platform::locks::LockGuard guard(lock_);
    s_.blockedAppEvent.reset();
}

std::string SessionManager::justifyContext() {
    platform::locks::LockGuard guard(lock_);
    return s_.studyGoal;
}

void SessionManager::appendHistory(BackendHistoryEntry entry) {
    platform::locks::LockGuard guard(lock_);
    s_.history.push_back(std::move(entry));
}

} // namespace quenlith::session
