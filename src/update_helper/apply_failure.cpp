/*
 * Turns an errno value into an ApplyFailure carrying the system's own text.
 */
#include "update_helper/apply_failure.hpp"

#include <cstring>

namespace quenlith::update_helper {

std::unexpected<ApplyFailure> failWithErrno(int error) { return fail(std::strerror(error)); }

} // namespace quenlith::update_helper
