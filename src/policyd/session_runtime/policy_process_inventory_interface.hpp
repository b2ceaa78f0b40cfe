#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "policy_identity/policy_display_client.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policyd {

// Why a scan could not judge everything, as the status names it after "scan_incomplete".
inline constexpr const char* kScanProcessUnresolved = "scan_process_unresolved";
inline constexpr const char* kScanDisplayUnreadable = "scan_display_unreadable";
inline constexpr const char* kScanDisplayConnectionUnheld = "scan_display_connection_unheld";
inline constexpr const char* kScanDisplayUngoverned = "scan_display_ungoverned";

// A scan's observations: a list that never changes once made, shared rather than copied, so that a
// scan that finds what the last one found hands that list over again, and whoever applies it keeps it
// while they work without a copy (a scan beside many idle processes is mostly observations).
class PolicyObservationList {
public:
    using Observations = std::vector<policy::PolicyProcessObservation>;

    PolicyObservationList() : list_(std::make_shared<const Observations>()) {}
    PolicyObservationList(Observations observations)
        : list_(std::make_shared<const Observations>(std::move(observations))) {}
    PolicyObservationList(std::initializer_list<policy::PolicyProcessObservation> observations)
        : PolicyObservationList(Observations(observations)) {}
    explicit PolicyObservationList(std::shared_ptr<const Observations> list)
        : list_(list ? std::move(list) : std::make_shared<const Observations>()) {}

    const Observations& all() const { return *list_; }
    operator const Observations&() const { return *list_; }
    const std::shared_ptr<const Observations>& shared() const { return list_; }
    Observations::const_iterator begin() const { return list_->begin(); }
    Observations::const_iterator end() const { return list_->end(); }
    std::size_t size() const { return list_->size(); }
    bool empty() const { return list_->empty(); }
    const policy::PolicyProcessObservation& operator[](std::size_t i) const { return (*list_)[i]; }

    friend bool operator==(const PolicyObservationList& a, const PolicyObservationList& b) {
        return a.list_ == b.list_ || *a.list_ == *b.list_;
    }

private:
    std::shared_ptr<const Observations> list_;
};

// One scan of the process table.
struct PolicyProcessCoverage {
    PolicyObservationList observations;
    // Every process was resolved.
    bool complete = false;
    // Some process had no readable executable.
    bool missingExecutable = false;
    // Of an incomplete scan: the reasons above that apply, each once, in the order they are declared.
    std::vector<std::string> incompleteReasons;
    // Of an allowlist session's scan: the display servers' clients it judges (PolicyDisplayClients).
    std::vector<PolicyDisplayClient> displayClients;
    // The scan stopped at one of its own bounds before it was done (it gave up looking for what
    // processes that ended under it left running): what it judged holds, but it may have missed some.
    bool stoppedAtBound = false;
    friend bool operator==(const PolicyProcessCoverage&, const PolicyProcessCoverage&) = default;
};

// The process list itself could not be enumerated.
struct PolicyProcessInventoryError {
    std::string message;
    friend bool operator==(const PolicyProcessInventoryError&, const PolicyProcessInventoryError&) = default;
};

// The daemon's view of running processes. Scans run on the runtime's process queue without the
// state lock and may take long.
class PolicyProcessInventory {
public:
    virtual ~PolicyProcessInventory() = default;

    // `requiredDesignatedRequirements`: requirement texts whose satisfaction is evaluated for every
    // process.
    virtual std::expected<std::vector<policy::PolicyProcessObservation>, PolicyProcessInventoryError> snapshot(
        const std::set<std::string>& requiredDesignatedRequirements) = 0;

    virtual std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements) = 0;

    // `explicitExecutableHashes`: executable SHA-256 digests to compute where an executable may
    // match them.
    virtual std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) = 0;

    // `displayClientsAreApplications`: the scan of an allowlist session. A program outside every
    // application that shows windows (a browser unpacked into a home folder, an AppImage) is then an
    // application of its own, so the allowlist judges it, whenever it started; the display servers'
    // clients come with the coverage. Default: the scan above, without that.
    virtual std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageSnapshot(
        const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes, bool displayClientsAreApplications) {
        (void)displayClientsAreApplications;
        return coverageSnapshot(requiredDesignatedRequirements, explicitExecutableHashes);
    }

    // Closes display clients an allowlist session's pass judged (PolicyDisplayClients::close). Runs on
    // the process queue. Default: nothing to close.
    virtual void closeDisplayClients(const std::vector<PolicyDisplayClient>& clients) { (void)clients; }

    // The processes `pids` alone, judged as a scan judges them, when the kernel reports that they run a
    // new program: an early look, never a scan (no socket table is read, since a program that has just
    // started holds no display connection yet; what ended or cannot be judged is left to the next
    // scan). Default: nothing is judged early.
    virtual std::expected<PolicyProcessCoverage, PolicyProcessInventoryError> coverageOf(
        std::span<const std::int32_t> pids, const std::set<std::string>& requiredDesignatedRequirements,
        const std::set<std::string>& explicitExecutableHashes) {
        (void)pids;
        (void)requiredDesignatedRequirements;
        (void)explicitExecutableHashes;
        return std::unexpected(PolicyProcessInventoryError{"no early look"});
    }

    // The processes `pids` judged by the image each was started from alone, the first verdict of an
    // early look: nothing they map is read, so a program still loading its libraries (which holds its
    // own memory lock while it waits for a processor) keeps no one waiting. What is left unread only
    // ever makes a process more blocked: whatever these observations block, coverageOf blocks too. What
    // cannot be judged so is left out. Default: nothing.
    virtual std::vector<policy::PolicyProcessObservation> startedImagesOf(
        std::span<const std::int32_t> pids, const std::set<std::string>& requiredDesignatedRequirements) {
        (void)pids;
        (void)requiredDesignatedRequirements;
        return {};
    }
};

} // namespace quenlith::policyd
