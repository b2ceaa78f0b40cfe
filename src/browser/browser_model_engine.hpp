#pragma once

#include <memory>

#include "browser/browser_model_engine_interface.hpp"

namespace quenlith::browser {

// The shared engine (made on first use of a member, not here).
std::shared_ptr<BrowserModelEngine> sharedBrowserModelEngine();

} // namespace quenlith::browser
