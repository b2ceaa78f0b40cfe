#pragma once

#include <string>
#include <variant>

#include "policy_clients/policy_client_error.hpp"

namespace quenlith::session {

// The session manager's own refusal: the request would end or replace an unstoppable session. The
// backend turns it into its answer.
enum class BackendError { focusLockActive };

// The failure of a session start or stop: the manager's own refusal or the daemon client's error.
using SessionError = std::variant<clients::PolicyClientError, BackendError>;

} // namespace quenlith::session
