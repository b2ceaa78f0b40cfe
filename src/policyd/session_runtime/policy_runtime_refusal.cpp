#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

policy::PolicyReduction PolicyRuntime::reductionForUnavailable(policy::PolicyResultCode result) {
    // Before enrolment there is no record to show; the reply still needs one.
    policy::PolicyRecord record = session_.record ? *session_.record : policy::PolicyRecord::initial(501);
    const bool restrictions = record.phase == policy::PolicyPhase::arming || record.phase == policy::PolicyPhase::active;
    return policy::PolicyReduction{std::move(record), result, false, restrictions};
}

} // namespace quenlith::policyd
