#pragma once

#include <expected>
#include <optional>

#include "policy_shared/domain/policy_record.hpp"
#include "policyd/session_runtime/policy_store_error.hpp"

namespace quenlith::policyd {

// The runtime's view of durable storage. `load` answers no record when nothing is stored and fails
// when stored state exists but cannot be accepted; `commit` has made the record durable when it
// succeeds.
class PolicyPersistence {
public:
    virtual ~PolicyPersistence() = default;
    virtual std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> load() = 0;
    virtual std::expected<void, PolicyPersistenceError> commit(const policy::PolicyRecord& record) = 0;
};

} // namespace quenlith::policyd
