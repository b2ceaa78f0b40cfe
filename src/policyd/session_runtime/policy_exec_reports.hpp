#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/log/logger.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"
#include "policyd/session_runtime/policy_enforcement_host.hpp"
#include "policyd/session_runtime/policy_process_inventory_interface.hpp"
#include "policyd/session_runtime/policy_runtime_snapshot.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"
#include "policyd/session_runtime/policy_termination.hpp"

namespace quenlith::policy {
class PolicyProcessEligibility;
} // namespace quenlith::policy

namespace quenlith::policyd {


// A process the kernel reported to run a new program, and its effective user as read when the report
// was read (none when it could not be read).
struct PolicyExecReport {
    std::int32_t pid = 0;
    std::optional<std::uint32_t> uid;
    friend bool operator==(const PolicyExecReport&, const PolicyExecReport&) = default;
};

// The early look: a process the kernel reports to run a new program is judged as a scan would judge
// it, on a queue of its own, instead of waiting up to a tick for the next scan. It judges in two steps.
// First by the image each process was started from alone, on the exec queue: that reads nothing the
// process maps, so it never waits for the process's memory lock, which a program that is still loading
// its libraries holds for as long as it waits for a processor (on a machine whose every core is busy,
// for tens of milliseconds at a time). Then, on a queue of its own, each process it did not end is
// looked at whole (what it maps beside its image, the user's code it runs), as before; what is left
// unread in the first step only ever makes a process more blocked, so the first step never lets off
// what the whole look ends, and a whole look that waits on a loading program keeps neither the next
// report nor the next first verdict waiting. The scans stay the
// backstop and the only source of the status's coverage: what the early look could not judge, a report
// the kernel dropped or one that found the queue full is met by the next scan, which sees every process
// anyway. So the work is bounded by design: at most `maximumPendingExecs` processes wait, a look takes
// at most `execsPerLook` of them and holds the state lock only to take them and to apply what it found,
// and a flood of execs never stands between the tick and its scan.
//
// Every report gets its early look while the queue holds it, and no user's execs make another's wait:
// each user's reports wait in the order they came, and a look takes the users in turn, the oldest
// report of each. The queue holds a burst of `maximumPendingExecs` (about ten seconds of a hundred
// short programs a second); when it is full, a report of a user with fewer waiting takes the place of
// the newest report of the user with the most, so that one user's churn never crowds out another's
// start. What does not fit is counted (`deferred`), said in the log at most every 30 s
// ("event=exec_reports_overflow"), and left to the next scan.
//
// It owns the reported processes, the look in progress and the counts, and judges them for the session
// in force that the runtime composing it hands it (`PolicyEnforcementHost`), through the inventory that
// scans, the rules that judge, and the termination that ends what is blocked. It has no lock of its
// own: its state is guarded by the runtime's state lock, which it is given; the kernel's reports take
// that lock themselves, the counts are read with it held.
class PolicyExecReports {
public:
    // At most this many reported processes wait for an early look; the next scan judges the rest.
    static constexpr std::size_t maximumPendingExecs = 1024;
    // An early look judges at most this many of them.
    static constexpr std::size_t execsPerLook = 16;

    // Every dependency the runtime composing it owns, and `host` and `termination` outlive it.
    struct Dependencies {
        PolicyEnforcementHost& host;
        PolicyTermination& termination;
        std::shared_ptr<platform::dispatch::Queue> execQueue;
        // Where the whole looks run.
        std::shared_ptr<platform::dispatch::Queue> lookQueue;
        std::shared_ptr<PolicyProcessInventory> processes;
        std::shared_ptr<const policy::PolicyProcessEligibility> eligibility;
        platform::log::Logger logger;
    };
    explicit PolicyExecReports(Dependencies dependencies);
    PolicyExecReports(const PolicyExecReports&) = delete;
    PolicyExecReports& operator=(const PolicyExecReports&) = delete;

    // Whether the kernel reports execs to the daemon (`why` it does not), said once in the log.
    void available(bool available, std::string_view why);
    // The kernel reports that these processes run a new program: during a session each is judged soon.
    void executed(std::span<const PolicyExecReport> reports);
    // The kernel dropped reports: counted, and left to the next scan.
    void lost();
    // Processes the kernel reports to have done something only a look at them tells (they mapped code):
    // during a session each is judged soon, by the same early look and in the same queue as a reported
    // exec, and counted by whoever reported it.
    void lookSoon(std::span<const PolicyExecReport> reports) REQUIRES(host_.stateLock());

    // Whether reports are wanted at all: a session is in force. Read without the lock, so that the
    // machine's execs outside a session cost the reader nothing beyond reading them; a report read
    // just as a session arms is met by the arming's scan.
    bool wanted() const { return wanted_.load(std::memory_order_relaxed); }
    // Sets `wanted` from the state; at the end of every locked section.
    void refreshWanted() REQUIRES(host_.stateLock()) { wanted_.store(sessionEnforces(), std::memory_order_relaxed); }

    // The daemon said that the kernel does not report execs.
    bool unavailable() const REQUIRES(host_.stateLock()) { return state_.told && !state_.counts.available; }
    const PolicyExecReportCounts& counts() const REQUIRES(host_.stateLock()) { return state_.counts; }

    // Ends the process unless the calling thread holds the state lock; from here on the analysis knows
    // the caller's name for the lock and this one's are one lock.
    void expectLocked() const ASSERT_CAPABILITY(host_.stateLock()) { host_.stateLock().expectHeld(); }

private:
    // A session is in force and its programs are to be ended.
    bool sessionEnforces() const REQUIRES(host_.stateLock());
    // Queues `report` for an early look, making room as the class comment says; false when it did not
    // fit.
    bool enqueue(const PolicyExecReport& report) REQUIRES(host_.stateLock());
    // Takes up to `execsPerLook` waiting processes, the users in turn, each user's oldest first.
    std::vector<std::int32_t> takeForLook() REQUIRES(host_.stateLock());
    // Counts and, at most every 30 s, logs reports left to the next scan.
    void overflowed(std::size_t count) REQUIRES(host_.stateLock());
    // One early look at reported processes by their started images; runs on the exec queue, and hands
    // what it did not end to the whole looks.
    void look();
    // One whole look at processes the early look did not end; runs on the look queue.
    void wholeLook();
    // Hands `pids` to the whole looks, as far as they hold.
    void awaitWholeLook(const std::vector<std::int32_t>& pids) REQUIRES(host_.stateLock());
    // Ends the blocked among `observations` of an early look: their first signal steps are returned,
    // for the look to run once it has released the lock.
    std::vector<platform::dispatch::Task> applyEarlyObservations(
        const std::vector<policy::PolicyProcessObservation>& observations, const std::string& sessionID,
        std::int64_t revision) REQUIRES(host_.stateLock());

    // Queues the next early look on the exec queue.
    void queueLook();
    // Queues the next whole look on the look queue.
    void queueWholeLook();

    PolicyEnforcementHost& host_;
    PolicyTermination& termination_;
    const std::shared_ptr<platform::dispatch::Queue> execQueue_;
    const std::shared_ptr<platform::dispatch::Queue> lookQueue_;
    const std::shared_ptr<PolicyProcessInventory> processes_;
    const std::shared_ptr<const policy::PolicyProcessEligibility> eligibility_;
    const platform::log::Logger logger_;
    PolicyRuntimeExecReportState state_ GUARDED_BY(host_.stateLock());
    std::atomic<bool> wanted_{false};
};

} // namespace quenlith::policyd
