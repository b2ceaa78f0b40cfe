#pragma once

#include <exception>

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policy {

// A result code used as an error: code that fails with a result code throws this, and the caller
// that answers a daemon request turns `code()` into the reply's result. `what()` is the code's
// string value ("busy"). Pure functions prefer std::expected<T, PolicyResultCode>; the exception is
// for deep call chains where unwinding to the reply is the natural shape.
class PolicyResultCodeError : public std::exception {
public:
    explicit PolicyResultCodeError(PolicyResultCode code) noexcept : code_(code) {}
    PolicyResultCode code() const noexcept { return code_; }
    // The string values are literals, so the view is NUL-terminated.
    const char* what() const noexcept override { return toString(code_).data(); }

private:
    PolicyResultCode code_;
};

} // namespace quenlith::policy
