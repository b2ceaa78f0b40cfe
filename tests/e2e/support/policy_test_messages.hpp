#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"

namespace quenlith::testing::guardian {

// The daemon's request messages built as the application and the runtime agent build them: a fresh
// lowercase request id each, and the canonical request digest (SHA-256 of the NUL-joined canonical
// string) where the operation changes the session.
namespace Messages {

std::string newRequestID();
// Lowercase hexadecimal SHA-256 of the fields joined by NUL.
std::string canonicalDigest(std::initializer_list<std::string_view> fields);
// SHA-256 of a file's contents (an unsigned program's identity).
std::string fileSHA256(const std::filesystem::path& path);

policy::PolicyClientHelloV1 hello(std::int64_t clientBuild = 1);
policy::PolicyStatusRequestV1 statusRequest();

// A focus session as the agent asks for it.
struct SessionPlan {
    policy::PolicyMode mode = policy::PolicyMode::normal;
    std::string goal = "Write the report";
    std::int64_t durationMinutes = 1;
    // Programs listed by the session, named by their executables (unsigned identities).
    std::vector<std::filesystem::path> listedExecutables;
    policy::PolicyApplicationMode applicationMode = policy::PolicyApplicationMode::blocklist;
    // The daemon has only the local clock, whose samples cannot anchor a fixed finish: a session pauses
    // while the computer is off.
    std::string timingMode = "pause_while_powered_off";
};
policy::PolicyArmRequestV1 armRequest(const SessionPlan& plan);
// The arm request with no running browser and a deadline 8 s ahead on this boot's continuous clock.
policy::PolicyBeginRequestV2 begin(const SessionPlan& plan);

policy::PolicyMutationRequestV1 stopNormal(const std::string& sessionID, std::int64_t revision);
policy::PolicyIdentityMutationRequestV1 addBlockedExecutable(const std::string& sessionID, std::int64_t revision,
                                                             const std::filesystem::path& executable);
policy::PolicyCompletionAckRequestV1 acknowledge(const std::string& sessionID, std::int64_t completionSequence);

policy::PolicyInitialEnrollmentRequestV1 enrollment(std::uint32_t controllerUID, const std::string& transactionID,
                                                    std::uint64_t device, std::uint64_t inode);
policy::PolicySettingsMaintenanceRequestV1 settingsMaintenance(const std::string& kind = "service_update");
policy::PolicyProductMaintenanceRequestV2 productMaintenance(const std::string& scope,
                                                            const std::string& manifestSHA256);
policy::PolicyLeaseActionRequestV1 leaseAction(const std::string& transactionID);

} // namespace Messages
} // namespace quenlith::testing::guardian
