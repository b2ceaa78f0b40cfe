/*
 * Turns the store's errors into message text. The switch picks a sentence by kind, adding the
 * detail for the two kinds that carry one, and the free function handles either alternative of the
 * persistence error.
 */
#include "policyd/session_runtime/policy_store_error.hpp"

namespace quenlith::policyd {

std::string PolicyStoreError::description() const {
    switch (kind) {
    case Kind::unsafeFile:
        return "unsafe policy state file: " + detail;
    case Kind::io:
        return "policy store I/O failed: " + detail;
    case Kind::unsafeDirectory:
        return "unsafe policy state directory";
    case Kind::noValidMirror:
        return "both policy mirrors are invalid";
    case Kind::divergentGeneration:
        return "equal policy generations have different bytes";
    case Kind::staleGeneration:
        return "policy generation is not the next generation";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "policy store failed";
}

std::string describe(const PolicyPersistenceError& error) {
    if (const auto* store = std::get_if<PolicyStoreError>(&error)) {
        return store->description();
    }
    // With two alternatives, whatever is not a store error is a validation error.
    return std::get<policy::PolicyValidationError>(error).description();
}

} // namespace quenlith::policyd
