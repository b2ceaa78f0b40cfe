#pragma once

#include <expected>

namespace quenlith::platform::fs {

// A system call's value, or the errno it failed with.
template <class T>
using Result = std::expected<T, int>;

} // namespace quenlith::platform::fs
