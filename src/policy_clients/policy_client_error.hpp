#pragma once

#include <cstdint>
#include <string>

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::clients {

// The error of every daemon-client operation. `description()` is the sentence shown to the user.
struct PolicyClientError {
    enum class Kind {
        rejected,                     // the daemon answered another result code than "ok" (`code`)
        invalidIdentity,              // an application or executable path (`subject`) has no process identity
        connectionFailed,             // the transport reported an error (`transportCode`)
        unavailable,                  // the daemon cannot be reached, or an answer did not hold together
        incompatible,                 // a capability is missing, the protocol was refused, or a request is out of contract
        timedOut,                     // no reply before the deadline
        runningExecutableUnavailable, // a running process's executable is gone, so the daemon cannot scan it
    };

    Kind kind = Kind::unavailable;
    policy::PolicyResultCode code = policy::PolicyResultCode::ok;
    std::string subject;            // invalidIdentity: the path; connectionFailed: what the connection met, if known
    std::int64_t transportCode = 0;

    static PolicyClientError rejected(policy::PolicyResultCode code) { return {Kind::rejected, code, {}, 0}; }
    static PolicyClientError invalidIdentity(std::string subject) {
        return {Kind::invalidIdentity, policy::PolicyResultCode::ok, std::move(subject), 0};
    }
    static PolicyClientError connectionFailed(std::int64_t transportCode, std::string cause = {}) {
        return {Kind::connectionFailed, policy::PolicyResultCode::ok, std::move(cause), transportCode};
    }
    static PolicyClientError unavailable() { return {Kind::unavailable}; }
    static PolicyClientError incompatible() { return {Kind::incompatible}; }
    static PolicyClientError timedOut() { return {Kind::timedOut}; }
    static PolicyClientError runningExecutableUnavailable() { return {Kind::runningExecutableUnavailable}; }

    std::string description() const;
    // The daemon may still carry the request out: it did not reply in time, or the connection failed
    // while the request may have been on its way. Such a request has not failed; its outcome is
    // unknown until the daemon's state is read again.
    bool outcomeUnknown() const { return kind == Kind::timedOut || kind == Kind::connectionFailed; }

    friend bool operator==(const PolicyClientError&, const PolicyClientError&) = default;
};

} // namespace quenlith::clients
