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
    if (n_.engine) {
        warmup_ = std::make_shared<ModelWarmup>(
            ModelWarmup::Environment{n_.engine, n_.dispatcher, n_.clock, n_.logSink, n_.resourcesFolder,
                                     n_.modelWarmedUp});
    }
}

void QuenlithBackend::preloadAndWarmModels() {
    if (warmup_) {
        warmup_->preloadAndWarmModels();
    }
}

bool QuenlithBackend::admissionUncertain() const { return session_->state().admissionUncertain; }

} // namespace quenlith::app
