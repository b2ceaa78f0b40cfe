/*
 * Builds the backend from its session manager and neighbours. The resource meter, clock and time
 * zone get defaults when left empty, so they are set once construction ends; the other neighbours
 * stay as passed, empty ones included.
 */
#include "app_backend/quenlith_backend.hpp"

#include "app_backend/stats_overview.hpp"

#include <utility>

namespace quenlith::app {

QuenlithBackend::QuenlithBackend(std::shared_ptr<session::SessionManager> session, QuenlithBackendNeighbours neighbours)
    : session_(std::move(session)), n_(std::move(neighbours)) {
    if (!n_.systemStats) {
        n_.systemStats = std::make_shared<SystemStats>(std::make_shared<platform::proc::KernelLoadSource>());
    }
    if (!n_.clock) {
        n_.clock = platform::clock::systemClock();
    }
    if (!n_.timeZone) {
        n_.timeZone = hostTimeZone;
    }
}

bool QuenlithBackend::admissionUncertain() const { return session_->state().admissionUncertain; }

} // namespace quenlith::app
