/*
 * Recognises archived objects by their exact shape and gives access to their class name and keys
 * without copying either.
 */
#include "platform/xpc/archived_object_shape.hpp"

namespace quenlith::platform::xpc::detail {
namespace {

bool hasArchivedObjectShape(const json::Value& value) {
    // Exactly two members, with both names found below, leaves no room for a third.
    if (!value.is_object() || value.size() != 2) {
        return false;
    }
    const auto name = value.find(kClassMember);
    const auto keys = value.find(kKeysMember);
    return name != value.end() && name->is_string() && keys != value.end() && keys->is_object();
}

} // namespace

std::optional<std::string_view> classOfArchivedObject(const json::Value& value) {
    if (!hasArchivedObjectShape(value)) {
        return std::nullopt;
    }
    // The view points into the string held by `value` and is valid only while that stays
    // unchanged.
    return std::string_view(value.find(kClassMember)->get_ref<const std::string&>());
}

const json::Value* keysOfArchivedObject(const json::Value& value, std::string_view className) {
    const auto name = classOfArchivedObject(value);
    if (!name || *name != className) {
        return nullptr;
    }
    // The shape check has already proved that this member exists.
    return &*value.find(kKeysMember);
}

} // namespace quenlith::platform::xpc::detail
