/*
 * Runs the agent's life from start to process exit. run() opens the control socket and the
 * suspended listener, then queues startUp(), which consults the daemon, resumes a session found
 * running and opens the listener. superviseOnce() then re-queues itself until the session ends, a
 * deadline passes or something fails. Every exit goes through endProcess(), where the first status
 * wins, and shutdown() does its steps once. Queued work holds weak references, so the object must
 * be owned by a shared_ptr, as create() ensures.
 */
#include "agent/engine_runtime.hpp"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "engine/engine_contract.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/program_end.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "agent/engine_logger.hpp"

namespace quenlith::agent {

namespace dispatch = platform::dispatch;
using platform::json::Value;

// A socket error with a storage cause is reported by that cause: an io kind keeps its errno, any
// other kind becomes control_directory_unsafe with 0. Without one, the socket's own code is passed
// on. A listener error becomes startup_failed with 0.
EngineRuntimeStartFailure EngineRuntimeStartFailure::of(const EngineRuntimeStartError& error) {
    if (const auto* socket = std::get_if<engine::EngineSocketError>(&error)) {
        if (socket->storage) {
            if (socket->storage->kind == storage::QuenlithSafeStorageError::Kind::io) {
                return {"control_directory_io", socket->storage->errorNumber};
            }
            return {"control_directory_unsafe", 0};
        }
        return {"control_socket_io", socket->code};
    }
    return {"startup_failed", 0};
}

std::shared_ptr<EngineRuntime> EngineRuntime::create(EngineRuntimeOptions options) {
    return std::shared_ptr<EngineRuntime>(new EngineRuntime(std::move(options)));
}

namespace {

// Runs while o_ is being initialised, because the queues created next already need the dispatcher.
// A voucher set on the control options is kept; otherwise the general one is used there too.
EngineRuntimeOptions completed(EngineRuntimeOptions options) {
    if (!options.dispatcher) {
        options.dispatcher = dispatch::systemDispatcher();
    }
    if (!options.clock) {
        options.clock = platform::clock::systemClock();
    }
    if (!options.control.voucher) {
        options.control.voucher = options.voucher;
    }
    return options;
}

} // namespace

EngineRuntime::EngineRuntime(EngineRuntimeOptions options)
    : o_(completed(std::move(options))),
      supervision_(o_.dispatcher->makeSerialQueue("com.quenlith.runtime.supervision", dispatch::QualityOfService::userInitiated)),
      global_(o_.dispatcher->globalQueue(dispatch::QualityOfService::defaultLevel)),
      watchdog_(o_.dispatcher->watchdogQueue()),
      control_(o_.control) {
    // Until a preparation or a resumed session moves it, the deadline is the recovery window: an
    // uptime of 100 with the default 15 seconds gives 115.
    f_.preparationDeadline = uptime() + o_.recoveryWindowSeconds;
}

EngineRuntime::~EngineRuntime() { stopServing(); }

// Also run by the destructor, possibly after run() failed or was never called, so the signal
// source and the listener may still be null.
void EngineRuntime::stopServing() {
    if (terminationSignal_) {
        terminationSignal_->cancel();
    }
    if (listener_) {
        listener_->invalidate();
    }
    control_.stop();
}

double EngineRuntime::uptime() const { return o_.clock->awakeUptimeSeconds(); }

double EngineRuntime::preparationDeadline() const {
    platform::locks::LockGuard guard(lock_);
    return f_.preparationDeadline;
}

void EngineRuntime::endProcess(int status) {
    {
        platform::locks::LockGuard guard(lock_);
        if (ended_) {
            return;
        }
        // Marked before ending, and the lock is released before the hook runs. If a failure with
        // status 1 comes first, a later shutdown's 0 is ignored.
        ended_ = true;
    }
    if (o_.endProcess) {
        o_.endProcess(status);
        return;
    }
    // Wherever it is called from (a watchdog, a hung model run's retirement), the agent leaves at
    // once: its orderly shutdown has already stopped what it serves.
    dispatch::ProgramEnd::exitAtOnce(status);
}

bool EngineRuntime::ended() const {
    platform::locks::LockGuard guard(lock_);
    return ended_;
}

std::expected<void, EngineRuntimeStartError> EngineRuntime::run() {
    installTerminationHandler();
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    auto started = control_.start([weak, queue = global_](std::string request, engine::EngineControlSocket::ReplyFunction reply) {
        // Each request is its own work item, so one that waits never holds up another.
        queue->async([weak, request = std::move(request), reply = std::move(reply)] {
            if (auto self = weak.lock()) {
                reply(self->handle(request));
            }
        });
    });
    if (!started) {
        return std::unexpected(EngineRuntimeStartError(started.error()));
    }
    if (o_.makeListener) {
        auto listener = o_.makeListener();
        if (!listener) {
            // The socket is already serving at this point, so it is stopped before the failure is
            // returned.
            control_.stop();
            return std::unexpected(EngineRuntimeStartError(listener.error()));
        }
        listener_ = *listener;
        // Not resumed until recovery has finished: no preparation can arrive before.
        listener_->setAcceptHook([weak](const std::shared_ptr<platform::xpc::Connection>& connection) {
            auto self = weak.lock();
            return self && self->acceptConnection(connection);
        });
    }
    // Queued last, so that startUp() finds listener_ already set when it comes to resume it.
    supervision_->async([weak] {
        if (auto self = weak.lock()) {
            self->startUp();
        }
    });
    return {};
}

void EngineRuntime::installTerminationHandler() {
    // The source takes SIGTERM off every thread (the signal is blocked and read through the
    // dispatcher), so it never ends the process by its default action.
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    // Handled where no request can hold it up.
    terminationSignal_ = o_.dispatcher->makeSignalSource(SIGTERM, watchdog_, [weak] {
        if (auto self = weak.lock()) {
            self->reconcileBeforeTermination();
        }
    });
}

// An unreachable or unready daemon, or one in a maintenance phase, ends in an orderly shutdown
// with status 0, while a browser coordinator that fails to start ends with status 1.
void EngineRuntime::startUp() {
    auto& n = *o_.neighbours;
    const auto status = n.daemonStatus();
    if (!status) {
        engineLogger().info("event=recovery_shutdown reason=daemon_unreachable");
        shutdown(false);
        return;
    }
    if (status->health != policy::PolicyServiceHealth::ready || !status->snapshot ||
        status->snapshot->maintenancePhase().has_value()) {
        engineLogger().info("event=recovery_shutdown reason=daemon_not_ready");
        shutdown(false);
        return;
    }
    n.refreshPolicyStatusFromBackgroundOwner();
    if (n.snapshotRunning()) {
        // A restarted agent resumes the session it finds in progress.
        if (auto started = o_.browsers->start(); !started) {
            engineLogger().error("event=browser_start_failed error=" + started.error());
            endProcess(1);
            return;
        }
        {
            platform::locks::LockGuard guard(lock_);
            f_.browserStarted = true;
            f_.hadCommitment = true;
            // A resumed session gets the full preparation time from now for its model to become
            // ready, instead of what is left of the recovery window.
            f_.preparationDeadline = uptime() + engine::EngineContract::preparationSeconds;
        }
        n.preloadAndWarmModels();
    }
    {
        platform::locks::LockGuard guard(lock_);
        // Set before the listener resumes, so the first connection already finds recovery
        // resolved.
        f_.recoveryResolved = true;
    }
    if (listener_) {
        listener_->resume();
    }
    superviseOnce();
}

// Queues a single check. superviseOnce() calls this only on the paths that go on, so the loop ends
// by not calling it.
void EngineRuntime::scheduleNextCheck() {
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    supervision_->asyncAfter(o_.supervisionPeriod, [weak] {
        if (auto self = weak.lock()) {
            self->superviseOnce();
        }
    });
}

// Looks at three states in order: an unresolved admission, a running session, then neither. The
// admission comes first because until it is settled the agent cannot tell whether a session
// exists, and shutting down as idle would be premature.
void EngineRuntime::superviseOnce() {
    if (ended()) {
        return;
    }
    auto& n = *o_.neighbours;
    if (n.hasUnresolvedAdmission()) {
        n.refreshPolicyStatusFromBackgroundOwner();
        // Asked again because the refresh may just have settled it. If so, the next check handles
        // the outcome; if not, the agent waits until the deadline and then fails.
        if (n.hasUnresolvedAdmission() && uptime() >= preparationDeadline()) {
            engineLogger().error("event=admission_unresolved");
            endProcess(1);
            return;
        }
        scheduleNextCheck();
        return;
    }
    if (n.snapshotRunning()) {
        {
            platform::locks::LockGuard guard(lock_);
            f_.hadCommitment = true;
        }
        const auto health = o_.engine->runtimeHealthSnapshot();
        if (health.failed) {
            engineLogger().error("event=model_failed");
            endProcess(1);
            return;
        }
        // A model that is still loading is tolerated until the deadline: with a deadline of 220, a
        // check at 219 goes on and one at 221 ends the process. A failed model, tested above, gets
        // no such wait.
        if (!health.ready && uptime() >= preparationDeadline()) {
            engineLogger().error("event=model_not_ready");
            endProcess(1);
            return;
        }
        n.refreshPolicyStatusFromBackgroundOwner();
        // The refresh can reveal that the session has ended, in which case the agent shuts down
        // now instead of a period later.
        if (n.snapshotRunning()) {
            scheduleNextCheck();
            return;
        }
        shutdown(false);
        return;
    }
    bool stop = false;
    {
        platform::locks::LockGuard guard(lock_);
        if (!f_.starting) {
            // After a session has run, its end is reason enough to stop; otherwise the agent stays
            // until the deadline. The field is read directly because preparationDeadline() would
            // take lock_ again.
            stop = f_.hadCommitment || uptime() >= f_.preparationDeadline;
        }
    }
    if (stop) {
        shutdown(false);
        return;
    }
    scheduleNextCheck();
}

void EngineRuntime::shutdown(bool reconciledTermination) {
    {
        platform::locks::LockGuard guard(lock_);
        // While a SIGTERM reconciliation runs, only its own call may shut down.
        if (f_.shutdownStarted || (f_.terminationRequested && !reconciledTermination)) {
            return;
        }
        // From here preload and start are refused, and a second caller returns before repeating
        // the steps below.
        f_.shutdownStarted = true;
    }
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    // Whatever hangs below, the process ends within the watchdog.
    watchdog_->asyncAfter(shutdownWatchdog, [weak] {
        if (auto self = weak.lock()) {
            self->endProcess(0);
        }
    });
    o_.browsers->stop();
    control_.stop();
    o_.engine->scheduleUnloadAll();
    endProcess(0);
}

void EngineRuntime::inferenceFailed() { endProcess(1); }

// Two limits apply: this timer ends the process 1.4 seconds after the signal even if the refresh
// hangs, while shutdown() arms its own 2 seconds. If the refresh takes 1 second, the later timer
// would fire at 3 seconds, so the earlier one still decides.
void EngineRuntime::reconcileBeforeTermination() {
    const std::weak_ptr<EngineRuntime> weak = weak_from_this();
    watchdog_->asyncAfter(terminationWatchdog, [weak] {
        if (auto self = weak.lock()) {
            self->endProcess(0);
        }
    });
    {
        platform::locks::LockGuard guard(lock_);
        if (f_.terminationRequested || f_.shutdownStarted) {
            return;
        }
        // Set before the refresh is queued, so a shutdown(false) from supervision or a
        // cancellation cannot end the process while the refresh is under way.
        f_.terminationRequested = true;
    }
    // An exit path: it may wait on the daemon, beside (never behind) the requests that do.
    watchdog_->async([weak] {
        if (auto self = weak.lock()) {
            self->o_.neighbours->refreshPolicyStatusBeforeTermination();
            // Passing true lets this call through the check that turns other callers away once
            // termination is requested.
            self->shutdown(true);
        }
    });
}

} // namespace quenlith::agent
