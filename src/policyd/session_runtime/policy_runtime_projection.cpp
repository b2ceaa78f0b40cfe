/*
 * Builds the status projection from the record and the clock, and publishes it when the store
 * generation or the health differs from what the caller last published. The caller keeps the
 * published pair and passes it in again, so an error, which returns no new pair, leaves the next
 * call free to try again. A failed delivery is noted in the session state, where it makes session
 * mutations answer busy.
 */
#include "policyd/session_runtime/policy_runtime.hpp"

namespace quenlith::policyd {

namespace {

std::string describeProjectionFailure(PolicyProjectionPublisherFailure failure) {
    switch (failure) {
    case PolicyProjectionPublisherFailure::unsafePath:
        return "status projection path is unsafe";
    case PolicyProjectionPublisherFailure::write:
        return "status projection write failed";
    case PolicyProjectionPublisherFailure::acl:
        return "status projection access list failed";
    }
    return "status projection failed";
}

} // namespace

std::optional<policy::PolicySessionProjection> PolicyRuntime::projection() {
    LockedSection section(*this);
    if (!session_.record || clockState_.clockRecoveryInFlight) {
        return std::nullopt;
    }
    const PolicyClockReading first = clock_->reading();
    if (!first.bootSessionID) {
        return std::nullopt;
    }
    const PolicyClockReading second = clock_->reading();
    if (!second.continuousNowNS) {
        return std::nullopt;
    }
    return policy::PolicySessionProjection(*session_.record, currentRemainingMS(), *second.continuousNowNS,
                                           *first.bootSessionID, session_.health);
}

std::expected<std::optional<PolicyPublishedProjection>, PolicyStorageError> PolicyRuntime::publishProjectionIfNeeded(
    std::optional<PolicyPublishedProjection> published, PolicyProjectionPublisher& publisher) {
    LockedSection section(*this);
    if (leases_.fencesDataRemoval() || storage_.inFlight() || storage_.failedCommit()) {
        return published;
    }
    // projection() opens a section of its own inside this one, so sections must nest on one
    // thread.
    const std::optional<policy::PolicySessionProjection> current = projection();
    if (!current) {
        return published;
    }
    // Only these two values decide: with the same generation and health, a remaining time that has
    // dropped since causes no write.
    const PolicyPublishedProjection now{current->record().storeGeneration, current->health()};
    if (published == now) {
        return published;
    }
    // Written on the store queue, never beside a record write; the projection is the one decided on.
    auto written = withStorageOperation([&publisher, &current]() -> std::expected<void, std::string> {
        auto done = publisher.publish(*current);
        if (!done) {
            return std::unexpected(describeProjectionFailure(done.error()));
        }
        return {};
    });
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return now;
}

void PolicyRuntime::setProjectionHealthy(bool healthy) {
    LockedSection section(*this);
    session_.projectionDeliveryFailed = !healthy;
}

bool PolicyRuntime::dataRemovalSuppressesProjection() {
    LockedSection section(*this);
    return leases_.fencesDataRemoval();
}

} // namespace quenlith::policyd
