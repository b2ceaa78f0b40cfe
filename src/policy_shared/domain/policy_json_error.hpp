#pragma once

#include <string>

namespace quenlith::policy {

// The JSON layer's own error: the text is not JSON at all (`syntax`), or a JSON value does not fit
// the domain types (a missing key, null where a value is required, a value of the wrong JSON type, an
// unknown enumeration string or a number outside the field's range). Callers treat it like a
// validation failure; `codingPath` names where decoding stopped ("active.app_policy.mode").
struct PolicyJSONError {
    enum class Kind { syntax, keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    Kind kind = Kind::syntax;
    std::string codingPath;
    std::string message;

    std::string description() const;
    friend bool operator==(const PolicyJSONError&, const PolicyJSONError&) = default;
};

} // namespace quenlith::policy
