#pragma once

#include <string_view>

namespace quenlith::testing::guardian {

// The application's answer to a removal asked while Guardian is still busy with the last step (its
// store writing what it publishes, a maintenance lease not yet let go), or with staging the removal's
// helper: a person told so asks again a moment later.
inline bool saysGuardianIsBusy(std::string_view message) {
    return message.find("Wait a moment and try again.") != std::string_view::npos ||
           message.find("again in a moment.") != std::string_view::npos;
}

} // namespace quenlith::testing::guardian
