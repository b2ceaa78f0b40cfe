#pragma once

#include <string_view>

#include "platform/xpc/interface_description.hpp"

namespace quenlith::policy {

// The runtime names of the three remote-call protocols.
namespace PolicyXPCProtocolNames {
inline constexpr std::string_view bootstrap = "_TtP20com_quenlith_policyd18PolicyBootstrapXPC_";
inline constexpr std::string_view operational = "_TtP20com_quenlith_policyd20PolicyOperationalXPC_";
inline constexpr std::string_view controller = "_TtP20com_quenlith_policyd19PolicyControllerXPC_";
} // namespace PolicyXPCProtocolNames

// The selector of every operation, so both ends name them identically.
namespace PolicyXPCSelectors {
// PolicyBootstrapXPC (adopted by PolicyOperationalXPC).
inline constexpr std::string_view negotiate = "negotiate:withReply:";
// PolicyOperationalXPC, in its declared order.
inline constexpr std::string_view prepareRuntime = "prepareRuntime:withReply:";
inline constexpr std::string_view adoptLegacyProductContinuation = "adoptLegacyProductContinuation:withReply:";
inline constexpr std::string_view requestControllerShutdown = "requestControllerShutdown:withReply:";
inline constexpr std::string_view requestProductMaintenanceTicket = "requestProductMaintenanceTicket:withReply:";
inline constexpr std::string_view claimProductMaintenanceTicket = "claimProductMaintenanceTicket:withReply:";
inline constexpr std::string_view begin = "begin:withReply:";
inline constexpr std::string_view reportBrowserHealthV2 = "reportBrowserHealthV2:withReply:";
inline constexpr std::string_view healthSnapshot = "healthSnapshot:withReply:";
inline constexpr std::string_view status = "status:withReply:";
inline constexpr std::string_view enrollInitialController = "enrollInitialController:withReply:";
inline constexpr std::string_view arm = "arm:withReply:"; // retired
inline constexpr std::string_view stopNormalSession = "stopNormalSession:withReply:";
inline constexpr std::string_view addAllowedApplicationNormal = "addAllowedApplicationNormal:withReply:";
inline constexpr std::string_view addBlockedApplication = "addBlockedApplication:withReply:";
inline constexpr std::string_view reportBrowserHealth = "reportBrowserHealth:withReply:"; // retired
inline constexpr std::string_view fetchCompletionReceipt = "fetchCompletionReceipt:withReply:";
inline constexpr std::string_view acknowledgeCompletionReceipt = "acknowledgeCompletionReceipt:withReply:";
inline constexpr std::string_view checkMaintenanceCompatibility = "checkMaintenanceCompatibility:withReply:";
inline constexpr std::string_view requestAppUpdateLease = "requestAppUpdateLease:withReply:";
inline constexpr std::string_view beginAppUpdateExchange = "beginAppUpdateExchange:withReply:";
inline constexpr std::string_view completeAppUpdateLease = "completeAppUpdateLease:withReply:";
inline constexpr std::string_view cancelAppUpdateLease = "cancelAppUpdateLease:withReply:";
inline constexpr std::string_view beginDataRemoval = "beginDataRemoval:withReply:";
inline constexpr std::string_view finishDataRemoval = "finishDataRemoval:withReply:";
inline constexpr std::string_view requestSettingsMaintenanceTicket = "requestSettingsMaintenanceTicket:withReply:";
inline constexpr std::string_view cancelSettingsMaintenanceTicket = "cancelSettingsMaintenanceTicket:withReply:";
inline constexpr std::string_view claimSettingsMaintenanceTicket = "claimSettingsMaintenanceTicket:withReply:";
inline constexpr std::string_view advanceServiceMaintenance = "advanceServiceMaintenance:withReply:";
inline constexpr std::string_view finishServiceMaintenance = "finishServiceMaintenance:withReply:";
inline constexpr std::string_view checkUserPeer = "checkUserPeer:withReply:";
inline constexpr std::string_view checkInstalledCode = "checkInstalledCode:withReply:";
inline constexpr std::string_view stageRemovalHelper = "stageRemovalHelper:withReply:";
// PolicyControllerXPC: the daemon's call back to a connected controller.
inline constexpr std::string_view prepareForProductMaintenance = "prepareForProductMaintenance:withReply:";
} // namespace PolicyXPCSelectors

// Fresh interface descriptions of the three protocols, each built from the protocol alone: every
// selector with the exact request and reply classes it admits.
namespace PolicyXPCInterfaces {
// `prepareForProductMaintenance:withReply:`: a text (a transaction identifier), answered by a boolean.
platform::xpc::InterfaceDescription controller();
// `negotiate:withReply:` alone.
platform::xpc::InterfaceDescription bootstrap();
// `negotiate:withReply:` followed by the 31 operations in their declared order.
platform::xpc::InterfaceDescription operational();
} // namespace PolicyXPCInterfaces

} // namespace quenlith::policy
