/*
 * Turns parsed JSON values into typed C++ values, or into an error that carries the path of the
 * offending value. The free functions check the type before they convert and throw through
 * failDecoding on a mismatch, so a normal return means the type was right. ObjectReader builds on
 * them: its constructor establishes that the value is an object, and its lookups rely on that.
 */
#include "policy_shared/domain/json_reader.hpp"

#include <fmt/format.h>

namespace quenlith::policy::detail {

void failDecoding(PolicyJSONError::Kind kind, std::string path, std::string message) {
    throw JSONDecodeFailure{PolicyJSONError{kind, std::move(path), std::move(message)}};
}

// An empty parent stands for the top-level value, so its keys get no leading dot: "" with "active"
// gives "active", and "active" with "goal" gives "active.goal".
std::string joinPath(std::string_view parent, std::string_view key) {
    if (parent.empty()) {
        return std::string(key);
    }
    std::string out;
    out.reserve(parent.size() + 1 + key.size());
    out += parent;
    out += '.';
    out += key;
    return out;
}

std::string indexPath(std::string_view parent, std::size_t index) {
    return fmt::format("{}[{}]", parent, index);
}

namespace {
// Null is reported as valueNotFound and other wrong types as typeMismatch, so callers can tell a
// value left empty from one of the wrong kind.
[[noreturn]] void failType(const JSONValue& v, std::string_view path, std::string_view expected) {
    if (v.is_null()) {
        failDecoding(PolicyJSONError::Kind::valueNotFound, std::string(path),
                     fmt::format("expected {}, found null", expected));
    }
    failDecoding(PolicyJSONError::Kind::typeMismatch, std::string(path),
                 fmt::format("expected {}, found {}", expected, v.type_name()));
}
} // namespace

void expectObject(const JSONValue& v, std::string_view path) {
    if (!v.is_object()) {
        failType(v, path, "an object");
    }
}

const JSONValue& expectArray(const JSONValue& v, std::string_view path) {
    if (!v.is_array()) {
        failType(v, path, "an array");
    }
    return v;
}

std::string readString(const JSONValue& v, std::string_view path) {
    if (!v.is_string()) {
        failType(v, path, "a string");
    }
    return v.get<std::string>();
}

bool readBool(const JSONValue& v, std::string_view path) {
    if (!v.is_boolean()) {
        failType(v, path, "a boolean");
    }
    return v.get<bool>();
}

// The reader keeps a reference to the value, which must outlive it. The check uses path_ because
// the parameter has already been moved from.
ObjectReader::ObjectReader(const JSONValue& v, std::string path) : object_(v), path_(std::move(path)) {
    expectObject(v, path_);
}

// A member holding null counts as present here; the typed read that follows then fails with
// valueNotFound instead of keyNotFound.
const JSONValue& ObjectReader::required(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) {
        failDecoding(PolicyJSONError::Kind::keyNotFound, pathOf(key), fmt::format("no value for key \"{}\"", key));
    }
    return *it;
}

// Only absence and null give nullptr. A member of the wrong type is still returned, so a number
// under a text key throws in optionalString and does not read as none.
const JSONValue* ObjectReader::optional(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    if (const JSONValue* v = optional(key)) {
        return readString(*v, pathOf(key));
    }
    return std::nullopt;
}

} // namespace quenlith::policy::detail

namespace quenlith::policy {

std::string PolicyJSONError::description() const {
    std::string_view kindText;
    switch (kind) {
    case Kind::syntax:
        kindText = "not JSON";
        break;
    case Kind::keyNotFound:
        kindText = "key not found";
        break;
    case Kind::valueNotFound:
        kindText = "value not found";
        break;
    case Kind::typeMismatch:
        kindText = "type mismatch";
        break;
    case Kind::dataCorrupted:
        kindText = "data corrupted";
        break;
    }
    // An empty path means the error concerns the text as a whole or its top-level value, so the
    // "at" part is left out.
    if (codingPath.empty()) {
        return fmt::format("{}: {}", kindText, message);
    }
    return fmt::format("{} at {}: {}", kindText, codingPath, message);
}

} // namespace quenlith::policy
