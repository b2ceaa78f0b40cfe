#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "policyd/session_runtime/policy_clock_source.hpp"
#include "policyd/session_runtime/policy_enforcement_sink_interface.hpp"
#include "policyd/session_runtime/policy_persistence_interface.hpp"
#include "policyd/session_runtime/policy_process_inventory_interface.hpp"
#include "policyd/session_runtime/policy_projection_publisher_interface.hpp"
#include "policyd/session_runtime/policy_store.hpp"

// Fakes of the runtime's collaborators. Each records what it was asked, answers what the test set,
// and is safe to call from any thread.
namespace quenlith::policyd::testing {

// A scan answer: the coverage, or a failure to enumerate.
class FakeProcessInventory final : public PolicyProcessInventory {
public:
    struct Call {
        std::set<std::string> requiredDesignatedRequirements;
        std::set<std::string> explicitExecutableHashes;
        bool displayClientsAreApplications = false;
    };

    void setCoverage(PolicyProcessCoverage coverage);
    void setFailure(std::string message);
    // Runs at the start of every scan, on the scanning thread (for races with the runtime).
    void setHook(std::function<void()> hook);
    std::vector<Call> calls() const;
    // The display clients the runtime asked to close, call by call.
    std::vector<std::vector<PolicyDisplayClient>> closedDisplayClients() const;

    std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError> snapshot(
        const std::set<std::string>& requiredDesignatedRequirements) override;
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements) override;
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) override;
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes, bool displayClientsAreApplications) override;
    void closeDisplayClients(const std::vector<PolicyDisplayClient>& clients) override;
    // An early look: the observations of `setCoverage` whose pids are asked for (none after
    // `setFailure`), complete. Not a scan: not in `calls`, but in `earlyLooks`.
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageOf(
        std::span<const std::int32_t> pids, const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) override;
    std::vector<std::vector<std::int32_t>> earlyLooks() const;
    // The first verdict of an early look: the observations of `setStartedImages` whose pids are asked
    // for (none unless set).
    std::vector<policy::PolicyProcessObservation> startedImagesOf(
        std::span<const std::int32_t> pids, const std::set<std::string>& requiredDesignatedRequirements) override;
    void setStartedImages(std::vector<policy::PolicyProcessObservation> observations);
    // Runs at the start of every early look, on the looking thread, with the state lock released.
    void setEarlyLookHook(std::function<void()> hook);

private:
    std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> answer(Call call);
    std::vector<std::vector<std::int32_t>> earlyLooks_;
    std::vector<policy::PolicyProcessObservation> startedImages_;
    std::vector<std::vector<PolicyDisplayClient>> closedDisplayClients_;

    mutable std::mutex mutex_;
    PolicyProcessCoverage coverage_{{}, true, false};
    std::optional<std::string> failure_;
    std::function<void()> hook_;
    std::function<void()> earlyLookHook_;
    std::vector<Call> calls_;
};

// Records every action and answers `setResult` (true at first). `signal` and `requestBrowserQuit`
// ask the authorisation first, as the real sink does, and act only when it agrees.
class FakeEnforcementSink final : public PolicyEnforcementSink {
public:
    enum class Action { terminate, closeBrowser, signalTerm, signalKill, browserQuit };
    struct Call {
        Action action;
        std::int32_t pid = 0;
        std::uint64_t startIdentity = 0;
        // What the authorisation answered (true for the two calls without one).
        bool authorized = true;
    };

    void setResult(bool result);
    std::vector<Call> calls() const;
    // The family `signal` meets, as the real sink does for a program that forks ahead of it: after the
    // observed process, `meanwhile` runs (for races with the runtime), then each member is judged
    // through the same authorisation and recorded as signalled when allowed.
    void setFamily(std::vector<policy::PolicyProcessObservation> members, std::function<void()> meanwhile = {});

    bool terminate(pid_t pid, std::uint64_t startIdentity) override;
    bool closeBrowser(pid_t pid, std::uint64_t startIdentity) override;
    bool signal(const policy::PolicyProcessObservation& observation, bool force,
                const std::function<bool(const policy::PolicyProcessObservation&)>& authorized) override;
    bool requestBrowserQuit(const policy::PolicyProcessObservation& observation,
                            const std::function<bool()>& authorized) override;

private:
    bool record(Action action, std::int32_t pid, std::uint64_t startIdentity, const std::function<bool()>* authorized);

    mutable std::mutex mutex_;
    bool result_ = true;
    std::vector<Call> calls_;
    std::vector<policy::PolicyProcessObservation> family_;
    std::function<void()> meanwhile_;
};

// Keeps every projection it was given; fails while a failure is set.
class FakeProjectionPublisher final : public PolicyProjectionPublisher {
public:
    void setFailure(std::optional<PolicyProjectionPublisherFailure> failure);
    // Runs inside `publish`, before the answer (for races with the runtime).
    void setHook(std::function<void()> hook);
    std::vector<policy::PolicySessionProjection> published() const;
    std::size_t attempts() const;

    std::expected<void, PolicyProjectionPublisherFailure> publish(
        const policy::PolicySessionProjection& projection) override;

private:
    mutable std::mutex mutex_;
    std::optional<PolicyProjectionPublisherFailure> failure_;
    std::function<void()> hook_;
    std::vector<policy::PolicySessionProjection> published_;
    std::size_t attempts_ = 0;
};

// A wall-clock source the test answers by hand: `fetch` only remembers the completion.
class DeferredTrustedTimeSource final : public PolicyTrustedTimeSource {
public:
    void fetch(const std::shared_ptr<PolicyClockSource>& clock, Completion completion) override;
    std::size_t fetchCount() const;
    // Calls the oldest waiting completion (outside the fake's lock); false when none waits.
    bool deliver(std::optional<PolicyTrustedTimeSample> sample);
    // Calls the completion of the most recent fetch again, as a misbehaving source might.
    void deliverAgain(std::optional<PolicyTrustedTimeSample> sample);

private:
    mutable std::mutex mutex_;
    std::size_t fetches_ = 0;
    std::vector<Completion> waiting_;
    Completion last_;
};

// A persistence in front of a real PolicyStore (record and lease alike) that lets a test fail a load
// or a commit and run code in the middle of a storage operation, and that notes how often the state
// lock was held by the storing thread (`lockProbe`) while the store worked.
class ScriptedPersistence final : public PolicyPersistence, public policy::PolicyMaintenancePersistence {
public:
    explicit ScriptedPersistence(std::shared_ptr<PolicyStore> store);

    // Answers instead of the store while set.
    void setLoadFailure(std::optional<PolicyPersistenceError> error);
    void setCommitFailure(std::optional<PolicyPersistenceError> error);
    // Runs once, inside the next commit, before the store writes.
    void setCommitHook(std::function<void()> hook);
    void setLockProbe(std::function<int()> probe);

    std::size_t loads() const;
    std::vector<policy::PolicyRecord> commits() const; // every record written successfully
    std::size_t commitAttempts() const;
    // The largest lock hold count the probe saw during any operation.
    int maximumHoldCountSeen() const;

    std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> load() override;
    std::expected<void, PolicyPersistenceError> commit(const policy::PolicyRecord& record) override;

    std::expected<std::optional<policy::PolicyMaintenanceLease>, policy::PolicyMaintenancePersistenceError>
    loadMaintenanceLease() override;
    std::expected<void, policy::PolicyMaintenancePersistenceError> writeMaintenanceLease(
        const policy::PolicyMaintenanceLease& lease) override;
    std::expected<void, policy::PolicyMaintenancePersistenceError> removeMaintenanceLease() override;
    std::expected<std::optional<policy::PolicyMaintenanceLeaseHolder>, policy::PolicyMaintenancePersistenceError>
    loadMaintenanceLeaseHolder() override;
    std::expected<void, policy::PolicyMaintenancePersistenceError> writeMaintenanceLeaseHolder(
        const policy::PolicyMaintenanceLeaseHolder& holder) override;
    std::expected<std::optional<policy::PolicyTransactionDirectoryIdentity>, policy::PolicyMaintenancePersistenceError>
    serviceTransactionDirectoryIdentity() override;

private:
    void probe();

    std::shared_ptr<PolicyStore> store_;
    mutable std::mutex mutex_;
    std::optional<PolicyPersistenceError> loadFailure_;
    std::optional<PolicyPersistenceError> commitFailure_;
    std::function<void()> commitHook_;
    std::function<int()> lockProbe_;
    std::size_t loads_ = 0;
    std::size_t commitAttempts_ = 0;
    std::vector<policy::PolicyRecord> commits_;
    int maximumHoldCount_ = 0;
};

} // namespace quenlith::policyd::testing
