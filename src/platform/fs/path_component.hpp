#pragma once

#include <string_view>

namespace quenlith::platform::fs {

// A name that stays one entry of the folder it is joined to: not empty, neither "." nor "..", and no
// "/". Every place that takes one name (not a path) from a file, a peer or its own path splitting
// checks it with this before it opens, creates or joins it beneath a folder.
bool isSinglePathComponent(std::string_view name);

} // namespace quenlith::platform::fs
