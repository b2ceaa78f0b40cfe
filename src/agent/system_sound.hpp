#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.hpp"

namespace quenlith::agent {

// The sound-theme event that stands for a system sound name ("Tink" is "message-new-instant"); none
// for a name without a sound.
std::optional<std::string_view> systemSoundEventID(std::string_view name);

// Plays the named system sound on the main queue of `dispatcher` (none: the process's) and returns at
// once: a sound still playing is stopped and played again from its beginning. A name without a sound,
// or a machine without a sound service (or without its library), plays nothing.
void playSystemSound(std::string_view name, std::shared_ptr<platform::dispatch::Dispatcher> dispatcher = nullptr);

} // namespace quenlith::agent
