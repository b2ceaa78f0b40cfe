#pragma once

#include <set>
#include <string>

#include "policy_shared/domain/policy_record.hpp"
#include "policyd/session_runtime/policy_locked_section.hpp"

namespace quenlith::policyd {

// What a scan (or an early look) of the session in force is asked to judge: requirements and digests.
struct PolicyScanRequest {
    std::set<std::string> requirements;
    std::set<std::string> executableHashes;
    friend bool operator==(const PolicyScanRequest&, const PolicyScanRequest&) = default;
};

// What the runtime gives the collaborators that end a session's programs (the early look at reported
// execs and the termination): the session in force, what a scan of it judges, and the two facts they
// report back. Every member is called with the runtime's state lock held (REQUIRES), except `uptime`.
class PolicyEnforcementHost : public PolicySectionOwner {
public:
    // The record while it holds a session whose programs are ended now: in force (arming or active),
    // with time left, and the runtime not stopped; null otherwise.
    virtual const policy::PolicyRecord* enforcedRecord() REQUIRES(stateLock()) = 0;
    virtual PolicyScanRequest scanRequest() const REQUIRES(stateLock()) = 0;
    // A process was found blocked or signalled: the last pass's verdict that every application is
    // handled no longer holds.
    virtual void applicationsUnsettled() REQUIRES(stateLock()) = 0;
    // A browser is asked to quit while its allowance may be being written: the allowance is checked
    // again once the write ends.
    virtual void allowanceRecheckNeeded() REQUIRES(stateLock()) = 0;
    // Seconds of awake system uptime.
    virtual double uptime() const = 0;

protected:
    ~PolicyEnforcementHost() = default;
};

} // namespace quenlith::policyd
