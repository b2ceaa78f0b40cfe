/*
 * Converts archive values to and from CBOR, and builds archived objects or opens them by class,
 * leaving the shape check to the detail functions and the parsing to CBORReader.
 */
#include "platform/xpc/archive.hpp"

#include "platform/xpc/archived_object_shape.hpp"
#include "platform/xpc/cbor_reader.hpp"

namespace quenlith::platform::xpc {

std::vector<std::uint8_t> encodeCBOR(const ArchiveValue& value) {
    return ArchiveValue::to_cbor(value);
}

std::expected<ArchiveValue, ArchiveError> decodeCBOR(std::span<const std::uint8_t> bytes) {
    detail::CBORReader reader(bytes);
    ArchiveValue value;
    // One item must fill the input: the bytes 01 02 read as the integer 1, then expectEnd()
    // refuses at byte 1.
    if (!reader.readValue(value) || !reader.expectEnd()) {
        return std::unexpected(ArchiveError{reader.errorMessage()});
    }
    return value;
}

ArchiveValue makeArchivedObject(std::string_view className) {
    ArchiveValue object = ArchiveValue::object();
    object[std::string(detail::kClassMember)] = std::string(className);
    object[std::string(detail::kKeysMember)] = ArchiveValue::object();
    return object;
}

KeyedArchiver keysArchiver(ArchiveValue& archivedObject) {
    // The archiver writes into the map inside `archivedObject`, which must therefore outlive it
    // and come from makeArchivedObject().
    return KeyedArchiver(archivedObject[std::string(detail::kKeysMember)]);
}

std::optional<std::string> archivedClassName(const ArchiveValue& value) {
    const auto name = detail::classOfArchivedObject(value);
    if (!name) {
        return std::nullopt;
    }
    // Copied, since the view points into `value`.
    return std::string(*name);
}

std::optional<KeyedUnarchiver> unarchiverForObject(const ArchiveValue& value, std::string_view className) {
    const ArchiveValue* keys = detail::keysOfArchivedObject(value, className);
    if (!keys) {
        return std::nullopt;
    }
    return KeyedUnarchiver(*keys);
}

} // namespace quenlith::platform::xpc
