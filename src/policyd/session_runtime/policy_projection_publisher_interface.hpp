#pragma once

#include <expected>

#include "policy_shared/domain/policy_session_projection.hpp"

namespace quenlith::policyd {

enum class PolicyProjectionPublisherFailure { unsafePath, write, acl };

// Writes "session.json" of the record's controller user atomically under the status base.
class PolicyProjectionPublisher {
public:
    virtual ~PolicyProjectionPublisher() = default;
    virtual std::expected<void, PolicyProjectionPublisherFailure> publish(
        const policy::PolicySessionProjection& projection) = 0;
};

} // namespace quenlith::policyd
