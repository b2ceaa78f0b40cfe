#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy_shared/protocol/policy_maintenance_holder.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"

namespace quenlith::clients {

// Who holds Guardian's maintenance, in words, from what Guardian's status reply says of the holder:
// "the removal of Quenlith's saved data, started by alice at 2026-12-16 21:40 UTC". The user is named
// by the login name of the uid on this machine (by the uid when it has none); the start is given when
// Guardian knows it. No words when the reply names no holder (an older Guardian, or a lease it does
// not know yet) or one this build cannot name: the caller then keeps its general sentence.
std::optional<std::string> maintenanceHolderInWords(const policy::PolicyMaintenanceHolderV1& holder);
std::optional<std::string> maintenanceHolderInWords(const policy::PolicyStatusResponseV1& status);

// A user of this machine as refusals name one: "alice (uid 1001)", or "the user with uid 1001" when the
// uid has no login name here.
std::string userInWords(std::uint32_t uid);

} // namespace quenlith::clients
