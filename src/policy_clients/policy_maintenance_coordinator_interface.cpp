/*
 * Turns a removal request's body into a selection, the selection into the scope and data flag that
 * the virtual removal takes, and the result into a reply body.
 */
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"

#include "storage/quenlith_strict_json.hpp"

namespace quenlith::clients {

std::optional<QuenlithRemovalSelection> removalSelection(std::string_view requestBody) {
    // The size is tested first so that an oversized body is never parsed.
    if (requestBody.size() > 256) {
        return std::nullopt;
    }
    const auto value = storage::QuenlithStrictJSON::parse(requestBody);
    // An extra key refuses the whole body: {"scope": "data", "x": 1} gives no value, so an option
    // that is not understood cannot be passed over in a destructive request.
    if (!value || !value->is_object() || value->size() != 1) {
        return std::nullopt;
    }
    const auto scope = value->find("scope");
    if (scope == value->end() || !scope->is_string()) {
        return std::nullopt;
    }
    const auto& text = scope->get_ref<const std::string&>();
    if (text == "data") {
        return QuenlithRemovalSelection::data;
    }
    if (text == "installation") {
        return QuenlithRemovalSelection::installation;
    }
    if (text == "all") {
        return QuenlithRemovalSelection::all;
    }
    return std::nullopt;
}

platform::json::Value QuenlithRemovalResult::body() const {
    switch (kind) {
    case Kind::accepted: return {{"status", "accepted"}};
    case Kind::cancelled: return {{"status", "cancelled"}, {"message", "Removal cancelled."}};
    case Kind::error: break;
    }
    // Only an error uses the stored message; the cancelled text is fixed.
    return {{"status", "error"}, {"message", message}};
}

QuenlithRemovalResult PolicyMaintenanceCoordinatorInterface::remove(QuenlithRemovalSelection selection) {
    switch (selection) {
    case QuenlithRemovalSelection::data: return remove(std::nullopt, true);
    case QuenlithRemovalSelection::installation: return remove(policy::PolicyProductScope::productRemove, false);
    case QuenlithRemovalSelection::all: break;
    }
    return remove(policy::PolicyProductScope::productErase, true);
}

} // namespace quenlith::clients
