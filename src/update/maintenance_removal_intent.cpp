/*
 * Keeps the record of a product removal in the saved preferences, so that a later call or a later
 * run can settle its outcome. recordRemovalIntent writes a pending entry with the transaction, the
 * scope and the removal flag as it stood before; finishRemovalIntent turns that entry into a final
 * flag or puts the earlier one back, then drops the entry. The two readers accept only values of
 * the expected type, so a malformed entry counts as none. Each writer makes its whole change
 * inside one mutate call on the store.
 */
#include "policy_shared/domain/policy_enumerations.hpp"
#include "update/policy_maintenance_coordinator.hpp"

namespace quenlith::update {

using platform::json::Value;

namespace {

// The state's preferences object, made empty when it is absent or not an object.
Value& preferencesOf(storage::JSONValue& state) {
    auto& preferences = state["preferences"];
    if (!preferences.is_object()) {
        preferences = Value::object();
    }
    return preferences;
}

} // namespace

std::optional<Value> PolicyMaintenanceCoordinator::pendingRemoval() {
    auto pending = deps_.stateStore->preference("guardian_removal_pending");
    if (!pending || !pending->is_object()) {
        return std::nullopt;
    }
    return pending;
}

bool PolicyMaintenanceCoordinator::deliberatelyRemoved() {
    const auto removed = deps_.stateStore->preference("guardian_removed");
    return removed && removed->is_boolean() && removed->get<bool>();
}

bool PolicyMaintenanceCoordinator::recordRemovalIntent(policy::PolicyProductScope scope, const std::string& transactionID) {
    return deps_.stateStore->mutate([&](storage::JSONValue& state) {
        auto& preferences = preferencesOf(state);
        // The state file admits only a boolean here, so a removal flag that was never set is kept as
        // false, which reads the same (the user has not removed Guardian).
        const auto removed = preferences.find("guardian_removed");
        // Must be read before the flag is raised below: read afterwards, a guardianRemove intent
        // would record true, and a cancellation could not bring back false.
        const bool previously = removed != preferences.end() && removed->is_boolean() && removed->get<bool>();
        preferences["guardian_removal_pending"] = Value{{"transaction_id", transactionID},
                                                        {"scope", std::string(policy::toString(scope))},
                                                        {"previously_removed", previously}};
        if (scope == policy::PolicyProductScope::guardianRemove) {
            preferences["guardian_removed"] = true;
        }
    });
}

bool PolicyMaintenanceCoordinator::finishRemovalIntent(bool removed) {
    return deps_.stateStore->mutate([&](storage::JSONValue& state) {
        auto& preferences = preferencesOf(state);
        const auto found = preferences.find("guardian_removal_pending");
        if (found == preferences.end() || !found->is_object()) {
            return;
        }
        // A copy, so that the two iterators into it do not depend on preferences, which is changed
        // below.
        const Value pending = *found;
        const auto scope = pending.find("scope");
        const auto previously = pending.find("previously_removed");
        // For an entry with previously_removed false and scope guardian_remove, removed true
        // stores true and removed false puts false back; another scope puts false back in both
        // cases.
        if (removed && scope != pending.end() && *scope == "guardian_remove") {
            preferences["guardian_removed"] = true;
        } else if (previously != pending.end() && previously->is_boolean()) {
            preferences["guardian_removed"] = *previously;
        } else {
            preferences.erase("guardian_removed");
        }
        preferences.erase("guardian_removal_pending");
    });
}

} // namespace quenlith::update
