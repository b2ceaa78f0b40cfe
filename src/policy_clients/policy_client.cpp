/*
 * Speaks to the policy service for this process: operations build a message with a fresh request
 * ID, send it through transport_ with the capabilities and deadline it needs, and turn the reply
 * into a value or a PolicyClientError. Replies are checked here before a caller sees them, so an
 * answer that is malformed or contradicts the request becomes an error. The last good status and
 * the heartbeat counter are the state guarded by lock_, which is not held during a request.
 * Removal runs in order: the package is verified, a ticket is requested for it, and the ticket can
 * then be withdrawn by its transaction ID.
 */
#include "policy_clients/policy_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_browser_catalog/browser_enforcement_catalog.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "storage/policy_completion_history.hpp"

namespace quenlith::clients {
namespace S = policy::PolicyXPCSelectors;
namespace xpc = platform::xpc;
using policy::PolicyResultCode;

namespace {

namespace Capability {
// These strings are compared exactly with the list the transport reports, so changing one changes
// which services a request can be sent to.
constexpr const char* healthSnapshot = "health_snapshot_v2";
constexpr const char* begin = "begin_v2";
constexpr const char* blockDisablingApps = "block_disabling_apps_v1";
constexpr const char* timerModes = "timer_modes_v1";
constexpr const char* backgroundRuntime = "background_runtime_v1";
constexpr const char* browserHealth = "browser_health_v2";
constexpr const char* runtimePreparation = "runtime_preparation_v1";
constexpr const char* dataRemoval = "data_removal_v1";
constexpr const char* productMaintenance = "product_maintenance_v2";
} // namespace Capability

std::string newRequestID() { return platform::crypto::randomUUID(); }

// How long a ticket's withdrawal is asked again while Guardian answers that it is busy, and how far apart.
constexpr std::chrono::milliseconds kWithdrawalBusyWindow{2000};
constexpr std::chrono::milliseconds kWithdrawalBusySpacing{550};

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// For operations whose only news is success: a transport error is passed on unchanged, and a
// delivered reply is judged by its result text alone.
std::expected<void, PolicyClientError> fromVoid(const std::expected<policy::PolicyOperationResultV1, PolicyClientError>& reply) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return requireOK(reply->result());
}

} // namespace

// Keeps two failures apart. Text that is no known code gives unavailable, since the reply cannot
// be understood, while a known code other than ok gives rejected and carries that code, which
// cancelSettingsMaintenance reads to decide on another try.
std::expected<void, PolicyClientError> requireOK(std::string_view result) {
    const auto code = policy::fromString<PolicyResultCode>(result);
    if (!code) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    if (*code != PolicyResultCode::ok) {
        return std::unexpected(PolicyClientError::rejected(*code));
    }
    return {};
}

// Hashes the fields joined by NUL bytes, so {"ab", "c"} and {"a", "bc"} give different digests.
// The order of the fields matters, and a single field is hashed with no separator.
std::string canonicalRequestDigest(std::initializer_list<std::string_view> fields) {
    std::string text;
    bool first = true;
    for (const auto field : fields) {
        // A flag rather than a test for empty text, so an empty first field still gets its
        // separator: {"", "a"} is hashed as NUL followed by "a".
        if (!first) {
            text.push_back('\0');
        }
        first = false;
        text.append(field);
    }
    return platform::crypto::sha256Hex(text);
}

std::string describe(const PolicyRemovalError& error) {
    return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

PolicyClientEnvironment PolicyClientEnvironment::ofThisProcess(platform::layout::Layout layout) {
    PolicyClientEnvironment environment;
    environment.layout = std::move(layout);
    // The real user ID, not the effective one. Identity lookups use it, and a completion receipt
    // with another owner is refused.
    environment.uid = ::getuid();
    environment.mainBundle = platform::bundle::mainBundle();
    environment.clock = platform::clock::systemClock();
    return environment;
}

// identities_ is built from the member environment_, because the parameter has been moved from by
// then. Members are initialised in the order the class declares them, so environment_ must stay
// declared before identities_.
PolicyClient::PolicyClient(std::shared_ptr<PolicyXPCTransport> transport, PolicyClientEnvironment environment,
                           PolicyClientDeadlines deadlines)
    : transport_(std::move(transport)),
      environment_(std::move(environment)),
      deadlines_(deadlines),
      identities_(environment_.layout, environment_.uid) {
    // status() and armSession() use the clock without a null check, so an environment given
    // without one gets the system clock here.
    if (!environment_.clock) {
        environment_.clock = platform::clock::systemClock();
    }
}

// The common starting point for short requests. It leaves readOnly untouched, so a caller that
// only reads must set that itself.
PolicyXPCTransport::Request PolicyClient::ordinary(std::vector<std::string> capabilities) const {
    PolicyXPCTransport::Request request;
    request.requiredCapabilities = std::move(capabilities);
    request.deadline = deadlines_.ordinary;
    return request;
}

// --- Status.

std::expected<PolicyControllerStatus, PolicyClientError> PolicyClient::status() {
    using Reply = std::pair<policy::PolicyStatusResponseV1, std::optional<policy::PolicyHealthSnapshotV2>>;
    // Asking for the status changes nothing in the service, so the request can be marked as a
    // read.
    auto request = ordinary();
    request.readOnly = true;
    const auto reply = transport_->request<Reply>(
        request, [](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>& capabilities)
                     -> std::expected<Reply, PolicyClientError> {
            const policy::PolicyStatusRequestV1 message(newRequestID());
            // The snapshot reply contains the status too, so one call yields both and they
            // describe the same moment. A service without this capability is asked for the plain
            // status, and the snapshot stays empty.
            if (contains(capabilities, Capability::healthSnapshot)) {
                auto snapshot = proxy.send<policy::PolicyHealthSnapshotV2>(S::healthSnapshot, message);
                if (!snapshot) {
                    return std::unexpected(snapshot.error());
                }
                // The status is taken out first, because the snapshot is moved into the reply on
                // the next line.
                auto status = snapshot->status();
                return Reply{std::move(status), std::move(*snapshot)};
            }
            auto status = proxy.send<policy::PolicyStatusResponseV1>(S::status, message);
            if (!status) {
                return std::unexpected(status.error());
            }
            return Reply{std::move(*status), std::nullopt};
        });
    if (!reply) {
        return std::unexpected(reply.error());
    }
    const auto& response = reply->first;
    const auto phase = policy::fromString<policy::PolicyPhase>(response.phase());
    const auto health = policy::fromString<policy::PolicyServiceHealth>(response.health());
    // A reply that fails any of these is refused whole. Store generation 0 is accepted but service
    // build 0 is not, and a result other than "ok" gives unavailable here rather than the rejected
    // that requireOK would give.
    if (response.result() != "ok" || !phase || !health || response.storeGeneration() < 0 || response.serviceBuild() <= 0) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    PolicyControllerStatus status;
    status.phase = *phase;
    // Unlike phase and health, a mode text that is not recognised does not fail the call; the
    // status then simply has no mode.
    status.mode = response.mode() ? policy::fromString<policy::PolicyMode>(*response.mode()) : std::nullopt;
    status.sessionID = response.sessionID();
    status.sessionRevision = response.sessionRevision();
    status.storeGeneration = response.storeGeneration();
    status.serviceBuild = response.serviceBuild();
    status.remainingMS = response.remainingMS();
    status.plannedDurationMS = response.plannedDurationMS();
    status.health = *health;
    status.goal = response.goal();
    status.detailsAuthorized = response.detailsAuthorized();
    status.snapshot = reply->second;
    status.timingMode = response.timingMode();
    status.finishAtUTCMS = response.finishAtUTCMS();
    status.timeSource = response.timeSource();
    // Read once the reply is here, so the service measured remainingMS slightly before this
    // uptime. It gives a reader of the cached status a base for working out how old the remaining
    // time is.
    status.observedUptime = environment_.clock->awakeUptimeSeconds();
    {
        // Reached only with a valid reply, so a failed call leaves the earlier status in the
        // cache. The lock covers the copy alone, and a slow request never blocks cachedStatus().
        platform::locks::LockGuard guard(lock_);
        cached_ = status;
    }
    return status;
}

std::optional<PolicyControllerStatus> PolicyClient::cachedStatus() const {
    // Returns a copy made under the lock, so a later status() cannot change what the caller holds.
    // It is never refreshed from here and may be old.
    platform::locks::LockGuard guard(lock_);
    return cached_;
}

// --- Session start.

std::expected<policy::PolicyOperationResultV1, PolicyClientError> PolicyClient::armSession(
    const PolicySessionStart& start) {
    // The bounds are turned into whole minutes, and both ends are allowed. The check comes before
    // any lookup or request, and the duration is only later converted to unsigned milliseconds: 25
    // minutes are sent as 1500000.
    const std::int64_t durationMinutes = start.durationMinutes;
    constexpr auto minimumMinutes = static_cast<std::int64_t>(policy::PolicyContract::minimumDurationMS / 60000);
    constexpr auto maximumMinutes = static_cast<std::int64_t>(policy::PolicyContract::maximumDurationMS / 60000);
    if (durationMinutes < minimumMinutes || durationMinutes > maximumMinutes) {
        return std::unexpected(PolicyClientError::incompatible());
    }
    // Both application lists are resolved before anything is sent. One name that cannot be
    // resolved fails the whole start, so a session does not begin with part of the list the user
    // chose.
    auto listed = identities_.identities(start.listedApplications);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    auto forced = identities_.identities(start.forcedBlockedApplications);
    if (!forced) {
        return std::unexpected(forced.error());
    }
    std::vector<policy::PolicySiteRuleV1> rules;
    for (const auto& rule : start.siteRules) {
        const auto action = policy::fromString<policy::PolicySiteAction>(rule.action);
        const auto id = rule.policyIdentifier();
        // One rule with an unknown action or without an identifier ends the start. Skipping it
        // would arm a session with fewer rules than were asked for.
        if (!action || !id) {
            return std::unexpected(PolicyClientError::unavailable());
        }
        rules.emplace_back(policy::PolicySiteRule{*id, rule.host, rule.includeSubdomains, *action});
    }
    const std::string requestID = newRequestID();
    const std::string modeText(policy::toString(start.mode));
    // The digest takes these four fields in this order, with the duration as decimal minutes
    // ("25") and not as the milliseconds sent in the request. The request ID makes it differ even
    // between two starts with the same settings.
    const std::string digest = canonicalRequestDigest({requestID, modeText, std::to_string(durationMinutes), start.goal});
    const auto wrap = [](const std::vector<policy::PolicyProcessIdentity>& identities) {
        std::vector<policy::PolicyProcessIdentityV1> wire;
        for (const auto& identity : identities) {
            wire.emplace_back(identity);
        }
        return wire;
    };
    // The whole browser catalog is sent as required, together with the catalog's revision, whether
    // or not a browser is running; the ones running now go separately in the begin message.
    std::vector<policy::PolicyBrowserIdentityV1> required;
    for (const auto& browser : browser::BrowserEnforcementCatalog::browsers()) {
        required.emplace_back(browser);
    }
    policy::PolicyArmRequestV1 armRequest(
        requestID, digest, modeText, start.goal, static_cast<std::uint64_t>(durationMinutes) * 60000,
        start.applicationMode == policy::PolicyApplicationMode::blocklist ? "blocklist" : "allowlist", wrap(*listed),
        wrap(*forced), start.siteMode == policy::PolicySiteMode::blocklist ? "blocklist" : "allowlist", std::move(rules),
        browser::BrowserEnforcementCatalog::revision, std::move(required), start.blockDisablingApps, start.timingMode);
    auto entries = runningBrowserEntries(environment_.browsers, environment_.engine);
    // Must be read before entries is moved into the message below, since a moved-from vector says
    // nothing about what it held.
    const bool noRunningBrowser = entries.empty();
    // The begin's own deadline on the continuous clock of this boot: the reply deadline from now.
    const auto continuous = environment_.clock->continuousNanoseconds().value_or(0);
    // With the clock at 100 s and a begin deadline of 30 s, this is 130000000000 ns. The boot
    // session value goes with it, because such a reading has meaning only within one boot. An
    // unreadable clock counts as 0.
    const auto deadlineNS = continuous + static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines_.begin).count());
    const policy::PolicyBeginRequestV2 begin(std::move(armRequest), std::move(entries), noRunningBrowser,
                                             environment_.clock->bootSessionValue().value_or(""), deadlineNS);

    PolicyXPCTransport::Request request;
    // All four are required whatever the options say: a start with blockDisablingApps false still
    // asks for that capability, since the field is part of the message either way.
    request.requiredCapabilities = {Capability::begin, Capability::blockDisablingApps, Capability::timerModes,
                                    Capability::backgroundRuntime};
    request.deadline = deadlines_.begin;
    auto reply = transport_->request<policy::PolicyOperationResultV1>(
        request, [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(S::begin, begin);
        });
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // The transport succeeding only means that a reply came; the result inside it still decides
    // whether the session began.
    if (auto checked = requireBeginOK(*reply); !checked) {
        return std::unexpected(checked.error());
    }
    return std::move(*reply);
}

// Gives one kind of unhealthy start a more precise error. It asks for the status once more, which
// also refreshes the cache, and reports a missing running executable only if the service is idle,
// its scan was incomplete and the reason codes say so. If the status fails or any of this does not
// hold, the original result is judged as usual.
std::expected<void, PolicyClientError> PolicyClient::requireBeginOK(const policy::PolicyOperationResultV1& reply) {
    if (reply.result() == "enforcement_unhealthy") {
        const auto current = status();
        if (current && current->phase == policy::PolicyPhase::idle && current->snapshot &&
            !current->snapshot->scanCoverageComplete() &&
            contains(current->snapshot->reasonCodes(), "scan_executable_missing")) {
            return std::unexpected(PolicyClientError::runningExecutableUnavailable());
        }
    }
    return requireOK(reply.result());
}

// --- Session mutations.

std::expected<void, PolicyClientError> PolicyClient::reportBrowserHeartbeat(const std::string& sessionID,
                                                                            std::int64_t sessionRevision) {
    // The heartbeat must carry the digest of the policy the browsers hold for this very session
    // and revision. Without browsers, or without such a digest, nothing is sent and the call fails
    // as incompatible.
    const auto digest = environment_.browsers ? environment_.browsers->currentPolicyDigest(sessionID, sessionRevision)
                                              : std::nullopt;
    if (!digest) {
        return std::unexpected(PolicyClientError::incompatible());
    }
    auto entries = runningBrowserEntries(environment_.browsers, environment_.engine);
    const std::string requestID = newRequestID();
    std::int64_t sequence = 0;
    {
        platform::locks::LockGuard guard(lock_);
        // Counting under the lock gives heartbeats from different threads different, rising
        // numbers. A number is used up even if the send then fails, so gaps can occur; and as the
        // lock is released before sending, two heartbeats may arrive out of order.
        sequence = ++reportSequence_;
    }
    // Taken before entries is moved into the message, as in armSession.
    const bool noRunningBrowser = entries.empty();
    const policy::PolicyBrowserHealthRequestV2 message(
        policy::PolicyBrowserHealthRequestV1(requestID, canonicalRequestDigest({requestID}), sessionID, sessionRevision,
                                             "heartbeat", browser::BrowserEnforcementCatalog::revision,
                                             noRunningBrowser, std::move(entries)),
        sequence, *digest);
    return fromVoid(transport_->request<policy::PolicyOperationResultV1>(
        ordinary({Capability::browserHealth}), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(S::reportBrowserHealthV2, message);
        }));
}

std::expected<void, PolicyClientError> PolicyClient::stopNormal(const std::string& sessionID, std::int64_t revision) {
    const std::string requestID = newRequestID();
    // The message names both the session and the revision the caller last saw. Success returns no
    // new state and leaves the cached status as it was, so a caller that needs the resulting phase
    // has to call status().
    const policy::PolicyMutationRequestV1 message(requestID, canonicalRequestDigest({requestID}), sessionID, revision);
    return fromVoid(transport_->request<policy::PolicyOperationResultV1>(
        ordinary(), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(S::stopNormalSession, message);
        }));
}

std::expected<std::int64_t, PolicyClientError> PolicyClient::addAllowedApplication(const std::string& name,
                                                                                   const std::string& sessionID,
                                                                                   std::int64_t revision) {
    return mutateApplication(name, sessionID, revision, policy::PolicyOperation::addAllowedApplicationNormal);
}

std::expected<std::int64_t, PolicyClientError> PolicyClient::addBlockedApplication(const std::string& name,
                                                                                   const std::string& sessionID,
                                                                                   std::int64_t revision) {
    return mutateApplication(name, sessionID, revision, policy::PolicyOperation::addBlockedApplication);
}

// Shared by the two add operations. It resolves the name on this side, sends the resolved identity
// rather than the name, and returns the session's new revision, which the caller needs for its
// next change.
std::expected<std::int64_t, PolicyClientError> PolicyClient::mutateApplication(const std::string& name,
                                                                               const std::string& sessionID,
                                                                               std::int64_t revision,
                                                                               policy::PolicyOperation operation) {
    const auto identities = identities_.identities({name});
    if (!identities) {
        return std::unexpected(identities.error());
    }
    // Exactly one identity must come back for the one name, because front() is read next and the
    // message has room for one. A revision of 0 or less is refused with the same error, before
    // anything is sent.
    if (revision <= 0 || identities->size() != 1) {
        return std::unexpected(PolicyClientError::invalidIdentity(name));
    }
    const auto& identity = identities->front();
    const std::string requestID = newRequestID();
    // The operation is part of the digest, so allowing and blocking the same application in the
    // same revision do not share one. The identity enters by its canonical sort key.
    const std::string digest = canonicalRequestDigest(
        {requestID, policy::toString(operation), sessionID, std::to_string(revision), identity.canonicalSortKey()});
    const policy::PolicyIdentityMutationRequestV1 message(requestID, digest, sessionID, revision,
                                                          policy::PolicyProcessIdentityV1(identity));
    // Everything but addAllowedApplicationNormal goes to the blocking call, so a third operation
    // would need its own branch here.
    const auto selector = operation == policy::PolicyOperation::addAllowedApplicationNormal ? S::addAllowedApplicationNormal
                                                                                             : S::addBlockedApplication;
    const auto reply = transport_->request<policy::PolicyOperationResultV1>(
        ordinary(), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(selector, message);
        });
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto checked = requireOK(reply->result()); !checked) {
        return std::unexpected(checked.error());
    }
    // An accepted change must have moved the session on: after revision 7 the reply has to say 8
    // or more. A reply still at 7 is treated as unavailable, so the caller never carries on with a
    // stale revision.
    if (reply->sessionRevision() <= revision) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    return reply->sessionRevision();
}

// --- Completion receipt.

std::expected<std::optional<policy::PolicyCompletionReceipt>, PolicyClientError> PolicyClient::completionReceipt() {
    // Keeps "there is no receipt" apart from "this caller may not know": both arrive without a
    // receipt, and only the flag differs.
    struct Fetched {
        std::optional<policy::PolicyCompletionReceiptV1> receipt;
        bool authorized = false;
    };
    // Reads only: tried once more on a new connection when the daemon ended itself under the first.
    auto request = ordinary();
    request.readOnly = true;
    const auto fetched = transport_->request<Fetched>(
        request, [](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&)
                        -> std::expected<Fetched, PolicyClientError> {
            // The raw value is fetched instead of a typed reply, because null is a valid answer
            // here and must not be confused with a receipt that cannot be decoded.
            auto value = proxy.call(S::fetchCompletionReceipt, xpc::archive(policy::PolicyStatusRequestV1(newRequestID())));
            if (!value) {
                return std::unexpected(value.error());
            }
            if (!value->is_null()) {
                auto receipt = xpc::unarchive<policy::PolicyCompletionReceiptV1>(*value);
                if (!receipt) {
                    return std::unexpected(PolicyClientError::unavailable());
                }
                // Being handed a receipt is itself proof of access, so no status request is needed
                // in this case.
                return Fetched{std::move(*receipt), true};
            }
            // No receipt: whether this caller may see the daemon's details tells "none" from "not yours".
            auto status = proxy.send<policy::PolicyStatusResponseV1>(S::status, policy::PolicyStatusRequestV1(newRequestID()));
            if (!status) {
                return std::unexpected(status.error());
            }
            return Fetched{std::nullopt, status->result() == "ok" && status->detailsAuthorized()};
        });
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    if (!fetched->authorized) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    // An empty optional inside a successful result means that nothing is waiting; callers must
    // test the error and the optional separately.
    if (!fetched->receipt) {
        return std::optional<policy::PolicyCompletionReceipt>();
    }
    auto receipt = storage::PolicyCompletionHistory::receipt(*fetched->receipt);
    // The receipt has to convert to its domain form and belong to this environment's user. One
    // owned by another user is reported as unavailable, not as absent.
    if (!receipt || receipt->ownerUID != environment_.uid) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    return std::optional<policy::PolicyCompletionReceipt>(std::move(*receipt));
}

std::expected<void, PolicyClientError> PolicyClient::acknowledgeCompletionReceipt(
    const policy::PolicyCompletionReceipt& receipt) {
    // The receipt is identified by session and completion sequence, and both are in the digest as
    // well as in the message, so the acknowledgement is bound to that one completion.
    const std::string requestID = newRequestID();
    const policy::PolicyCompletionAckRequestV1 message(
        requestID, canonicalRequestDigest({requestID, receipt.sessionID, std::to_string(receipt.completionSequence)}),
        receipt.sessionID, receipt.completionSequence);
    return fromVoid(transport_->request<policy::PolicyOperationResultV1>(
        ordinary(), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(S::acknowledgeCompletionReceipt, message);
        }));
}

// --- Runtime preparation.

std::expected<void, PolicyClientError> PolicyClient::prepareRuntime(const std::string& owner) {
    PolicyXPCTransport::Request request;
    request.requiredCapabilities = {Capability::runtimePreparation};
    request.deadline = deadlines_.preparation;
    // The owner is the key to the connection used for the preparation.
    // releasePreparationConnection() must be given the same string to let it go.
    request.preparationOwner = owner;
    return fromVoid(transport_->request<policy::PolicyOperationResultV1>(
        request, [](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(S::prepareRuntime,
                                                                policy::PolicyStatusRequestV1(newRequestID()));
        }));
}

void PolicyClient::releasePreparationConnection(const std::string& owner) { transport_->disconnectPreparation(owner); }

std::expected<bool, PolicyClientError> PolicyClient::supportsOptionalToolBlocking() {
    // Asks the transport for its capability list and sends no policy message. An error means the
    // answer is not known, which is different from false.
    const auto capabilities = transport_->capabilities();
    if (!capabilities) {
        return std::unexpected(capabilities.error());
    }
    return contains(*capabilities, Capability::blockDisablingApps);
}

// --- Data removal and maintenance tickets.

std::expected<std::string, PolicyClientError> PolicyClient::beginDataRemoval() {
    const auto reply = transport_->request<policy::PolicyOperationResultV1>(
        ordinary({Capability::dataRemoval}), [](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(S::beginDataRemoval,
                                                                policy::PolicyStatusRequestV1(newRequestID()));
        });
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto checked = requireOK(reply->result()); !checked) {
        return std::unexpected(checked.error());
    }
    // An ok without a canonical UUID is refused, because the caller would have nothing to finish
    // the removal with.
    if (!reply->transactionID() || !policy::PolicyValidation::isCanonicalUUID(*reply->transactionID())) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    return *reply->transactionID();
}

std::expected<void, PolicyClientError> PolicyClient::finishDataRemoval(const std::string& transactionID) {
    // The transaction ID is passed on as given, so it should be the one beginDataRemoval()
    // returned; the request ID is new for this message.
    const policy::PolicyLeaseActionRequestV1 message(newRequestID(), transactionID);
    return fromVoid(transport_->request<policy::PolicyOperationResultV1>(
        ordinary({Capability::dataRemoval}), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyOperationResultV1>(S::finishDataRemoval, message);
        }));
}

// Establishes step by step that the removal package is the one this application was built with:
// the bundle's identity is loaded and its code checked, then the package is hashed and compared
// with the size and digest recorded in that identity. The first failure ends it, and no ticket is
// requested here.
std::expected<PolicyClient::RemovalDescriptor, PolicyRemovalError> PolicyClient::removalDescriptor() {
    if (!environment_.mainBundle) {
        return std::unexpected(storage::QuenlithUpdateSecurityError::invalid("the application bundle is unknown"));
    }
    const auto& bundle = *environment_.mainBundle;
    const platform::codesign::CodeSigning signing(environment_.layout);
    auto identity = storage::QuenlithProductIdentity::load(bundle, [&](const std::filesystem::path& code) {
        // The application's own program is execute-only once installed: Guardian checks the bundle then.
        const auto program = platform::bundle::ownExecutable();
        if (program && ::access(program->c_str(), R_OK) != 0) {
            const auto checked = checkInstalledCode(storage::QuenlithProductIdentity::applicationIdentifier,
                                                    storage::QuenlithProductIdentity::applicationRequirement());
            // The answer counts only if it names the same code path and the same program as the
            // running one; a good result for another installed copy proves nothing about this one.
            return checked && checked->code == code && checked->executable == *program;
        }
        return signing.checkStaticCode(code, storage::QuenlithProductIdentity::applicationRequirement(),
                                       platform::codesign::Validation::strict)
            .has_value();
    });
    if (!identity) {
        return std::unexpected(identity.error());
    }
    const auto package = platform::bundle::removalPackagePath(bundle);
    // The package belongs to whoever owns the bundle, as the product identity's own check requires.
    struct stat top {};
    // lstat reads the bundle entry itself, so for a link the owner would be that of the link and
    // not of its target.
    if (::lstat(bundle.c_str(), &top) != 0) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    // The owner and the size limit are handed to the hashing call, so they are applied to the file
    // that is hashed and not in a separate step on the path.
    const auto digest = sha256File(package, maximumRemovalPackageBytes, top.st_uid);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    // Both the length and the hash must agree with the identity. A package that differs is
    // reported as unavailable, and its path is not returned.
    if (digest->bytes != identity->removalPackage.bytes || digest->sha256 != identity->removalPackage.sha256) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    return RemovalDescriptor{std::move(*identity), package, digest->sha256};
}

std::expected<std::filesystem::path, PolicyRemovalError> PolicyClient::removalPackage() {
    // Runs the complete verification on each call and keeps nothing between calls, so a package
    // replaced since the last call is noticed.
    auto descriptor = removalDescriptor();
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    return descriptor->package;
}

std::int64_t PolicyClient::controllerBuild() const { return platform::bundle::buildNumber(environment_.mainBundle); }

std::expected<std::string, PolicyClientError> PolicyClient::selfCDHash() const {
    // With a known bundle the hash is that of the bundle's code; without one it is taken from the
    // running process.
    const auto hash = environment_.mainBundle
                          ? platform::bundle::codeDirectoryHash(environment_.layout, *environment_.mainBundle)
                          : platform::bundle::selfCDHash(environment_.layout);
    if (!hash) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    return *hash;
}

std::expected<std::pair<std::filesystem::path, std::string>, PolicyRemovalError> PolicyClient::authorizeRemovalPackage(
    policy::PolicyProductScope scope) {
    // Product updates are turned away first, as the message built below always asks for a service
    // removal.
    if (scope == policy::PolicyProductScope::productUpdate) {
        return std::unexpected(PolicyClientError::incompatible());
    }
    // The package is verified before the service is contacted, so a bad package never causes a
    // ticket to be issued, which would hold up new sessions.
    auto descriptor = removalDescriptor();
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    const auto cdhash = selfCDHash();
    if (!cdhash) {
        return std::unexpected(cdhash.error());
    }
    const auto& identity = descriptor->identity;
    const std::string scopeText(policy::toString(scope));
    // Ties the ticket to exact content: the verified package digest appears both alone and behind
    // the "sealed-app-remover:" prefix, next to the controller's build and code hash. The values
    // for the remover and the protocol range come from the checked identity, so they match the
    // package hashed above.
    const policy::PolicyProductMaintenanceRequestV2 message(
        policy::PolicySettingsMaintenanceRequestV1(
            newRequestID(), "service_remove", "com.quenlith.pkg.policy-removal", 1, identity.removalLifecycleSHA256,
            identity.removalClientCDHash, controllerBuild(), *cdhash, "sealed-app-remover:" + descriptor->sha256,
            descriptor->sha256, 0, std::nullopt, std::nullopt, identity.policyProtocol.major,
            identity.policyProtocol.minimumMinor, identity.policyProtocol.maximumMinor, identity.acceptedPolicySchemas),
        identity.removalLifecycleSHA256, scopeText);
    const auto reply = transport_->request<policy::PolicyProductMaintenanceResultV2>(
        ordinary({Capability::productMaintenance}), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
            return proxy.send<policy::PolicyProductMaintenanceResultV2>(S::requestProductMaintenanceTicket, message);
        });
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (auto checked = requireOK(reply->result().result()); !checked) {
        return std::unexpected(checked.error());
    }
    const auto& transactionID = reply->result().transactionID();
    // The service must repeat the scope that was asked for and give a canonical transaction ID. A
    // ticket for another scope is not passed on, even if the result was ok.
    if (!reply->scope() || *reply->scope() != scopeText || !transactionID ||
        !policy::PolicyValidation::isCanonicalUUID(*transactionID)) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    // The path and the ticket belong together. If the removal is not carried out, the ID is what
    // cancelSettingsMaintenance() takes to withdraw the ticket.
    return std::pair{descriptor->package, *transactionID};
}

std::expected<void, PolicyClientError> PolicyClient::cancelSettingsMaintenance(const std::string& transactionID) {
    // A malformed ID can match no ticket, so it is refused at once instead of being sent and
    // retried.
    if (!policy::PolicyValidation::isCanonicalUUID(transactionID)) {
        return std::unexpected(PolicyClientError::unavailable());
    }
    // A ticket left in place holds Guardian in maintenance (no session starts) until it expires, so a
    // refusal that changed nothing (the store was writing, or the connection's rate window was full) is
    // asked again, as the lifecycle client asks its own ticket steps.
    const auto until = std::chrono::steady_clock::now() + kWithdrawalBusyWindow;
    for (;;) {
        // Built anew in each round: every try has its own request ID but names the same ticket.
        const policy::PolicyLeaseActionRequestV1 message(newRequestID(), transactionID);
        auto withdrawn = fromVoid(transport_->request<policy::PolicyOperationResultV1>(
            ordinary(), [&](PolicyXPCTransport::Proxy& proxy, const std::vector<std::string>&) {
                return proxy.send<policy::PolicyOperationResultV1>(S::cancelSettingsMaintenanceTicket, message);
            }));
        // Only a delivered refusal with one of these two codes is tried again. Transport errors
        // and other refusals return at once, since asking again would not be known to help.
        const bool again = !withdrawn && withdrawn.error().kind == PolicyClientError::Kind::rejected &&
                           (withdrawn.error().code == PolicyResultCode::busy ||
                            withdrawn.error().code == PolicyResultCode::rateLimited);
        // Stops when the next try would start after the window. With instant replies the tries
        // fall at about 0, 550, 1100 and 1650 ms; after the fourth, 1650 + 550 = 2200 exceeds 2000
        // and the last refusal is returned. Slow replies use up the window and leave fewer tries.
        if (!again || std::chrono::steady_clock::now() + kWithdrawalBusySpacing > until) {
            return withdrawn;
        }
        // Blocks the calling thread, so together with the requests themselves this method can take
        // two seconds or more.
        std::this_thread::sleep_for(kWithdrawalBusySpacing);
    }
}

} // namespace quenlith::clients
