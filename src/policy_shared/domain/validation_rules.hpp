#pragma once

// Internal to PolicyValidation: the rules throw ValidationFailure at their first failing check, and
// the public functions turn it into std::expected once.

#include <string>

#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policy_shared/domain/policy_validation_error.hpp"

namespace quenlith::policy::detail {

struct ValidationFailure {
    const char* path;
};

[[noreturn]] inline void invalid(const char* path) {
    throw ValidationFailure{path};
}

void checkRecord(const PolicyRecord& record);
void checkArmRequest(const PolicyArmRequest& request, std::uint32_t controllerUID);
void checkMutationRequest(const PolicyMutationRequest& request);
void checkIdentity(const PolicyProcessIdentity& identity);

template <class F>
std::expected<void, PolicyValidationError> catchValidation(F&& check) {
    try {
        check();
        return {};
    } catch (const ValidationFailure& failure) {
        return std::unexpected(PolicyValidationError::invalid(failure.path));
    }
}

} // namespace quenlith::policy::detail
