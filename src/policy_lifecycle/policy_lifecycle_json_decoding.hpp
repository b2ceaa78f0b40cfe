#pragma once

// Internal to the module: the throwing decoders of the lifecycle's stored values, on the policy
// domain's typed reader, so a containing decoder reads nested values straight through.

#include <optional>
#include <string>

#include "policy_lifecycle/policy_product_transaction_state.hpp"
#include "policy_shared/domain/json_decoders.hpp"
#include "policy_shared/domain/json_reader.hpp"

namespace quenlith::lifecycle::detail {

PolicyProductTransactionState decodeProductState(const platform::json::Value& value, const std::string& path);

inline std::optional<bool> optionalBoolean(const policy::detail::ObjectReader& reader, std::string_view key) {
    if (const auto* v = reader.optional(key)) {
        return policy::detail::readBool(*v, reader.pathOf(key));
    }
    return std::nullopt;
}

// Adds `value` under `key` when present.
template <class T>
void putOptional(platform::json::Value& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    }
}

} // namespace quenlith::lifecycle::detail
