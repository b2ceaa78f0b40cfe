#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/xpc/peer_trust.hpp"

namespace quenlith::platform::xpc {

// How the checks of a peer (its verification, its process, each message after) refuse it.

// The refusal of the peer for `reason`, as a check returns it.
std::unexpected<PeerTrustError> refuse(PeerRefusal reason, std::string detail);

// What a failed read of the peer's `what` (its image, status, environment, ...) means: the process is
// gone (ESRCH or ENOENT), or this process may not look at it.
std::unexpected<PeerTrustError> readFailure(int error, std::string_view what);

// Whether `error` is this process being denied a look (which a root peer may do), not a failure.
bool denied(int error);

} // namespace quenlith::platform::xpc
