/*
 * Describes what a remote call may carry and checks values against that. Looking up a selector
 * gives a MethodDescription, whose request and reply can each be asked whether they admit a JSON
 * value.
 */
#include "platform/xpc/interface_description.hpp"

#include "platform/xpc/archive.hpp"

namespace quenlith::platform::xpc {

ArgumentDescription ArgumentDescription::object(std::string_view runtimeClassName, bool mayBeAbsent) {
    return ArgumentDescription{Kind::object, std::string(runtimeClassName), mayBeAbsent};
}

ArgumentDescription ArgumentDescription::text() {
    return ArgumentDescription{Kind::text, {}, false};
}

ArgumentDescription ArgumentDescription::boolean() {
    return ArgumentDescription{Kind::boolean, {}, false};
}

bool ArgumentDescription::admits(const nlohmann::json& value) const {
    // Null is settled before the kind is looked at, so text() and boolean(), which set mayBeAbsent
    // to false, refuse it.
    if (value.is_null()) {
        return mayBeAbsent;
    }
    switch (kind) {
    case Kind::object:
        return archivedClassName(value) == className;
    case Kind::text:
        return value.is_string();
    case Kind::boolean:
        return value.is_boolean();
    case Kind::bytes:
        return value.is_binary();
    }
    return false;
}

ArgumentDescription ArgumentDescription::bytes(bool mayBeAbsent) {
    return ArgumentDescription{Kind::bytes, {}, mayBeAbsent};
}

const MethodDescription* InterfaceDescription::method(std::string_view selector) const {
    for (const auto& candidate : methods_) {
        if (candidate.selector == selector) {
            // Points into methods_, so it is good only while this description lives and is not
            // assigned to.
            return &candidate;
        }
    }
    return nullptr;
}

} // namespace quenlith::platform::xpc
