#pragma once

#include <expected>
#include <string>

namespace quenlith::update_helper {

// The helper's own error: one case carrying the message, which is its description and what reaches
// standard error. Errors of the lease client, the signed-manifest verifier and the file system are
// carried in it with their own descriptions.
struct ApplyFailure {
    std::string message;

    static ApplyFailure of(std::string text) { return ApplyFailure{std::move(text)}; }
    const std::string& description() const { return message; }
    friend bool operator==(const ApplyFailure&, const ApplyFailure&) = default;
};

template <class T>
using HelperResult = std::expected<T, ApplyFailure>;

inline std::unexpected<ApplyFailure> fail(std::string text) { return std::unexpected(ApplyFailure{std::move(text)}); }

// A file-system error in its platform description.
std::unexpected<ApplyFailure> failWithErrno(int error);

} // namespace quenlith::update_helper
