/*
 * Writes the canonical text of an object or array and tells whether a document is already in that
 * form. The test parses, writes again and compares bytes, so it takes on the reader's limits and
 * refusals too.
 */
#include "platform/json/canonical_writer.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::storage {

std::expected<std::string, QuenlithUpdateSecurityError> QuenlithStrictJSON::canonicalData(const JSONValue& value) {
    // Only a record or a list is ever stored, sealed or signed.
    if (!value.is_object() && !value.is_array()) {
        return std::unexpected(QuenlithUpdateSecurityError::invalid("JSON value is not serializable"));
    }
    auto bytes = platform::json::writeCanonical(value, platform::json::KeyOrder::localizedStandard);
    if (!bytes) {
        switch (bytes.error()) {
        case platform::json::CanonicalWriteError::notSerializable:
            return std::unexpected(QuenlithUpdateSecurityError::invalid("JSON value is not serializable"));
        }
        return std::unexpected(QuenlithUpdateSecurityError::invalid("JSON canonicalization failed"));
    }
    return std::move(*bytes);
}

bool QuenlithStrictJSON::isCanonical(std::string_view document) {
    auto value = parse(document);
    if (!value) {
        return false;
    }
    // A bare `5` parses but is refused here for its root type, so it is not canonical. `{"a": 1}`
    // is written back without the space and fails the comparison.
    auto bytes = canonicalData(*value);
    return bytes && *bytes == document;
}

} // namespace quenlith::storage
