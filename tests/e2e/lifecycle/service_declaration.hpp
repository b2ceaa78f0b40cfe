#pragma once
// The service-only lifecycle declaration of the daemon these end-to-end tests build (service build 47),
// in its canonical form, as a service package carries it.
#include <string>

#include "platform/json/value.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::testing {

inline std::string serviceDeclaration() {
    using platform::json::Value;
    const Value declaration{
        {"accepted_policy_schemas", {1}},
        {"candidate",
         {{"daemon_resource", "com.quenlith.policyd"},
          {"installed_mode", "0755"},
          {"installed_path", "/Library/PrivilegedHelperTools/com.quenlith.policyd"},
          {"launchd_plist_resource", "com.quenlith.policyd.plist"},
          {"plist_installed_mode", "0644"},
          {"plist_installed_path", "/Library/LaunchDaemons/com.quenlith.policyd.plist"}}},
        {"daemon_signing_identifier", "com.quenlith.policyd"},
        {"daemon_team_identifier", "7QK2M5ZR9W"},
        {"launchd_label", "com.quenlith.policyd"},
        {"lifecycle_schema", 1},
        {"package_identifier", "com.quenlith.pkg.policy-service"},
        {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 0}}},
        {"service_build", 47},
        {"service_version", "1.1"}};
    return lifecycle::PolicyProductTree::canonical(declaration, true).value();
}

} // namespace quenlith::testing
