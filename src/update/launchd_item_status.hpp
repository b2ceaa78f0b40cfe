#pragma once

#include "platform/layout/layout.hpp"

namespace quenlith::update {

// The registration of the daemon's launchd item, as the application sees it. Background items have no
// Linux counterpart, so there is no state that waits for the user's approval.
enum class LaunchdItemStatus { notRegistered, enabled, notFound };

// "print system/com.quenlith.policyd" through the service manager: 0 is enabled; 113 (not loaded) while
// the property list exists is not registered; without the property list, or any other answer, not
// found.
LaunchdItemStatus daemonLaunchdItemStatus(const platform::layout::Layout& layout);

} // namespace quenlith::update
