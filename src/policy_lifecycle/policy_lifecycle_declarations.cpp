// The three lifecycle declarations: their canonical form and their fixed keys and values.
#include <algorithm>
#include <limits>

#include "platform/json/object_keys.hpp"
#include "platform/json/parse.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_lifecycle_inventories.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"

namespace quenlith::lifecycle {

using platform::json::Value;

namespace {

// The returned pointer refers into `object`, so it holds only while `object` lives and is not
// changed. A missing key gives null, which text, textList, integer and isServiceVersion each test
// before they look at the value.
const Value* member(const Value& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool text(const Value& object, std::string_view key, std::string_view expected) {
    const Value* v = member(object, key);
    // The type is tested before get_ref asks for a string reference, because get_ref is valid only
    // on a value of that type. A missing key and a value of another type are both plain
    // mismatches, not errors of their own.
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

bool integerEquals(const Value& object, std::string_view key, std::int64_t expected) {
    // An empty optional compares unequal to a number, so a missing key, a string such as "1" and a
    // number outside the signed range all give false. The caller cannot tell these from a wrong
    // value.
    return PolicyLifecycleClient::integer(member(object, key)) == expected;
}

// An array of exactly these strings, in this order.
template <class Strings>
bool textList(const Value& object, std::string_view key, const Strings& expected) {
    // The size is compared before the loop, which keeps the index into the array in range. A list
    // that has the right entries plus one more is refused here, and one in another order fails in
    // the loop.
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_array() || v->size() != std::size(expected)) {
        return false;
    }
    std::size_t i = 0;
    for (const auto& item : expected) {
        const Value& element = (*v)[i++];
        if (!element.is_string() || element.get_ref<const std::string&>() != item) {
            return false;
        }
    }
    return true;
}

// "^[0-9]+(?:\.[0-9]+){1,3}$": two to four dotted runs of ASCII digits.
bool isServiceVersion(const Value* v) {
    if (v == nullptr || !v->is_string()) {
        return false;
    }
    const auto& s = v->get_ref<const std::string&>();
    // Each pass takes one run of digits and then either the end or one dot. "1.2.3" ends with runs
    // at 3 and is accepted; "12" ends at 1 and "1.2.3.4.5" at 5, and both are refused.
    std::size_t runs = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
        }
        // A run needs at least one digit, which refuses the empty string, a leading dot, "1..2"
        // and "1.": after the last dot, start equals the size and nothing is read. It also means
        // that a pass that goes on has moved forward, so the loop ends.
        if (i == start) {
            return false;
        }
        ++runs;
        // The end is tested before s[i] is read below, so the dot test looks at a character that
        // exists.
        if (i == s.size()) {
            return runs >= 2 && runs <= 4;
        }
        if (s[i] != '.') {
            return false;
        }
        ++i;
    }
}

// The keys and values both declarations share, in the order they are checked.
bool commonValues(const Value& object, std::string_view packageIdentifier) {
    // The service version is checked for its shape alone, while the other values must equal this
    // build's constants. A declaration made for another service build is therefore refused, but
    // one with another well-formed version is not. The product removal declaration does not pass
    // through here: it has a `schema` key in place of `lifecycle_schema`.
    return integerEquals(object, "lifecycle_schema", 1) && text(object, "package_identifier", packageIdentifier) &&
           text(object, "daemon_signing_identifier", PolicyLifecycleClient::daemonIdentifier) &&
           text(object, "daemon_team_identifier", policyd::PolicyProductLocations::teamIdentifier) &&
           text(object, "launchd_label", policy::PolicyXPCService::machServiceName) &&
           integerEquals(object, "service_build", policy::PolicyXPCService::serviceBuild) &&
           isServiceVersion(member(object, "service_version"));
}

} // namespace

std::optional<std::int64_t> PolicyLifecycleClient::integer(const Value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    // Unsigned values are left out of this branch so that they reach the range test below; read
    // directly as signed, a large one could come back negative.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_unsigned()) {
        const auto x = value->get<std::uint64_t>();
        // 9223372036854775807 is the largest value that fits. 9223372036854775808 falls through to
        // the empty result instead of wrapping round. A number written with a fraction, such as
        // 1.0, is stored as floating point and ends there too.
        if (x <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(x);
        }
    }
    return std::nullopt;
}

PolicyLifecycleResult<PolicyDeclarationIdentity> PolicyLifecycleClient::validateServiceDeclaration(const Value& object) {
    // The exact key set comes first: an unknown key is refused, not ignored, and the at() calls
    // further down can count on their keys being there. A new key in the format has to be added to
    // this list, or the declarations that carry it are refused.
    if (!platform::json::hasExactKeys(object, {"accepted_policy_schemas", "candidate", "daemon_signing_identifier",
                                               "daemon_team_identifier", "launchd_label", "lifecycle_schema",
                                               "package_identifier", "protocol", "service_build", "service_version"})) {
        return std::unexpected(
            PolicyLifecycleError::unsafeState("the service declaration's keys are not the ten expected"));
    }
    if (!commonValues(object, policy::PolicyMaintenancePackage::service)) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the service declaration's fixed values differ"));
    }
    const Value& schemas = object.at("accepted_policy_schemas");
    // The size is tested before element 0 is read, so an empty array is refused without touching
    // it.
    if (!schemas.is_array() || schemas.size() != 1 || integer(&schemas[0]) != 1) {
        return std::unexpected(
            PolicyLifecycleError::unsafeState("the service declaration's accepted schemas are not [1]"));
    }
    const Value& protocol = object.at("protocol");
    // The minor range must run from 0 to exactly this build's protocolMinor. Raising protocolMinor
    // therefore needs a new declaration in the package, since the old maximum no longer matches.
    if (!platform::json::hasExactKeys(protocol, {"major", "minimum_minor", "maximum_minor"}) ||
        !integerEquals(protocol, "major", policy::PolicyContract::protocolMajor) ||
        !integerEquals(protocol, "minimum_minor", 0) ||
        !integerEquals(protocol, "maximum_minor", policy::PolicyContract::protocolMinor)) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the service declaration's protocol differs"));
    }
    const Value& candidate = object.at("candidate");
    // The modes are compared as text: the string "0755" matches, the number 755 does not. The
    // installed paths are compared with the production constants, so a declaration cannot choose
    // another place for the daemon or its plist.
    if (!platform::json::hasExactKeys(candidate, {"daemon_resource", "installed_mode", "installed_path",
                                                  "launchd_plist_resource", "plist_installed_mode",
                                                  "plist_installed_path"}) ||
        !text(candidate, "daemon_resource", daemonResource) || !text(candidate, "installed_mode", "0755") ||
        !text(candidate, "installed_path", PolicyServicePaths::productionInstalledDaemon) ||
        !text(candidate, "launchd_plist_resource", plistResource) || !text(candidate, "plist_installed_mode", "0644") ||
        !text(candidate, "plist_installed_path", PolicyServicePaths::productionInstalledPlist)) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the service declaration's candidate differs"));
    }
    // The optional cannot be empty here, because commonValues has already matched service_build
    // with this build's number. Moving this line above that check would dereference an unchecked
    // value.
    return PolicyDeclarationIdentity{std::string(policy::PolicyMaintenancePackage::service), *integer(member(object, "service_build"))};
}

PolicyLifecycleResult<PolicyDeclarationIdentity> PolicyLifecycleClient::validateRemovalDeclaration(const Value& object) {
    if (!platform::json::hasExactKeys(object, {"daemon_signing_identifier", "daemon_team_identifier", "launchd_label",
                                               "lifecycle_schema", "package_identifier", "removal_inventory",
                                               "service_build", "service_version"})) {
        return std::unexpected(
            PolicyLifecycleError::unsafeState("the removal declaration's keys are not the eight expected"));
    }
    // The inventory has to list the same entries in the same order as the compiled one, so the two
    // must be changed together.
    if (!commonValues(object, policy::PolicyMaintenancePackage::serviceRemoval) ||
        !textList(object, "removal_inventory", PolicyLifecycleInventories::guardian)) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the removal declaration's fixed values differ"));
    }
    return PolicyDeclarationIdentity{std::string(policy::PolicyMaintenancePackage::serviceRemoval),
                                     *integer(member(object, "service_build"))};
}

PolicyLifecycleResult<void> PolicyLifecycleClient::validateProductRemovalDeclaration(const Value& object) {
    // The order is part of the format, since textList compares position by position: the same
    // three scopes in another order are refused.
    static constexpr std::array<std::string_view, 3> scopes{"guardian_remove", "product_remove", "product_erase"};
    // The chain stops at the first mismatch and reports one message for all of them. No identity
    // is returned; loadDescriptor fills in the package identifier and the build from the same
    // constants that are matched here.
    if (!platform::json::hasExactKeys(object, {"schema", "package_identifier", "service_build", "allowed_scopes",
                                               "guardian_inventory", "product_inventory"}) ||
        !integerEquals(object, "schema", 2) ||
        !text(object, "package_identifier", policy::PolicyMaintenancePackage::serviceRemoval) ||
        !integerEquals(object, "service_build", policy::PolicyXPCService::serviceBuild) ||
        !textList(object, "allowed_scopes", scopes) ||
        !textList(object, "guardian_inventory", PolicyLifecycleInventories::guardian) ||
        !textList(object, "product_inventory", PolicyLifecycleInventories::product)) {
        return std::unexpected(
            PolicyLifecycleError::unsafeState("the product removal declaration's keys or values differ"));
    }
    return {};
}

PolicyLifecycleResult<PolicyDeclarationIdentity> PolicyLifecycleClient::validateDeclarationData(std::string_view bytes,
                                                                                               PolicyLifecycleOperation operation) {
    // The limit is applied before parsing, so oversized input costs no parse.
    if (bytes.size() > maximumResourceBytes) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the declaration is larger than 65536 bytes"));
    }
    auto object = platform::json::parse(bytes);
    if (!object) {
        return std::unexpected(PolicyLifecycleError::other(object.error().message));
    }
    // An array or a bare number is valid JSON, but the validators look values up by key and need
    // an object.
    if (!object->is_object()) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the declaration is not a JSON object"));
    }
    // The parsed value is written out again and compared with the input byte for byte. Extra
    // spaces or another spelling of the same values fail, so one set of values has one accepted
    // text and hence one digest.
    auto canonical = PolicyProductTree::canonical(*object, true);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    if (*canonical != bytes) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the declaration is not written canonically"));
    }
    // Anything but `remove` is held to the service declaration. The two key sets differ, so a
    // declaration of the other kind fails at its first check.
    return operation == PolicyLifecycleOperation::remove ? validateRemovalDeclaration(*object)
                                                         : validateServiceDeclaration(*object);
}

} // namespace quenlith::lifecycle
