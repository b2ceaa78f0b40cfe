#pragma once

#include <string>

namespace quenlith::storage {

// The error of the strict JSON reader and writer, signed manifests, product identities and
// protection components: one case, `invalid`, carrying a user-readable message that callers show or
// log unchanged.
struct QuenlithUpdateSecurityError {
    std::string message;

    static QuenlithUpdateSecurityError invalid(std::string text) { return {std::move(text)}; }
    const std::string& description() const { return message; }

    friend bool operator==(const QuenlithUpdateSecurityError&, const QuenlithUpdateSecurityError&) = default;
};

} // namespace quenlith::storage
