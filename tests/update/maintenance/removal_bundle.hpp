/*
 * Writes a signed application bundle with its product identity and removal package into a separate
 * tree, points the fixture's client at it, and lets the scripted daemon grant maintenance tickets.
 * Create it before MaintenanceFixture::make(), which copies the bundle path and client layout, and
 * keep it in scope while the coordinator is used.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../../policy_clients/identity_tree.hpp"
#include "maintenance_fixture.hpp"
#include "platform/crypto/sha256.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::update::test {

// The identity takes its size and SHA-256 from this text, so the bytes can be changed without
// breaking the match.
inline const std::string kPackage = "offline remover package bytes\n";

// A signed application bundle holding its product identity and the removal package, and a daemon that
// grants removal tickets for it.
class RemovalBundle {
public:
    explicit RemovalBundle(MaintenanceFixture& f) {
        tree.write("opt/Quenlith.app/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleExecutable</key><string>Quenlith</string>"
                   "<key>CFBundleIdentifier</key><string>com.quenlith.app</string>"
                   "<key>CFBundleVersion</key><string>12</string></dict></plist>\n");
        tree.program("opt/Quenlith.app/Contents/MacOS/Quenlith");
        const storage::JSONValue identity{
            {"schema", 2},
            {"service_build", 47},
            {"daemon_sha256", std::string(64, 'd')},
            {"launchd_plist_sha256", std::string(64, 'e')},
            {"removal_package",
             {{"bytes", static_cast<std::int64_t>(kPackage.size())},
              {"sha256", platform::crypto::sha256Hex(kPackage)},
              {"resource", "Quenlith Maintenance.pkg"}}},
            {"removal_lifecycle_sha256", std::string(64, 'f')},
            {"removal_client_cdhash", std::string(64, 'c')},
            {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 2}}},
            {"accepted_policy_schemas", {1, 2}},
        };
        tree.write("opt/Quenlith.app/Contents/Resources/ProductMaintenance/ProductIdentity.json",
                   *storage::QuenlithStrictJSON::canonicalData(identity));
        tree.write("opt/Quenlith.app/Contents/Resources/ProductMaintenance/Quenlith Maintenance.pkg", kPackage);
        // Signing comes after the last write, because a code signature covers the bundle's
        // contents and a later change would break it.
        tree.sign(tree.path("opt/Quenlith.app"), "com.quenlith.app");
        f.mainBundle = tree.path("opt/Quenlith.app");
        f.clientLayout = tree.layout();
        // Repeats the scope that was asked for, so one handler serves each kind of removal; an
        // unreadable request is answered as guardian_remove. The granted transaction is
        // kTransaction, which tests later look for in the preferences.
        f.daemon.on(S::requestProductMaintenanceTicket, [](const platform::xpc::ArchiveValue& argument) {
            const auto request = platform::xpc::unarchive<policy::PolicyProductMaintenanceRequestV2>(argument);
            return ScriptedDaemon::reply(policy::PolicyProductMaintenanceResultV2(
                policy::PolicyOperationResultV1(policy::PolicyResultCode::ok, std::nullopt, 0, 1, kTransaction, 5),
                request ? request->scope() : std::string("guardian_remove")));
        });
    }

    clients::test::IdentityTree tree;
};

// Alerts answered in this order.
inline std::shared_ptr<platform::shell::ScriptedModalAlertPresenter> answering(std::vector<std::string> answers) {
    return std::make_shared<platform::shell::ScriptedModalAlertPresenter>(std::move(answers));
}

} // namespace quenlith::update::test
