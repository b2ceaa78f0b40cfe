#include "runtime_fakes.hpp"

#include <algorithm>

namespace quenlith::policyd::testing {

// ---- FakeProcessInventory -------------------------------------------------------------------------

void FakeProcessInventory::setCoverage(PolicyProcessCoverage coverage) {
    std::lock_guard lock(mutex_);
    coverage_ = std::move(coverage);
    // Setting a coverage also ends an earlier failure, which would otherwise keep hiding it. This
    // is the only way to clear one.
    failure_.reset();
}

// The coverage is kept but not returned while the failure stands. Scans and early looks both fail,
// whereas startedImagesOf does not consult it.
void FakeProcessInventory::setFailure(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

// The hook stays in place for later scans until it is replaced; an empty function removes it.
// Early looks have a hook of their own.
void FakeProcessInventory::setHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// Returns a copy made under the lock, so a test can inspect it while other threads go on scanning.
std::vector<FakeProcessInventory::Call> FakeProcessInventory::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The two requirement sets are ignored; only the pids select what is returned.
std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> FakeProcessInventory::coverageOf(
    std::span<const std::int32_t> pids, const std::set<std::string>&, const std::set<std::string>&) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = earlyLookHook_;
    }
    if (hook) {
        hook();
    }
    std::lock_guard lock(mutex_);
    // Logged before the failure is checked, so a failed look is recorded too. Because the hook has
    // already run, it does not yet find this look in the log.
    earlyLooks_.emplace_back(pids.begin(), pids.end());
    if (failure_) {
        return std::unexpected(PolicyProcessInventoryError{*failure_});
    }
    std::vector<policy::PolicyProcessObservation> looked;
    // Results follow the order of the coverage, not of the request. With observations for pids 5,
    // 7 and 8 and a request for 9, 8 and 5, the answer holds 5 and 8, and 9 simply yields nothing.
    for (const auto& observation : coverage_.observations) {
        if (std::find(pids.begin(), pids.end(), observation.pid) != pids.end()) {
            looked.push_back(observation);
        }
    }
    // The two flags are fixed here, so whatever flags the test gave with setCoverage do not reach
    // an early look.
    return PolicyProcessCoverage{std::move(looked), true, false};
}

// Filters its own list by pid in the same way as coverageOf, but runs no hook and leaves no entry
// in a log.
std::vector<policy::PolicyProcessObservation> FakeProcessInventory::startedImagesOf(std::span<const std::int32_t> pids,
                                                                                    const std::set<std::string>&) {
    std::lock_guard lock(mutex_);
    std::vector<policy::PolicyProcessObservation> started;
    for (const auto& observation : startedImages_) {
        if (std::find(pids.begin(), pids.end(), observation.pid) != pids.end()) {
            started.push_back(observation);
        }
    }
    return started;
}

void FakeProcessInventory::setStartedImages(std::vector<policy::PolicyProcessObservation> observations) {
    std::lock_guard lock(mutex_);
    startedImages_ = std::move(observations);
}

void FakeProcessInventory::setEarlyLookHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    earlyLookHook_ = std::move(hook);
}

std::vector<std::vector<std::int32_t>> FakeProcessInventory::earlyLooks() const {
    std::lock_guard lock(mutex_);
    return earlyLooks_;
}

// The common path of snapshot and the coverageSnapshot overloads: log the call, run the hook, then
// answer.
std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> FakeProcessInventory::answer(Call call) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // The call is logged before the hook runs, so a hook that reads calls() already finds the
        // scan it is part of.
        calls_.push_back(std::move(call));
        hook = hook_;
    }
    if (hook) {
        hook();
    }
    // The lock is taken anew because the hook ran without it. A failure or coverage set by the
    // hook therefore applies to this scan.
    std::lock_guard lock(mutex_);
    if (failure_) {
        return std::unexpected(PolicyProcessInventoryError{*failure_});
    }
    return coverage_;
}

std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError>
FakeProcessInventory::snapshot(const std::set<std::string>& requiredDesignatedRequirements) {
    auto coverage = answer({requiredDesignatedRequirements, {}});
    if (!coverage) {
        return std::unexpected(coverage.error());
    }
    // Only the observations are passed on; the coverage's flags are lost in this form.
    return coverage->observations.all();
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> FakeProcessInventory::coverageSnapshot(
    const std::set<std::string>& requiredDesignatedRequirements) {
    // The hashes stay empty and the display client flag keeps its default of false, so in the log
    // this call looks the same as a snapshot with the same requirements.
    return answer({requiredDesignatedRequirements, {}});
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> FakeProcessInventory::coverageSnapshot(
    const std::set<std::string>& requiredDesignatedRequirements, const std::set<std::string>& explicitExecutableHashes) {
    return answer({requiredDesignatedRequirements, explicitExecutableHashes});
}

std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> FakeProcessInventory::coverageSnapshot(
    const std::set<std::string>& requiredDesignatedRequirements, const std::set<std::string>& explicitExecutableHashes,
    bool displayClientsAreApplications) {
    return answer({requiredDesignatedRequirements, explicitExecutableHashes, displayClientsAreApplications});
}

void FakeProcessInventory::closeDisplayClients(const std::vector<PolicyDisplayClient>& clients) {
    std::lock_guard lock(mutex_);
    // Each call adds one entry, even for an empty list, so a test can tell an empty request from
    // none.
    closedDisplayClients_.push_back(clients);
}

std::vector<std::vector<PolicyDisplayClient>> FakeProcessInventory::closedDisplayClients() const {
    std::lock_guard lock(mutex_);
    return closedDisplayClients_;
}

// ---- FakeEnforcementSink --------------------------------------------------------------------------

void FakeEnforcementSink::setFamily(std::vector<policy::PolicyProcessObservation> members,
                                    std::function<void()> meanwhile) {
    // Both values change under one lock, so a signal on another thread cannot pair the new family
    // with the old callback. They stay set for later signals.
    std::lock_guard lock(mutex_);
    family_ = std::move(members);
    meanwhile_ = std::move(meanwhile);
}

void FakeEnforcementSink::setResult(bool result) {
    std::lock_guard lock(mutex_);
    result_ = result;
}

std::vector<FakeEnforcementSink::Call> FakeEnforcementSink::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// A null pointer means that the action needs no authorisation. A pointer to an empty function
// counts as a refusal.
bool FakeEnforcementSink::record(Action action, std::int32_t pid, std::uint64_t startIdentity,
                                 const std::function<bool()>* authorized) {
    // The authorisation takes the runtime's lock: never call it under the fake's own.
    const bool allowed = authorized == nullptr || (*authorized && (*authorized)());
    std::lock_guard lock(mutex_);
    // Refused attempts are logged as well, with their answer, so a test can see that the runtime
    // was asked and said no.
    calls_.push_back(Call{action, pid, startIdentity, allowed});
    // Success needs both the permission and the scripted result. An allowed action with the result
    // set to false is logged as authorized but returns false.
    return allowed && result_;
}

bool FakeEnforcementSink::terminate(pid_t pid, std::uint64_t startIdentity) {
    return record(Action::terminate, pid, startIdentity, nullptr);
}

bool FakeEnforcementSink::closeBrowser(pid_t pid, std::uint64_t startIdentity) {
    return record(Action::closeBrowser, pid, startIdentity, nullptr);
}

bool FakeEnforcementSink::signal(const policy::PolicyProcessObservation& observation, bool force,
                                 const std::function<bool(const policy::PolicyProcessObservation&)>& authorized) {
    // The process is still the one observed.
    const std::function<bool()> unchanged = [&] { return authorized && authorized(observation); };
    const Action action = force ? Action::signalKill : Action::signalTerm;
    // record calls the function before it returns, so the references that the lambda holds to this
    // call's arguments are still valid.
    const bool done = record(action, observation.pid, observation.startIdentity, &unchanged);
    std::vector<policy::PolicyProcessObservation> family;
    std::function<void()> meanwhile;
    {
        // Copied only after the observed process has been judged, so a family set during its
        // authorisation is used.
        std::lock_guard lock(mutex_);
        family = family_;
        meanwhile = meanwhile_;
    }
    // The family is met only when the observed process was really signalled; a refusal or a
    // scripted false result ends the call here.
    if (!done || family.empty()) {
        return done;
    }
    if (meanwhile) {
        meanwhile();
    }
    for (const auto& member : family) {
        // The authorisation is asked with the lock released and the lock taken only to log.
        // Refused members leave no entry, unlike a refused observed process: with three members of
        // which one is refused, the log grows by one plus two.
        if (authorized && authorized(member)) {
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{action, member.pid, member.startIdentity, true});
        }
    }
    // The answer speaks for the observed process alone; refusals among the family do not change
    // it.
    return done;
}

bool FakeEnforcementSink::requestBrowserQuit(const policy::PolicyProcessObservation& observation,
                                             const std::function<bool()>& authorized) {
    return record(Action::browserQuit, observation.pid, observation.startIdentity, &authorized);
}

// ---- FakeProjectionPublisher ----------------------------------------------------------------------

void FakeProjectionPublisher::setFailure(std::optional<PolicyProjectionPublisherFailure> failure) {
    // An empty optional clears the failure, and publishing succeeds again.
    std::lock_guard lock(mutex_);
    failure_ = failure;
}

void FakeProjectionPublisher::setHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<policy::PolicySessionProjection> FakeProjectionPublisher::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

std::size_t FakeProjectionPublisher::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::expected<void, PolicyProjectionPublisherFailure> FakeProjectionPublisher::publish(
    const policy::PolicySessionProjection& projection) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // Counted before the hook and the failure check, so failed attempts are included. One
        // failure followed by one success gives two attempts but one published projection.
        ++attempts_;
        hook = hook_;
    }
    if (hook) {
        hook();
    }
    std::lock_guard lock(mutex_);
    // Read after the hook, which can therefore make this very publication fail or succeed.
    if (failure_) {
        return std::unexpected(*failure_);
    }
    published_.push_back(projection);
    return {};
}

// ---- DeferredTrustedTimeSource --------------------------------------------------------------------

void DeferredTrustedTimeSource::fetch(const std::shared_ptr<PolicyClockSource>& /*clock*/, Completion completion) {
    std::lock_guard lock(mutex_);
    ++fetches_;
    // The copy must be made before the move below, which leaves the parameter in an unspecified
    // state.
    last_ = completion;
    waiting_.push_back(std::move(completion));
}

std::size_t DeferredTrustedTimeSource::fetchCount() const {
    std::lock_guard lock(mutex_);
    return fetches_;
}

bool DeferredTrustedTimeSource::deliver(std::optional<PolicyTrustedTimeSample> sample) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            return false;
        }
        // The completion is taken off the queue before it is called. If it starts another fetch,
        // that one joins the queue behind those still waiting, and this one cannot be delivered
        // twice from it.
        completion = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
    }
    completion(std::move(sample));
    return true;
}

void DeferredTrustedTimeSource::deliverAgain(std::optional<PolicyTrustedTimeSample> sample) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        // The copy is kept whether or not the completion was already delivered, and the queue is
        // left alone, so this can be repeated. Before the first fetch it is empty and nothing
        // happens.
        completion = last_;
    }
    if (completion) {
        completion(std::move(sample));
    }
}

// ---- ScriptedPersistence --------------------------------------------------------------------------

ScriptedPersistence::ScriptedPersistence(std::shared_ptr<PolicyStore> store) : store_(std::move(store)) {}

void ScriptedPersistence::setLoadFailure(std::optional<PolicyPersistenceError> error) {
    // An empty optional lets loads reach the store again.
    std::lock_guard lock(mutex_);
    loadFailure_ = std::move(error);
}

void ScriptedPersistence::setCommitFailure(std::optional<PolicyPersistenceError> error) {
    std::lock_guard lock(mutex_);
    commitFailure_ = std::move(error);
}

void ScriptedPersistence::setCommitHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    commitHook_ = std::move(hook);
}

void ScriptedPersistence::setLockProbe(std::function<int()> probe) {
    std::lock_guard lock(mutex_);
    lockProbe_ = std::move(probe);
}

std::size_t ScriptedPersistence::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

std::vector<policy::PolicyRecord> ScriptedPersistence::commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

std::size_t ScriptedPersistence::commitAttempts() const {
    std::lock_guard lock(mutex_);
    return commitAttempts_;
}

int ScriptedPersistence::maximumHoldCountSeen() const {
    std::lock_guard lock(mutex_);
    return maximumHoldCount_;
}

// Runs the lock probe on the thread that performs the storage operation, before the store is
// called, and keeps the highest count. Readings of 0, 1 and 0 leave 1, so a single operation under
// the lock is enough to show.
void ScriptedPersistence::probe() {
    std::function<int()> lockProbe;
    {
        std::lock_guard lock(mutex_);
        lockProbe = lockProbe_;
    }
    if (lockProbe) {
        const int held = lockProbe();
        std::lock_guard lock(mutex_);
        maximumHoldCount_ = std::max(maximumHoldCount_, held);
    }
}

std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> ScriptedPersistence::load() {
    probe();
    {
        std::lock_guard lock(mutex_);
        // Loads answered by the scripted failure are counted too.
        ++loads_;
        if (loadFailure_) {
            return std::unexpected(*loadFailure_);
        }
    }
    // The store is called with the fake's lock released, so the counters can be read from other
    // threads while it works.
    return store_->load();
}

std::expected<void, PolicyPersistenceError> ScriptedPersistence::commit(const policy::PolicyRecord& record) {
    probe();
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++commitAttempts_;
        hook = std::move(commitHook_);
        // A moved-from std::function is left in an unspecified state. Clearing it explicitly is
        // what makes the hook run for one commit only.
        commitHook_ = nullptr;
    }
    if (hook) {
        hook();
    }
    {
        std::lock_guard lock(mutex_);
        // Checked after the hook, so a hook can set or clear the failure for the commit it runs
        // in.
        if (commitFailure_) {
            return std::unexpected(*commitFailure_);
        }
    }
    auto done = store_->commit(record);
    // Only what the store accepted is kept. Three attempts of which one meets the scripted failure
    // and two succeed give three attempts and two commits.
    if (done) {
        std::lock_guard lock(mutex_);
        commits_.push_back(record);
    }
    return done;
}

std::expected<std::optional<policy::PolicyMaintenanceLease>, policy::PolicyMaintenancePersistenceError>
ScriptedPersistence::loadMaintenanceLease() {
    // The lease operations run the lock probe and then go straight to the store. The scripted load
    // and commit failures, the commit hook and the counters do not apply to them.
    probe();
    return store_->loadMaintenanceLease();
}

std::expected<void, policy::PolicyMaintenancePersistenceError> ScriptedPersistence::writeMaintenanceLease(
    const policy::PolicyMaintenanceLease& lease) {
    probe();
    return store_->writeMaintenanceLease(lease);
}

std::expected<void, policy::PolicyMaintenancePersistenceError> ScriptedPersistence::removeMaintenanceLease() {
    probe();
    return store_->removeMaintenanceLease();
}

std::expected<std::optional<policy::PolicyMaintenanceLeaseHolder>, policy::PolicyMaintenancePersistenceError>
ScriptedPersistence::loadMaintenanceLeaseHolder() {
    probe();
    return store_->loadMaintenanceLeaseHolder();
}

std::expected<void, policy::PolicyMaintenancePersistenceError>
ScriptedPersistence::writeMaintenanceLeaseHolder(const policy::PolicyMaintenanceLeaseHolder& holder) {
    probe();
    return store_->writeMaintenanceLeaseHolder(holder);
}

std::expected<std::optional<policy::PolicyTransactionDirectoryIdentity>, policy::PolicyMaintenancePersistenceError>
ScriptedPersistence::serviceTransactionDirectoryIdentity() {
    probe();
    return store_->serviceTransactionDirectoryIdentity();
}

} // namespace quenlith::policyd::testing
