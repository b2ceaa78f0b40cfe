#pragma once

#include <memory>

#include "browser/browser_classification_session_interface.hpp"
#include "session/session_manager.hpp"

namespace quenlith::browser {

// The session manager behind the interface. It is held weakly: the manager owns the coordinator's
// client side, and a manager that is gone classifies nothing.
std::shared_ptr<BrowserClassificationSession> sessionManagerClassification(std::weak_ptr<session::SessionManager> manager);

} // namespace quenlith::browser
