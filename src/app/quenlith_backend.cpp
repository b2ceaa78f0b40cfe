/*
 * Answers read requests by looking the path up in a fixed table of member functions and wrapping
 * what the session manager or a neighbour reports as a JSON answer. A route whose neighbour was
 * not supplied returns no value, and the dispatcher gives that the same not-implemented answer as
 * an unknown path. The session manager is used without a null test, so it must be set when the
 * backend is built.
 */
#include "app/quenlith_backend.hpp"

#include <mutex>
#include <utility>

namespace quenlith::app {

using platform::json::Value;

QuenlithBackend::QuenlithBackend(std::shared_ptr<session::SessionManager> session, QuenlithBackendNeighbours neighbours)
    : session_(std::move(session)), n_(std::move(neighbours)) {
    // A meter handed in by the caller is kept. Filling the gap here is what lets getSystemStats
    // use the pointer without the test the other neighbours need.
    if (!n_.systemStats) {
        n_.systemStats = std::make_shared<SystemStats>(std::make_shared<platform::proc::KernelLoadSource>());
    }
}

// Exact whole-path match, first match wins: no prefix match, no case folding, no trailing-slash
// normalisation; the query never takes part.
const QuenlithBackend::GetRoute QuenlithBackend::getRoutes[] = {
    {"/api/session/status", &QuenlithBackend::getStatus},
    {"/api/preferences", &QuenlithBackend::getPreferences},
    {"/api/stats", &QuenlithBackend::getSystemStats},
    {"/api/system/resources", &QuenlithBackend::getSystemStats},
    {"/api/llm/config", &QuenlithBackend::getLlmConfig},
    {"/api/models/status", &QuenlithBackend::getModelsStatus},
    {"/api/models/download/status", &QuenlithBackend::getDownloadStatus},
    {"/api/update/status", &QuenlithBackend::getUpdateStatus},
    {"/api/update/progress", &QuenlithBackend::getUpdateProgress},
    {"/api/protection/status", &QuenlithBackend::getProtectionStatus},
    {"/api/browser/status", &QuenlithBackend::getBrowserStatus},
    {"/api/browser/debug", &QuenlithBackend::getBrowserDebug},
    {"/api/decisions", &QuenlithBackend::getDecisions},
    {"/api/block-settings", &QuenlithBackend::getBlockSettings},
    {"/api/history", &QuenlithBackend::getHistory},
};

APIResponse QuenlithBackend::handleGET(std::string_view path, const Query& query) {
    for (const auto& route : getRoutes) {
        if (route.path == path) {
            // An empty answer means the route exists but the neighbour behind it does not.
            if (auto answer = (this->*route.answer)(query)) {
                return std::move(*answer);
            }
            // The path has matched, so no later entry is tried even though this route declined;
            // control falls through to the not-implemented answer.
            break;
        }
    }
    return APIResponse::notImplemented(path);
}

QuenlithBackend::Answer QuenlithBackend::getStatus(const Query&) { return APIResponse::json(session_->getStatus()); }

QuenlithBackend::Answer QuenlithBackend::getPreferences(const Query&) {
    if (!n_.stateStore) {
        return std::nullopt;
    }
    // A store that holds no preferences yet answers an empty object, not an error.
    return APIResponse::json(n_.stateStore->dictionary("preferences").value_or(Value::object()));
}

QuenlithBackend::Answer QuenlithBackend::getSystemStats(const Query&) { return APIResponse::json(n_.systemStats->snapshot()); }

QuenlithBackend::Answer QuenlithBackend::getLlmConfig(const Query&) {
    if (!n_.engine) {
        return std::nullopt;
    }
    return APIResponse::json(n_.engine->currentConfig());
}

QuenlithBackend::Answer QuenlithBackend::getModelsStatus(const Query&) {
    if (!n_.engineClient) {
        return std::nullopt;
    }
    // The client's response is returned as it stands, with its own status and body, instead of
    // being wrapped again.
    return n_.engineClient->passiveResponse("/api/models/status", "");
}

QuenlithBackend::Answer QuenlithBackend::getDownloadStatus(const Query&) {
    if (!n_.downloads) {
        return std::nullopt;
    }
    return APIResponse::json(n_.downloads->statusDict());
}

QuenlithBackend::Answer QuenlithBackend::getUpdateStatus(const Query&) {
    if (!n_.updates) {
        return std::nullopt;
    }
    return APIResponse::json(n_.updates->statusDict());
}

QuenlithBackend::Answer QuenlithBackend::getUpdateProgress(const Query&) {
    if (!n_.updates) {
        return std::nullopt;
    }
    return APIResponse::json(n_.updates->progressDict());
}

QuenlithBackend::Answer QuenlithBackend::getProtectionStatus(const Query&) {
    if (!n_.maintenance) {
        return std::nullopt;
    }
    return APIResponse::json(n_.maintenance->readiness());
}

QuenlithBackend::Answer QuenlithBackend::getBlockSettings(const Query&) {
    // Asked of the class, not of session_, so this answer needs no session object.
    return APIResponse::json(session::SessionManager::blockSettingsSnapshot());
}

QuenlithBackend::Answer QuenlithBackend::getHistory(const Query&) {
    return APIResponse::json(Value{{"history", session_->sessionHistorySnapshot()}});
}

// Read afresh from the manager's state on each call; the routes that save session options refuse
// to write while it is true.
bool QuenlithBackend::admissionUncertain() const { return session_->state().admissionUncertain; }

} // namespace quenlith::app
