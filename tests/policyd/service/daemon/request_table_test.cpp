// Guardian's request table: every request Guardian serves has a row, and each row admits exactly the
// peers listed here (who is refused is every other kind), needs held what is listed here and takes its
// place in the rate window listed. A request added without a row, or a row that lets in another kind
// of peer, asks for less to be held or escapes its rate window, fails here.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../../session_runtime/fixtures.hpp"
#include "daemon_harness.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::policyd::testing {
namespace {

using Role = PolicyPeerRole;
namespace S = policy::PolicyXPCSelectors;

// One kind of asker: its name in the listing below, what the handler knows of it, and whether its
// request asks for a corrupt-state repair.
struct Kind {
    std::string name;
    PolicyAsker asker;
    bool asksForRepair = false;
};

std::vector<Kind> kinds() {
    const auto peer = [](Role role, std::uint32_t uid, std::string identifier = {}) {
        return std::optional<PolicyVerifiedPeer>(DaemonHarness::peer(role, uid, 4242, std::move(identifier)));
    };
    auto sealed = peer(Role::controller, kController);
    sealed->sealedProductManifestSHA256 = std::string(64, 'a');
    return {
        {"none", {std::nullopt, false, false, false}},
        {"quiet", {peer(Role::controller, kController), false, true, false}},
        {"app", {peer(Role::controller, kController), true, true, false}},
        {"app+", {peer(Role::controller, kController + 1), true, false, false}},
        {"root-app", {peer(Role::controller, 0), true, false, false}},
        {"sealed", {sealed, true, true, false}},
        {"repair", {peer(Role::controller, kController), true, false, true}, true},
        {"agent", {peer(Role::engine, kController), true, true, false}},
        {"agent+", {peer(Role::engine, kController + 1), true, false, false}},
        {"helper", {peer(Role::updateHelper, kController), true, false, false}},
        {"guardian", {peer(Role::lifecycleClient, 0, "com.quenlith.policyd"), true, false, false}},
        {"lifecycle", {peer(Role::lifecycleClient, 0, "com.quenlith.product-lifecycle"), true, false, false}},
        {"bridge", {peer(Role::bridgeHost, kController), true, false, false}},
    };
}

// none: no verified peer; quiet: the application of the controller of record before its hello; app:
// that application; app+: another user's; root-app: one run by root; sealed: a lifecycle build signed
// as the application, of the controller of record; repair: the application asking for a corrupt-state
// repair while there is no record and the service waits for setup; agent, agent+: the runtime agent
// of the controller of record, of another user; helper: the update helper; guardian, lifecycle: root's
// lifecycle clients signed as Guardian and as the product's lifecycle tool; bridge: a bridge host.
const std::map<std::string_view, std::string>& admitted() {
    static const std::map<std::string_view, std::string> table{
        {S::negotiate, "none quiet app app+ root-app sealed repair agent agent+ helper guardian lifecycle bridge"},
        {S::arm, "none quiet app app+ root-app sealed repair agent agent+ helper guardian lifecycle"},
        {S::reportBrowserHealth, "none quiet app app+ root-app sealed repair agent agent+ helper guardian lifecycle"},
        {S::status, "app app+ root-app sealed repair agent agent+ helper guardian lifecycle"},
        {S::healthSnapshot, "app app+ root-app sealed repair agent agent+ helper guardian lifecycle"},
        {S::prepareRuntime, "app app+ root-app sealed repair"},
        {S::begin, "agent"},
        {S::reportBrowserHealthV2, "agent"},
        {S::stopNormalSession, "app sealed agent"},
        {S::addAllowedApplicationNormal, "app sealed agent"},
        {S::addBlockedApplication, "app sealed agent"},
        {S::fetchCompletionReceipt, "app sealed agent"},
        {S::acknowledgeCompletionReceipt, "app sealed agent"},
        {S::checkMaintenanceCompatibility, "app sealed agent"},
        {S::cancelSettingsMaintenanceTicket, "app sealed agent"},
        {S::requestProductMaintenanceTicket, "app sealed"},
        {S::requestSettingsMaintenanceTicket, "app repair"},
        {S::beginDataRemoval, "app"},
        {S::finishDataRemoval, "app"},
        {S::stageRemovalHelper, "app app+ repair"},
        {S::requestAppUpdateLease, "helper"},
        {S::beginAppUpdateExchange, "helper"},
        {S::completeAppUpdateLease, "helper"},
        {S::cancelAppUpdateLease, "helper"},
        {S::enrollInitialController, "guardian lifecycle"},
        {S::adoptLegacyProductContinuation, "guardian"},
        {S::claimProductMaintenanceTicket, "lifecycle"},
        {S::claimSettingsMaintenanceTicket, "guardian lifecycle"},
        {S::advanceServiceMaintenance, "guardian lifecycle"},
        {S::finishServiceMaintenance, "guardian lifecycle"},
        {S::requestControllerShutdown, "guardian lifecycle"},
        {S::checkUserPeer, "app app+ sealed repair agent agent+ helper bridge"},
        {S::checkInstalledCode, "app app+ sealed repair agent agent+ helper bridge"},
    };
    return table;
}

// What each request needs held (PolicyRequestNeed), its rate class, and whether it is served once per
// ticket: "-" for a request that is not rate limited.
const std::map<std::string_view, std::string>& requirements() {
    static const std::map<std::string_view, std::string> table{
        {S::negotiate, "none -"},
        {S::arm, "none -"},
        {S::reportBrowserHealth, "none -"},
        {S::status, "none status"},
        {S::healthSnapshot, "none status"},
        {S::prepareRuntime, "none mutation"},
        {S::begin, "none mutation"},
        {S::reportBrowserHealthV2, "none browserReport"},
        {S::stopNormalSession, "none mutation"},
        {S::addAllowedApplicationNormal, "none mutation"},
        {S::addBlockedApplication, "none mutation"},
        {S::fetchCompletionReceipt, "none -"},
        {S::acknowledgeCompletionReceipt, "none mutation"},
        {S::checkMaintenanceCompatibility, "none -"},
        {S::cancelSettingsMaintenanceTicket, "none maintenance"},
        {S::requestProductMaintenanceTicket, "none maintenance"},
        {S::requestSettingsMaintenanceTicket, "none maintenance"},
        {S::beginDataRemoval, "liveProcess maintenance"},
        {S::finishDataRemoval, "liveProcess maintenance"},
        {S::stageRemovalHelper, "ownRemovalTicket lifecycle once"},
        {S::requestAppUpdateLease, "none appUpdate"},
        {S::beginAppUpdateExchange, "none appUpdate"},
        {S::completeAppUpdateLease, "none appUpdate"},
        {S::cancelAppUpdateLease, "none appUpdate"},
        {S::enrollInitialController, "none lifecycle"},
        {S::adoptLegacyProductContinuation, "none lifecycle"},
        {S::claimProductMaintenanceTicket, "none maintenance"},
        {S::claimSettingsMaintenanceTicket, "none maintenance"},
        {S::advanceServiceMaintenance, "none maintenance"},
        {S::finishServiceMaintenance, "none maintenance"},
        {S::requestControllerShutdown, "claimedProductTicket lifecycle"},
        {S::checkUserPeer, "none peerCheck"},
        {S::checkInstalledCode, "none peerCheck"},
    };
    return table;
}

std::string describe(const PolicyRequestRule& rule) {
    static const std::map<PolicyRequestNeed, std::string> needs{
        {PolicyRequestNeed::none, "none"},
        {PolicyRequestNeed::liveProcess, "liveProcess"},
        {PolicyRequestNeed::claimedProductTicket, "claimedProductTicket"},
        {PolicyRequestNeed::ownRemovalTicket, "ownRemovalTicket"},
    };
    static const std::map<PolicyRequestCategory, std::string> rates{
        {PolicyRequestCategory::mutation, "mutation"},       {PolicyRequestCategory::browserReport, "browserReport"},
        {PolicyRequestCategory::status, "status"},           {PolicyRequestCategory::maintenance, "maintenance"},
        {PolicyRequestCategory::lifecycle, "lifecycle"},     {PolicyRequestCategory::appUpdate, "appUpdate"},
        {PolicyRequestCategory::peerCheck, "peerCheck"},
    };
    return needs.at(rule.needs) + " " + (rule.rate ? rates.at(*rule.rate) : "-") + (rule.oncePerTicket ? " once" : "");
}

TEST(RequestTable, EveryRequestHasARowThatAdmitsExactlyItsAskers) {
    const auto interface = policy::PolicyXPCInterfaces::operational();
    ASSERT_EQ(interface.methods().size(), admitted().size()) << "a request is missing from this listing";
    for (const auto& method : interface.methods()) {
        const auto* rule = PolicyConnectionHandler::rule(method.selector);
        ASSERT_NE(rule, nullptr) << method.selector << " has no row";
        const auto expected = admitted().find(method.selector);
        ASSERT_NE(expected, admitted().end()) << method.selector << " is missing from this listing";
        std::string who;
        for (const auto& kind : kinds()) {
            const auto verdict = judgeAsker(*rule, kind.asker, kind.asksForRepair);
            if (verdict == PolicyAskerVerdict::admitted) {
                who += (who.empty() ? "" : " ") + kind.name;
            }
            // A bridge host a row does not let in is refused by the transport, never by a reply of a
            // request it does not speak.
            if (kind.name == "bridge") {
                EXPECT_NE(verdict, PolicyAskerVerdict::refused) << method.selector;
            } else {
                EXPECT_NE(verdict, PolicyAskerVerdict::notForBridgeHost) << method.selector << ": " << kind.name;
            }
        }
        EXPECT_EQ(who, expected->second) << method.selector;
        const auto needs = requirements().find(method.selector);
        ASSERT_NE(needs, requirements().end()) << method.selector << " is missing from the requirements";
        EXPECT_EQ(describe(*rule), needs->second) << method.selector;
    }
    EXPECT_EQ(requirements().size(), admitted().size());
}

} // namespace
} // namespace quenlith::policyd::testing
