#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::session {

// The console user: the user of seat0's active session as logind records it (the line
// "ACTIVE_UID=<uid>" of "/run/systemd/seats/seat0", read through the Layout), provided that user also
// has a login-session folder "/run/user/<uid>" (the rule the service supervisor uses for a user's
// graphical domain). No value without a seat file, without an active session, for a file that does
// not read as logind writes it, or without the session folder. Callers keep their own bounds (at
// least 500, not 4294967295).
std::optional<uid_t> consoleUser(const layout::Layout& layout);

// The user seat0's active session names, whether or not it has a session folder: none without a seat
// file or an active session, or for a file that does not read as logind writes it.
std::optional<uid_t> seatUser(const layout::Layout& layout);

// The uid the seat file `text` names as active: exactly one "ACTIVE_UID=" line whose value is a
// decimal number without sign or leading zeros that fits 32 bits.
std::optional<uid_t> activeSeatUser(std::string_view text);

} // namespace quenlith::platform::session
