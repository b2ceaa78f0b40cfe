#pragma once

#include <filesystem>
#include <functional>
#include <unistd.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "neighbours/api_response.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "neighbours/engine_client_interface.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "neighbours/model_download_manager_interface.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"
#include "agent_api/api_router.hpp"
#include "app_backend/system_stats.hpp"
#include "session/session_manager.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::app {

using neighbours::APIResponse;

// The components a backend is composed with. A neighbour left empty is not part of this process (or
// not built yet): every route whose answer would call it answers as an unknown path.
struct QuenlithBackendNeighbours {
    std::shared_ptr<storage::QuenlithStateStore> stateStore;
    std::shared_ptr<neighbours::EngineClientInterface> engineClient;
    std::shared_ptr<neighbours::BrowserCoordinatorInterface> browsers;
    std::shared_ptr<neighbours::LlamaEngineInterface> engine;
    std::shared_ptr<neighbours::ModelDownloadManagerInterface> downloads;
    std::shared_ptr<clients::UpdateManager> updates;
    std::shared_ptr<clients::PolicyMaintenanceCoordinatorInterface> maintenance;
    // The process's resource meter; none: one over the kernel's readings.
    std::shared_ptr<SystemStats> systemStats;
    // The wall clock of the statistics; none: the system clocks.
    std::shared_ptr<platform::clock::Clock> clock;
    // The time zone the statistics count days in, asked at each request; none: the host's.
    std::function<std::string()> timeZone;
    // Where installed applications are looked for, and for whom.
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    uid_t uid = ::getuid();
};

// The web interface's "/api" backend of the application: its two route tables
// (application_get_routes.cpp, application_post_routes.cpp), answering some routes itself and
// forwarding others to the runtime agent unchanged. The agent answers those with a table of its own
// (agent/agent_routes.cpp) and the session operations of agent_api/.
class QuenlithBackend {
public:
    using Query = std::map<std::string, std::string, std::less<>>;

    QuenlithBackend(std::shared_ptr<session::SessionManager> session, QuenlithBackendNeighbours neighbours);
    QuenlithBackend(const QuenlithBackend&) = delete;
    QuenlithBackend& operator=(const QuenlithBackend&) = delete;

    session::SessionManager& session() const { return *session_; }

    // Every method but POST: the GET table, exact whole-path match in table order.
    APIResponse handleGET(std::string_view path, const Query& query);
    // The POST table; blocks the calling thread for routes that wait on the agent or the daemon.
    APIResponse handlePOST(std::string_view path, std::string_view body);

    // "/api/browser/status", "/api/browser/debug" and "/api/decisions": the agent's answer, or the
    // application's own while no session runs and the agent cannot answer.
    APIResponse handleBrowserRead(std::string_view path);

    // Proves protection is ready, settles a pending completion receipt and has the agent prepared.
    APIResponse handleSessionPreflight();

private:
    using Answer = std::optional<APIResponse>; // none: a neighbour the route needs is not composed

    using GetRoute = ApiRoute<QuenlithBackend, const Query&>;
    using PostRoute = ApiRoute<QuenlithBackend, std::string_view, std::string_view>;
    // The application's tables: every method but POST, and POST.
    static const GetRoute applicationGetRoutes[];
    static const PostRoute applicationPostRoutes[];

    // GET answers.
    Answer getStatus(const Query&);
    Answer getPreferences(const Query&);
    Answer getSystemStats(const Query&);
    Answer getStatsOverview(const Query&);
    Answer getLlmConfig(const Query&);
    Answer getModelsStatus(const Query&);
    Answer getDownloadStatus(const Query&);
    Answer getUpdateStatus(const Query&);
    Answer getUpdateProgress(const Query&);
    Answer getProtectionStatus(const Query&);
    Answer getInstalledApps(const Query&);
    Answer getAppIcon(const Query&);
    Answer getBlockSettings(const Query&);
    Answer getHistory(const Query&);
    Answer getBrowserStatus(const Query& q) { return getBrowserRead(q, "/api/browser/status"); }
    Answer getBrowserDebug(const Query& q) { return getBrowserRead(q, "/api/browser/debug"); }
    Answer getDecisions(const Query& q) { return getBrowserRead(q, "/api/decisions"); }
    Answer getBrowserRead(const Query&, std::string_view path);

    // POST answers.
    Answer postPreferences(std::string_view, std::string_view body);
    Answer postPreload(std::string_view, std::string_view body);
    Answer postDownloadStart(std::string_view, std::string_view);
    Answer postBrowserFix(std::string_view, std::string_view body);
    Answer postUpdateCheck(std::string_view, std::string_view);
    Answer postUpdateDownload(std::string_view, std::string_view);
    Answer postUpdateInstall(std::string_view, std::string_view);
    Answer postProtectionEnsure(std::string_view, std::string_view);
    Answer postProtectionRemove(std::string_view, std::string_view);
    Answer postUninstall(std::string_view, std::string_view body);
    Answer postPreflight(std::string_view, std::string_view);
    Answer postSessionStart(std::string_view path, std::string_view body);
    Answer postForwarded(std::string_view path, std::string_view body);
    Answer postRules(std::string_view, std::string_view body);
    Answer postSitePolicy(std::string_view, std::string_view body);
    Answer postBlockSettings(std::string_view, std::string_view);
    Answer postLlmConfig(std::string_view, std::string_view body);
    Answer postHistorySave(std::string_view, std::string_view body);
    Answer postHistoryDelete(std::string_view, std::string_view body);
    Answer postHistoryClear(std::string_view, std::string_view);
    Answer postHistoryImport(std::string_view, std::string_view body);

    bool admissionUncertain() const;
    // {"id", "host", "include_subdomains", "action"} of each of the application's own rules.
    platform::json::Value localRules() const;

    std::shared_ptr<session::SessionManager> session_;
    QuenlithBackendNeighbours n_;
};

} // namespace quenlith::app
