/*
 * Does the work on a user's runtime agent: stopping it, replacing a silent instance, and starting
 * one for a runtime preparation. A preparation is counted and reserved on the lifetime queue,
 * activated on the recovery queue, and answered back on the lifetime queue. `recoveringEngine_`
 * links the two: it is set before the activation is queued, makes other preparations wait, and is
 * cleared through endRecovery at the end of each job. A job that ended without that call would
 * leave later preparations retrying until their deadline.
 */
#include <chrono>
#include <thread>

#include "policyd/service/policy_daemon.hpp"

namespace quenlith::policyd {

namespace {

// The start value is part of the key so that a new process that got a reused pid does not inherit
// the old one's waiting time.
std::tuple<std::uint32_t, std::int32_t, std::uint64_t> keyOf(const PolicyEngineInstance& instance) {
    return {instance.uid, instance.pid, instance.start};
}

// The running runtime-agent instances of `uid`, in listing order.
std::expected<std::vector<PolicyEngineInstance>, PolicyEngineServiceError> instancesOf(
    PolicyEngineService& engine, std::uint32_t uid) {
    auto listed = engine.instances(PolicyEngineJob::runtime);
    if (listed) {
        std::erase_if(*listed, [uid](const PolicyEngineInstance& instance) { return instance.uid != uid; });
    }
    return listed;
}

} // namespace

// Hops to the lifetime queue because the flag may be touched only there. The flag is cleared
// before `then` runs, so work started from `then` does not find the daemon still recovering.
// `then` runs even when the daemon is gone.
void PolicyDaemon::endRecovery(std::function<void()> then) {
    std::weak_ptr<PolicyDaemon> weak = weak_from_this();
    lifecycleQueue_->async([weak, then = std::move(then)] {
        if (const auto daemon = weak.lock()) {
            daemon->lifetime_.expectCurrent();
            daemon->recoveringEngine_ = false;
        }
        if (then) {
            then();
        }
    });
}

// ---- Runtime agent supervision -------------------------------------------------------------------------

void PolicyDaemon::engineStopJob(std::uint32_t uid) {
    // The demand is read after the stop succeeded, so cleanup is completed only if it is still
    // asked for at that point. When the stop fails, the demand is left as it was.
    if (engine_->stopForMaintenance(uid) && runtime_->engineCleanupDemand()) {
        runtime_->completeEngineCleanup();
    }
    endRecovery();
}

void PolicyDaemon::engineRecoveryJob(std::uint32_t uid, const std::string& sessionID, double now,
                                     const std::vector<PolicyEngineActivity>& activity) {
    // Compares the session, not just the presence of a demand: a new session of the same user
    // makes this job's work unwanted.
    const auto stillWanted = [this, sessionID] {
        const auto demand = runtime_->engineDemand();
        return demand && demand->sessionID == sessionID;
    };
    // The body is a lambda called on the spot, so its early returns still reach the endRecovery
    // call below.
    [&] {
        recovery_.expectCurrent();
        const auto listed = instancesOf(*engine_, uid);
        if (!listed) {
            return;
        }
        const auto& kept = *listed;
        // Forgets instances that are no longer listed. The listing holds only this uid's
        // instances, so entries of other users go too.
        std::erase_if(unresponsiveEngineSince_, [&](const auto& entry) {
            for (const auto& instance : kept) {
                if (keyOf(instance) == entry.first) {
                    return false;
                }
            }
            return true;
        });
        for (const auto& instance : kept) {
            // emplace keeps an existing entry, so the time stays that of the first sighting. An
            // instance first seen at 100.0 is not yet silent by this test at 104.9, but is at
            // 105.0.
            const auto [at, inserted] = unresponsiveEngineSince_.emplace(keyOf(instance), now);
            const double firstSeen = at->second;
            bool silent = now - firstSeen >= engineAnswerSeconds;
            for (const auto& entry : activity) {
                // Activity can only make an instance silent sooner or confirm it, never clear the
                // flag. With `now` at 105.0, a last activity at 99.9 counts as silent and one at
                // 100.0 does not.
                if (entry.uid == instance.uid && entry.pid == instance.pid &&
                    now - entry.lastActivity > engineAnswerSeconds) {
                    silent = true;
                }
            }
            if (!silent) {
                continue;
            }
            // `silent` rests on the `now` and activity handed to the job, which may have aged, so
            // the condition passed here asks again about the session and about a recent answer
            // from this uid.
            const auto retired =
                engine_->retire(instance, [&] { return stillWanted() && !engineResponds(uid); });
            // Without a successful retirement no new agent is started, as the old one may still be
            // running.
            if (!retired) {
                return;
            }
        }
        // Also reached when nothing was listed, which is how a missing agent gets started. A
        // failed activation is not reported from here.
        if (stillWanted() && !engineResponds(uid)) {
            (void)engine_->activate(uid, stillWanted);
        }
    }();
    endRecovery();
}

// ---- Runtime preparation ---------------------------------------------------------------------------------

void PolicyDaemon::prepareRuntime(const policy::PolicyStatusRequestV1& request, std::uint32_t ownerUID,
                                  const std::string& connectionID, std::function<bool()> connectionIsOpen,
                                  std::function<void(policy::PolicyResultCode)> reply) {
    // Taken before the hop to the queue, so time spent waiting there counts against the 5.0 s.
    const double deadline = uptime() + preparationWaitSeconds;
    auto self = shared_from_this();
    lifecycleQueue_->async([self, request, ownerUID, connectionID, connectionIsOpen = std::move(connectionIsOpen),
                            deadline, reply = std::move(reply)] {
        self->lifetime_.expectCurrent();
        ++self->pendingRuntimePreparations_;
        std::weak_ptr<PolicyDaemon> weak = self;
        // Runs on the lifetime queue: uncounts the preparation, then answers.
        auto finish = [weak, reply](policy::PolicyResultCode code) {
            if (const auto daemon = weak.lock()) {
                daemon->lifetime_.expectCurrent();
                --daemon->pendingRuntimePreparations_;
            }
            reply(code);
        };
        self->attemptRuntimePreparation(request, ownerUID, connectionID, connectionIsOpen, deadline, finish);
    });
}

// Runs once per try and queues itself again while the answer is busy. With a deadline of 55.0,
// tries follow about 100 ms apart, and the first one at 55.0 or later answers busy. The connection
// is checked first, so a closed one ends the retries early.
void PolicyDaemon::attemptRuntimePreparation(const policy::PolicyStatusRequestV1& request, std::uint32_t ownerUID,
                                             const std::string& connectionID,
                                             const std::function<bool()>& connectionIsOpen, double deadline,
                                             const std::function<void(policy::PolicyResultCode)>& finish) {
    if (!connectionIsOpen()) {
        finish(policy::PolicyResultCode::enforcementUnhealthy);
        return;
    }
    if (uptime() >= deadline) {
        finish(policy::PolicyResultCode::busy);
        return;
    }
    PolicyRuntimePreparationDecision decision;
    // While a recovery job is pending, no reservation is attempted; the request just waits for the
    // next try.
    if (recoveringEngine_) {
        decision = PolicyRuntimePreparationDecision{policy::PolicyResultCode::busy, std::nullopt, false};
    } else {
        decision = runtime_->reserveRuntimePreparation(request, ownerUID, connectionID, connectionIsOpen);
    }
    if (decision.result == policy::PolicyResultCode::busy) {
        std::weak_ptr<PolicyDaemon> weak = weak_from_this();
        lifecycleQueue_->asyncAfter(preparationRetry, [weak, request, ownerUID, connectionID, connectionIsOpen,
                                                       deadline, finish] {
            if (const auto daemon = weak.lock()) {
                daemon->lifetime_.expectCurrent();
                daemon->attemptRuntimePreparation(request, ownerUID, connectionID, connectionIsOpen, deadline, finish);
            }
        });
        return;
    }
    // Either the runtime refused or no agent has to be started; its result is the final answer in
    // both cases.
    if (!decision.activationRequired || !decision.token) {
        finish(decision.result);
        return;
    }
    // Set here, on the lifetime queue and before the job is queued, so no other preparation can be
    // reserved in between.
    recoveringEngine_ = true;
    std::weak_ptr<PolicyDaemon> weak = weak_from_this();
    recoveryQueue_->async([weak, ownerUID, token = *decision.token, finish] {
        if (const auto daemon = weak.lock()) {
            daemon->recovery_.expectCurrent();
            daemon->activateForPreparation(ownerUID, token, finish);
        }
    });
}

void PolicyDaemon::activateForPreparation(std::uint32_t ownerUID, const std::string& token,
                                          const std::function<void(policy::PolicyResultCode)>& finish) {
    const auto runtime = runtime_;
    const auto activated =
        preparationActivator_(ownerUID, [runtime, token] { return runtime->runtimePreparationIsCurrent(token); });
    std::string failure;
    std::optional<PolicyPreparationEngineIdentity> engine;
    if (!activated) {
        failure = std::string(toString(activated.error().failure));
    } else if (!*activated) {
        failure = "instance_unavailable";
    } else {
        engine = **activated;
        // Logged only if the runtime turns the preparation down although an instance was found.
        failure = "preparation_cancelled";
    }
    // Called after a failed activation too, then with no engine, so the runtime hears the outcome
    // for this token each time.
    const auto code = runtime_->finishRuntimePreparation(token, engine);
    if (code != policy::PolicyResultCode::ok) {
        logger_.error("event=engine_preparation_failed code=" + failure);
    }
    // `finish` changes the count of pending preparations, which belongs to the lifetime queue, so
    // it is passed on instead of being called here.
    endRecovery([finish, code] { finish(code); });
}

std::expected<std::optional<PolicyPreparationEngineIdentity>, PolicyEngineServiceError> PolicyDaemon::defaultActivator(
    std::uint32_t uid, const std::function<bool()>& stillWanted) {
    if (auto activated = engine_->activate(uid, stillWanted); !activated) {
        return std::unexpected(activated.error());
    }
    // The 1.0 s starts once activate has returned, and the loop body runs at least once. The sleep
    // between polls holds up the recovery queue, so other agent jobs wait meanwhile.
    const double start = uptime();
    do {
        if (!stillWanted()) {
            return std::nullopt;
        }
        const auto listed = instancesOf(*engine_, uid);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        // Only the service manager's instance of the job is the agent; a copy started by hand is not.
        std::vector<PolicyEngineInstance> mine;
        for (const auto& instance : *listed) {
            if (engine_->instance(instance.pid, instance.uid, PolicyEngineJob::runtime) == instance) {
                mine.push_back(instance);
            }
        }
        if (mine.size() == 1) {
            return PolicyPreparationEngineIdentity{mine[0].uid, mine[0].pid, mine[0].start};
        }
        // With several matches there is no telling which one to bind to, so it gives up at once;
        // with none it keeps polling.
        if (mine.size() > 1) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(activationPoll);
    } while (uptime() < start + activationWaitSeconds);
    return std::nullopt;
}

} // namespace quenlith::policyd
