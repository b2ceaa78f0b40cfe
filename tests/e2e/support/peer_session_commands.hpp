#pragma once

#include <memory>
#include <mutex>

#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "session/session_manager.hpp"

namespace quenlith::testing::guardian {

// The product's session manager inside a test peer, driven over PeerProtocol with
// {"op": "session", "call": ...}:
//   "start" {"goal", "duration_minutes", "blocked": [names]} -> {} | {"error", "description", "rejected"}
//   "stop"                                                    -> {} | {"error", ...}
//   "status"                                                  -> {"status": {"is_running", "policy_phase",
//                                                                 "policy_session_id"} of the interface's}
//   "import"                                                  -> {"imported": bool}
//   "completed"                                               -> {"completed": [the completed sessions' ids]}
// The manager is made on the first request, in the role its "role" names ("application", else the
// runtime agent's): this process's user, the daemon's connection as the product makes it, the state
// store of this user's data folder and the user's status projection; no browser protection, no model.
class PeerSessionCommands {
public:
    explicit PeerSessionCommands(platform::layout::Layout layout) : layout_(std::move(layout)) {}

    platform::json::Value handle(const platform::json::Value& request);

private:
    std::shared_ptr<session::SessionManager> manager(const platform::json::Value& request);

    platform::layout::Layout layout_;
    std::mutex lock_;
    std::shared_ptr<session::SessionManager> manager_;
};

} // namespace quenlith::testing::guardian
