#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_process_observation.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policyd/session_runtime/policy_runtime.hpp"
#include "fixtures.hpp"
#include "runtime_harness.hpp"

namespace quenlith::policyd {

namespace testing {

// The runtime's internals the session tests reach: admission, arming, the enforcement pass and
// termination.
using SessionAccess = PolicyRuntimeTestAccess;

inline constexpr std::uint32_t kOwner = 501;
// The fake clock's start wall time in microseconds since 1970, and a start identity of a process
// started long before it.
inline constexpr std::uint64_t kStartWallMicros = 1'704'067'200'000'000ULL;
inline constexpr std::uint64_t kOldStart = kStartWallMicros - 600'000'000ULL;

// An arm message of a 25-minute normal blocklist session listing the unsigned identity sha('c'),
// with the catalogue's browsers.
policy::PolicyArmRequestV1 armMessage(const std::string& requestID = uuid(7),
                                      const std::string& timingMode = "pause_while_powered_off");
// The same with selected fields replaced.
struct ArmChanges {
    std::optional<std::string> mode;
    std::optional<std::string> timingMode;
    std::optional<std::string> applicationMode;
    std::optional<std::string> siteMode;
    std::optional<std::vector<policy::PolicyProcessIdentityV1>> listed;
    std::optional<std::vector<policy::PolicySiteRuleV1>> rules;
    std::optional<std::vector<policy::PolicyBrowserIdentityV1>> browsers;
    std::optional<std::int64_t> catalogRevision;
    std::optional<std::uint64_t> durationMS;
    std::optional<std::string> goal;
};
policy::PolicyArmRequestV1 armMessage(const std::string& requestID, const ArmChanges& changes);

// A process running the executable sha('c') (blocked by the sessions above) as the owner.
policy::PolicyProcessObservation blockedApp(std::int32_t pid, std::uint64_t startIdentity = kOldStart);
// An application nobody blocks.
policy::PolicyProcessObservation harmlessApp(std::int32_t pid);
// A running Chrome of `uid` that satisfies `requirement` (the catalogue's Chrome requirement unless
// told otherwise).
policy::PolicyProcessObservation chrome(std::int32_t pid, std::uint64_t startIdentity = kOldStart,
                                        std::uint32_t uid = kOwner, std::optional<std::string> requirement = {});

policy::PolicyBrowserHealthEntryV1 entryFor(const policy::PolicyProcessObservation& browser, bool ready = true,
                                            std::string profile = "Default", std::string identifier = "chrome");

// A guard for the current session of `record`.
policy::PolicyMutationRequest mutationFor(const policy::PolicyRecord& record, const std::string& requestID);

// A browser health report for the current session of `record`.
policy::PolicyBrowserHealthRequestV1 healthReport(const policy::PolicyRecord& record, const std::string& requestID,
                                                  std::vector<policy::PolicyBrowserHealthEntryV1> entries);

// Collects the answers of begins, from any thread.
class BeginReplies {
public:
    PolicyRuntime::BeginCompletion completion();
    std::vector<policy::PolicyReduction> all() const;
    std::size_t size() const;
    // The only answer; fails the test when there is not exactly one.
    policy::PolicyReduction only() const;

private:
    mutable std::mutex mutex_;
    std::vector<policy::PolicyReduction> replies_;
};

// begin() as the connection handler calls it for the engine of kOwner.
void beginFrom(PolicyRuntime& runtime, const policy::PolicyArmRequestV1& message, BeginReplies& replies,
               const std::string& connectionID = uuid(300),
               std::vector<policy::PolicyBrowserHealthEntryV1> entries = {},
               std::optional<PolicyPreparationEngineIdentity> engine = std::nullopt);

// The sink's calls of one kind, as (pid, start identity).
std::vector<std::pair<std::int32_t, std::uint64_t>> callsOf(const FakeEnforcementSink& sink,
                                                            FakeEnforcementSink::Action action);

} // namespace testing
} // namespace quenlith::policyd
