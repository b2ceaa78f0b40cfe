/*
 * Answers the application's read requests: the path picks a member function from the table, and
 * that function turns session, neighbour or installed-application data into a response. Nearly all
 * answers are JSON; the icon route alone answers with picture bytes or an empty text body. A route
 * without the neighbour it needs returns no value, which ends in the same not-implemented answer
 * as an unknown path.
 */
#include <utility>

#include "app_backend/application_icon_png.hpp"
#include "app_backend/quenlith_backend.hpp"
#include "app_backend/stats_overview.hpp"
#include "policy_clients/installed_applications.hpp"

namespace quenlith::app {

using platform::json::Value;

// The query never takes part in the match.
const QuenlithBackend::GetRoute QuenlithBackend::applicationGetRoutes[] = {
    {"/api/session/status", &QuenlithBackend::getStatus},
    {"/api/preferences", &QuenlithBackend::getPreferences},
    {"/api/stats", &QuenlithBackend::getSystemStats},
    {"/api/system/resources", &QuenlithBackend::getSystemStats},
    {"/api/stats/overview", &QuenlithBackend::getStatsOverview},
    {"/api/llm/config", &QuenlithBackend::getLlmConfig},
    {"/api/models/status", &QuenlithBackend::getModelsStatus},
    {"/api/models/download/status", &QuenlithBackend::getDownloadStatus},
    {"/api/update/status", &QuenlithBackend::getUpdateStatus},
    {"/api/update/progress", &QuenlithBackend::getUpdateProgress},
    {"/api/protection/status", &QuenlithBackend::getProtectionStatus},
    {"/api/apps/installed", &QuenlithBackend::getInstalledApps},
    {"/api/apps/icon", &QuenlithBackend::getAppIcon},
    {"/api/browser/status", &QuenlithBackend::getBrowserStatus},
    {"/api/browser/debug", &QuenlithBackend::getBrowserDebug},
    {"/api/decisions", &QuenlithBackend::getDecisions},
    {"/api/block-settings", &QuenlithBackend::getBlockSettings},
    {"/api/history", &QuenlithBackend::getHistory},
};

// The path only selects the route; the query is handed on to the chosen function, and of those
// defined here getAppIcon alone reads it.
APIResponse QuenlithBackend::handleGET(std::string_view path, const Query& query) {
    if (auto answer = answerRoute(applicationGetRoutes, *this, path, query)) {
        return std::move(*answer);
    }
    return APIResponse::notImplemented(path);
}

QuenlithBackend::Answer QuenlithBackend::getStatus(const Query&) { return APIResponse::json(session_->getStatus()); }

QuenlithBackend::Answer QuenlithBackend::getPreferences(const Query&) {
    if (!n_.stateStore) {
        return std::nullopt;
    }
    // Without stored preferences the answer is an empty object, so a caller can look up keys
    // without first testing for null.
    return APIResponse::json(n_.stateStore->dictionary("preferences").value_or(Value::object()));
}

// There is no null test here, so the meter must be set before this route is reached.
QuenlithBackend::Answer QuenlithBackend::getSystemStats(const Query&) { return APIResponse::json(n_.systemStats->snapshot()); }

QuenlithBackend::Answer QuenlithBackend::getStatsOverview(const Query&) {
    // One consistent copy: a completion import cannot change the list half-way.
    const auto records = session_->completedSessionsSnapshot();
    // The overview works in seconds, so the clock's nanoseconds are divided as a double to keep
    // the fraction: 1,700,000,000,500,000,000 becomes 1700000000.5.
    const double now = static_cast<double>(n_.clock->wallNanoseconds()) / 1e9;
    // The time zone is asked for on each request instead of being remembered here, and the
    // records, the time and the zone are all passed in as arguments.
    return APIResponse::json(statsOverview(records, now, n_.timeZone()));
}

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
    return n_.engineClient->passiveResponse("/api/models/status", "{}"); // a read: an empty object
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

QuenlithBackend::Answer QuenlithBackend::getInstalledApps(const Query&) {
    // The list is asked for on each request; nothing is kept in this backend between calls.
    return APIResponse::json(Value{{"apps", clients::installedApps(n_.layout, n_.uid)}});
}

// A missing "name", an unknown application and an unreadable icon all end in the same empty 404,
// so a caller cannot tell them apart. It always returns a value, so it never ends as not
// implemented.
QuenlithBackend::Answer QuenlithBackend::getAppIcon(const Query& query) {
    // The edge in pixels of the square picture; it must stay within the limit renderIconPNG
    // accepts, or every icon would become a 404.
    static constexpr int kIconEdge = 96;
    const auto name = query.find("name");
    if (name != query.end()) {
        if (auto png = appIconPNG(n_.layout, n_.uid, name->second, kIconEdge)) {
            // The PNG travels in a string that carries its own length, so zero bytes inside the
            // picture do not cut it short.
            return APIResponse{200, "image/png", std::move(*png)};
        }
    }
    return APIResponse{404, "text/plain", ""};
}

QuenlithBackend::Answer QuenlithBackend::getBlockSettings(const Query&) {
    return APIResponse::json(session::SessionManager::blockSettingsSnapshot());
}

QuenlithBackend::Answer QuenlithBackend::getHistory(const Query&) {
    // The list is put under a "history" key, the same shape the history-changing POST routes
    // answer with.
    return APIResponse::json(Value{{"history", session_->sessionHistorySnapshot()}});
}

} // namespace quenlith::app
