/*
 * Works out the protection state that the application shows, and gates session starts and repairs
 * against each other. refresh asks the daemon, or finds its installation absent, and stores a
 * dictionary in cached_; readiness lays an estimate, the session projection and the permission
 * flags over a copy of it; ensureCurrent runs both, then cancels a pending removal or starts the
 * installer. lock_ guards the cache, the operation text and the in-flight flags. The daemon and
 * the state store are called without holding it, so shared flags are tested again after such
 * calls.
 */
#include "update/policy_maintenance_coordinator.hpp"

#include <utility>

#include "platform/locks/checked_mutex.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "update/product_removal.hpp"

namespace quenlith::update {

using platform::json::Value;

namespace {

// Also the message in the first cached_ value, which readiness can return before any refresh has
// finished.
constexpr std::string_view kConnecting = "Connecting to Guardian…";

// A missing key and a value that is not a boolean both read as false, so a key such as "locked"
// may simply be left out.
bool isTrue(const Value& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    return found != dictionary.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> stringOf(const Value& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// "readiness=… phase=… build=… reasons=…": the protection state as the log keeps it.
std::string protectionStateLine(const Value& dictionary) {
    // A dictionary without reason_codes logs "unknown", while an empty array logs nothing after
    // "reasons=". The setup_required dictionary, for example, gives "readiness=setup_required
    // phase=unknown build=0 reasons=unknown".
    std::string reasons = "unknown";
    if (const auto found = dictionary.find("reason_codes"); found != dictionary.end() && found->is_array()) {
        reasons.clear();
        for (const auto& code : *found) {
            if (!reasons.empty()) {
                reasons += ",";
            }
            reasons += code.is_string() ? code.get<std::string>() : std::string("unknown");
        }
    }
    std::int64_t build = 0;
    if (const auto found = dictionary.find("service_build"); found != dictionary.end() && found->is_number_integer()) {
        build = found->get<std::int64_t>();
    }
    return "readiness=" + stringOf(dictionary, "readiness").value_or("unknown") +
           " phase=" + stringOf(dictionary, "session_phase").value_or("unknown") + " build=" + std::to_string(build) +
           " reasons=" + reasons;
}

} // namespace

// Fills each unset dependency with the real one, so later code calls these without testing them.
// Objects are made here because ensureCurrent relies on weak_from_this, which works only for an
// object owned by a shared_ptr.
std::shared_ptr<PolicyMaintenanceCoordinator> PolicyMaintenanceCoordinator::create(
    PolicyMaintenanceCoordinatorDependencies dependencies) {
    auto& d = dependencies;
    if (!d.clock) {
        d.clock = platform::clock::systemClock();
    }
    if (!d.logSink) {
        d.logSink = platform::log::systemSink();
    }
    if (!d.launchdItemStatus) {
        // The lambda keeps its own copy of the layout, since `dependencies` is moved into the
        // object at the end; a captured reference would be left dangling.
        d.launchdItemStatus = [layout = d.layout]() { return daemonLaunchdItemStatus(layout); };
    }
    if (!d.readProjection) {
        d.readProjection = [layout = d.layout, uid = d.uid]() {
            return policy::PolicySessionProjectionFiles(layout).read(uid);
        };
    }
    if (!d.startRemoval) {
        d.startRemoval = [services = d.packages](policy::PolicyProductScope scope,
                                                 QuenlithPackageUpdate::HelperCompletion completion) {
            return QuenlithPackageUpdate::startRemoval(scope, std::move(completion), services);
        };
    }
    if (!d.presentAlert) {
        d.presentAlert = [alerts = d.packages.alerts](const platform::shell::ModalAlert& alert) {
            return alerts ? alerts->present(alert) : std::string(platform::shell::kCloseButton);
        };
    }
    return std::shared_ptr<PolicyMaintenanceCoordinator>(new PolicyMaintenanceCoordinator(std::move(dependencies)));
}

PolicyMaintenanceCoordinator::PolicyMaintenanceCoordinator(PolicyMaintenanceCoordinatorDependencies dependencies)
    : deps_(std::move(dependencies)),
      diagnostics_("com.quenlith.guardian", "app", deps_.logSink),
      cached_(Value{{"readiness", "restarting"}, {"message", kConnecting}}) {}

double PolicyMaintenanceCoordinator::uptime() const { return deps_.clock->awakeUptimeSeconds(); }

bool PolicyMaintenanceCoordinator::footprintAbsent() const {
    const auto paths = clients::PolicyServiceFootprint::installedPaths(deps_.layout);
    return clients::PolicyServiceFootprint::isDefinitelyAbsent(paths);
}

bool PolicyMaintenanceCoordinator::frozen() const { return deps_.stateStore->isFrozenForDataRemoval(); }

// A service that is not registered is taken as switched off by the user. It says nothing about
// whether the files are installed, which footprintAbsent answers.
bool PolicyMaintenanceCoordinator::backgroundDisabled() const {
    return deps_.launchdItemStatus() == LaunchdItemStatus::notRegistered;
}

std::string PolicyMaintenanceCoordinator::ask(const platform::shell::ModalAlert& alert) { return deps_.presentAlert(alert); }

// --- Session-start gate --------------------------------------------------------------------------

bool PolicyMaintenanceCoordinator::beginSessionStart() {
    // The store is asked first: its own lock is never taken inside this one.
    const bool storeFrozen = frozen();
    platform::locks::LockGuard guard(lock_);
    // Admits one session start at a time, and none during a repair or a product installation or
    // once the store is frozen. Each true answer needs one endSessionStart; without it the count
    // stays at 1 and later starts are refused.
    if (inFlight_ || productInstallationActive_ || sessionStartsInFlight_ != 0 || storeFrozen) {
        return false;
    }
    ++sessionStartsInFlight_;
    return true;
}

void PolicyMaintenanceCoordinator::endSessionStart() {
    platform::locks::LockGuard guard(lock_);
    // An unmatched call is ignored, so the count cannot go below zero and block later starts.
    if (sessionStartsInFlight_ > 0) {
        --sessionStartsInFlight_;
    }
}

bool PolicyMaintenanceCoordinator::changeIdleSessionOptions(const std::function<bool()>& change) {
    platform::locks::LockGuard guard(lock_);
    if (sessionStartsInFlight_ != 0 || inFlight_ || productInstallationActive_) {
        return false;
    }
    // Runs with lock_ held, so no session start or repair can begin before the change is done. It
    // should therefore be short and must not call back into methods here that take the lock.
    return change();
}

// --- Refresh ---------------------------------------------------------------------------------------

void PolicyMaintenanceCoordinator::refresh() {
    {
        platform::locks::LockGuard guard(lock_);
        // One refresh runs at a time, and a new one waits until a second after the last has ended:
        // after an end at 100.0, a call at 100.6 returns at once and leaves the cache as it is.
        if (refreshing_ || uptime() - refreshedAt_ < 1.0) {
            return;
        }
        refreshing_ = true;
    }
    std::optional<std::string> remembered;
    // Read before the daemon is asked. The transaction remembered here is compared with the stored
    // one later, to notice an intent that changed in the meantime.
    const auto intent = pendingRemoval();
    if (intent) {
        remembered = stringOf(*intent, "transaction_id");
    }

    Value dictionary;
    if (footprintAbsent()) {
        // The files being gone proves that a guardian_remove intent was carried out, so it is
        // settled as done. An intent with another scope stays recorded, as missing files alone do
        // not prove it finished.
        if (intent && stringOf(*intent, "scope") == "guardian_remove" && finishRemovalIntent(true)) {
            platform::locks::LockGuard guard(lock_);
            // A repair that has started owns the operation text, so the removal's outcome does not
            // overwrite it.
            if (!inFlight_) {
                operation_ = "complete";
                operationMessage_ = "Removal completed.";
            }
        }
        dictionary = Value{{"readiness", "setup_required"},
                           {"installed", false},
                           {"message", "Guardian is not installed. Install it to use protected focus sessions."}};
    } else {
        auto status = deps_.policy->status();
        // The false is only a placeholder: the daemon is asked for the capability once status has
        // succeeded, and a failure of either call leads to the unreachable dictionary.
        std::expected<bool, clients::PolicyClientError> capability = false;
        if (status) {
            capability = deps_.policy->supportsOptionalToolBlocking();
        }
        if (!status) {
            dictionary = unreachableDictionary(status.error());
        } else if (!capability) {
            dictionary = unreachableDictionary(capability.error());
        } else {
            dictionary = statusDictionary(*status, *capability, remembered);
        }
    }

    std::optional<std::string> changedLine;
    {
        platform::locks::LockGuard guard(lock_);
        cached_ = dictionary;
        refreshing_ = false;
        // Counted from the end of the refresh, so a slow daemon does not use up the one-second
        // pause.
        refreshedAt_ = uptime();
        auto line = protectionStateLine(dictionary);
        // Logs only a change of state, so repeated polling with the same result adds no lines. The
        // line is moved out and written after the lock is released.
        if (!lastDiagnosticState_ || *lastDiagnosticState_ != line) {
            lastDiagnosticState_ = line;
            changedLine = std::move(line);
        }
    }
    if (changedLine) {
        diagnostics_.info("event=protection_state " + *changedLine);
    }
}

Value PolicyMaintenanceCoordinator::statusDictionary(const clients::PolicyControllerStatus& status, bool capability,
                                                     const std::optional<std::string>& remembered) {
    using policy::PolicyPhase;
    using policy::PolicyServiceHealth;
    Value dictionary = Value::object();
    dictionary["installed"] = true;
    dictionary["service_build"] = status.serviceBuild;
    dictionary["session_phase"] = std::string(policy::toString(status.phase));
    dictionary["remaining_ms"] = status.remainingMS;
    // Only an unstoppable session that is not idle locks; ensureCurrent refuses to do anything
    // while this is true.
    dictionary["locked"] = status.phase != PolicyPhase::idle && status.mode == policy::PolicyMode::unstoppable;

    const bool maintenancePhase = status.snapshot && status.snapshot->maintenancePhase().has_value();
    if (status.phase == PolicyPhase::idle && status.health == PolicyServiceHealth::ready && !maintenancePhase &&
        remembered) {
        // An intent still recorded while the daemon is idle and healthy was never carried out.
        const auto again = pendingRemoval();
        // Read again because a new intent may have been recorded while the daemon was answering.
        // Only the transaction seen at the start of the refresh is dropped; a newer one stays.
        if (again && stringOf(*again, "transaction_id") == remembered && finishRemovalIntent(false)) {
            platform::locks::LockGuard guard(lock_);
            if (!inFlight_) {
                operation_ = "idle";
                operationMessage_ = "Removal was cancelled or its authorization expired.";
            }
        }
    }

    if (status.snapshot) {
        dictionary["reason_codes"] = status.snapshot->reasonCodes();
        dictionary["scan_age_ms"] = status.snapshot->scanAgeMS() ? Value(*status.snapshot->scanAgeMS()) : Value(nullptr);
        dictionary["browser_grace_remaining_ms"] = status.snapshot->browserGraceRemainingMS();
    }

    if (status.phase != PolicyPhase::idle) {
        // Gives a new session two seconds to produce its first healthy report. With 1500000 ms
        // planned, 1498500 remaining is 1500 ms in and reads "restarting"; 1497000 remaining is
        // 3000 ms in and reads "blocked". The first comparison keeps a remaining time above the
        // planned one from counting as a fresh start.
        const bool firstObservations = status.phase == PolicyPhase::active &&
                                       status.plannedDurationMS >= status.remainingMS &&
                                       status.plannedDurationMS - status.remainingMS < 2000;
        if (status.enforcementHealthy()) {
            dictionary["readiness"] = "active";
        } else if (firstObservations) {
            dictionary["readiness"] = "restarting";
            dictionary["message"] = "Verifying the first protection observations…";
        } else {
            dictionary["readiness"] = "blocked";
            dictionary["message"] = "The commitment is still active, but Guardian reports an enforcement gap.";
        }
    } else if (status.snapshot && capability) {
        if (status.health == PolicyServiceHealth::ready && status.detailsAuthorized) {
            dictionary["readiness"] = "ready";
            // `remembered` still holds an intent that this same refresh has just settled, so the
            // flag which that cancellation put back is left alone here and can be cleared by the
            // next refresh.
            if (deliberatelyRemoved() && !pendingRemoval() && !remembered) {
                // Guardian is back after the user removed it.
                (void)deps_.stateStore->mutate([](storage::JSONValue& state) {
                    if (auto preferences = state.find("preferences");
                        preferences != state.end() && preferences->is_object()) {
                        preferences->erase("guardian_removed");
                    }
                });
            }
        } else if (status.health == PolicyServiceHealth::maintenance) {
            dictionary["readiness"] = "restarting";
            dictionary["message"] = "An installation transaction is in progress.";
        } else {
            dictionary["readiness"] = "repair_required";
            dictionary["message"] =
                "Guardian reports " + std::string(policy::toString(status.health)) + ". Repair Quenlith while idle.";
        }
    } else {
        dictionary["readiness"] = "update_required";
        dictionary["message"] = "Update Quenlith to use this version of Guardian.";
    }
    return dictionary;
}

Value PolicyMaintenanceCoordinator::unreachableDictionary(const clients::PolicyClientError& error) {
    Value dictionary{{"readiness", "blocked"}, {"installed", true}, {"message", error.description()}};
    if (backgroundDisabled()) {
        dictionary["readiness"] = "background_disabled";
        dictionary["message"] = "The system has disabled Guardian in Background Items.";
    }
    // Without an answer from the daemon, a running unstoppable commitment is carried on from the
    // last status it gave, with the remaining time estimated for now. Once the estimate reaches
    // zero the lock is lifted, although the daemon has not confirmed the end.
    if (const auto cached = deps_.policy->cachedStatus();
        cached && cached->phase != policy::PolicyPhase::idle && cached->mode == policy::PolicyMode::unstoppable) {
        const auto estimate = cached->estimatedRemainingMS(uptime());
        dictionary["locked"] = estimate > 0;
        dictionary["remaining_ms"] = estimate;
        dictionary["last_known_commitment"] = true;
    }
    return dictionary;
}

// --- Readiness -------------------------------------------------------------------------------------

Value PolicyMaintenanceCoordinator::readiness() {
    Value dictionary;
    bool estimate = false;
    {
        platform::locks::LockGuard guard(lock_);
        dictionary = cached_;
        // A cache older than three seconds is not shown as current; a cheap estimate from the
        // installed files replaces it. During a repair or installation the cached state is kept.
        estimate = !inFlight_ && !productInstallationActive_ && uptime() - refreshedAt_ > 3.0;
    }
    if (estimate) {
        if (footprintAbsent()) {
            dictionary = Value{{"readiness", "setup_required"}, {"installed", false}, {"message", "Set up protection before starting."}};
        } else {
            dictionary = Value{{"readiness", "ready"}, {"installed", true}, {"message", "Protection will be verified when you start."}};
            if (backgroundDisabled()) {
                dictionary["readiness"] = "background_disabled";
                dictionary["message"] = "Turn Quenlith on in Background Items before starting.";
            }
        }
    }

    bool projectionRunning = false;
    // Comes after the estimate, so a running session overrides both it and the cache, and is shown
    // as active even when the daemon cannot be reached.
    if (const auto projection = deps_.readProjection();
        projection && projection->record().phase != policy::PolicyPhase::idle) {
        projectionRunning = true;
        const auto& record = projection->record();
        dictionary["readiness"] = "active";
        dictionary["session_phase"] = std::string(policy::toString(record.phase));
        dictionary["locked"] = record.active.has_value() && record.active->mode == policy::PolicyMode::unstoppable;
        dictionary["remaining_ms"] = projection->remainingMS();
        dictionary["message"] = "A protected session is in progress.";
    }
    // These calls are made before lock_ is taken for the flags, which keeps foreign locks out of
    // it.
    const bool sessionRunning = deps_.sessionRunning && deps_.sessionRunning();
    const bool storeFrozen = frozen();
    const bool intentExists = pendingRemoval().has_value();

    platform::locks::LockGuard guard(lock_);
    const bool busy = inFlight_ || productInstallationActive_ || sessionStartsInFlight_ >= 1 || storeFrozen;
    const auto phase = stringOf(dictionary, "session_phase");
    // A dictionary without session_phase, such as the estimate, counts as idle here. The session
    // callback and the projection are tested separately, so any one of the sources is enough to
    // forbid a removal.
    dictionary["can_remove"] = !sessionRunning && !projectionRunning && !busy && (!phase || *phase == "idle") &&
                               !isTrue(dictionary, "locked");
    dictionary["can_cancel"] = intentExists && !busy && !sessionRunning && !projectionRunning;
    dictionary["in_flight"] = inFlight_ || productInstallationActive_;
    dictionary["operation_state"] = operation_;
    // Applied last, so the text of the latest operation replaces whichever message the steps above
    // chose.
    if (operationMessage_) {
        dictionary["message"] = *operationMessage_;
    }
    return dictionary;
}

// --- Repair ------------------------------------------------------------------------------------------

bool PolicyMaintenanceCoordinator::ensureCurrent() {
    // Brings the cache up to date first, so that the decisions below rest on a recent answer
    // instead of the estimate.
    refresh();
    const auto current = readiness();
    if (isTrue(current, "locked")) {
        return false;
    }
    if (isTrue(current, "can_cancel")) {
        const auto intent = pendingRemoval();
        if (const auto transaction = intent ? stringOf(*intent, "transaction_id") : std::nullopt) {
            const auto cancelled = deps_.policy->cancelSettingsMaintenance(*transaction);
            // The intent is dropped only after the daemon has agreed to cancel. If it refuses, the
            // record stays and the cancellation can be tried again.
            if (cancelled) {
                (void)finishRemovalIntent(false);
                diagnostics_.info("event=removal_cancelled");
                platform::locks::LockGuard guard(lock_);
                operation_ = "idle";
                operationMessage_ = "Removal cancelled.";
                return true;
            }
            diagnostics_.error("event=removal_cancel_failed");
            platform::locks::LockGuard guard(lock_);
            operation_ = "error";
            operationMessage_ = cancelled.error().description();
            return false;
        }
    }
    const auto word = stringOf(current, "readiness");
    // The system has no background-items pane to open: the service manager's definition is the user's
    // to load again, so there is nothing to show here.
    if (word == "background_disabled" || word == "ready") {
        return true;
    }
    {
        platform::locks::LockGuard guard(lock_);
        // Tested again under the lock, because readiness released it and another caller may have
        // begun a repair since. Setting inFlight_ in the same locked block lets one caller
        // through.
        if (inFlight_ || productInstallationActive_) {
            return false;
        }
        inFlight_ = true;
        operation_ = "checking";
        operationMessage_ = "Downloading the verified Quenlith installer…";
    }
    // The completion may run after the coordinator has been destroyed, so it holds a weak pointer
    // and does nothing when the object is gone.
    std::weak_ptr<PolicyMaintenanceCoordinator> weak = weak_from_this();
    const bool started = deps_.updates && deps_.updates->startProductMaintenance([weak](Value result) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        platform::locks::LockGuard guard(self->lock_);
        self->inFlight_ = false;
        if (stringOf(result, "status") == "error") {
            self->operation_ = "error";
            self->operationMessage_ = stringOf(result, "error");
        }
    });
    // A run that did not start never calls the completion, so the flag has to be cleared here;
    // left set, it would block session starts and further repairs.
    if (!started) {
        platform::locks::LockGuard guard(lock_);
        inFlight_ = false;
        return false;
    }
    // True means that the run has started, not that the repair succeeded; a later failure shows in
    // the operation state.
    return true;
}

} // namespace quenlith::update
