#include <unistd.h>

#include "app_composition/quenlith_app_main.hpp"
#include "model/download/model_download_manager.hpp"
#include "model/assessment/composed_llama_engine.hpp"
#include "model/wrapper/llama_engine.hpp"
#include "model/wrapper/model_catalog.hpp"
#include "browser/browser_coordinator.hpp"
#include "browser/browser_url.hpp"
#include "browser/legacy_browser_artifact_cleanup.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/shell/modal_alert.hpp"
#include "update/application_update_manager.hpp"
#include "update/package_update_services.hpp"
#include "update/policy_maintenance_coordinator.hpp"

namespace quenlith::application {

namespace {

// What the maintenance coordinator reaches: the session manager through `madeSession` (made after
// it), alerts on the main queue, and the delegate's normal termination path for its quit.
update::PolicyMaintenanceCoordinatorDependencies
maintenanceDependencies(QuenlithComposition& c, const std::shared_ptr<std::weak_ptr<session::SessionManager>>& madeSession) {
    const auto mainQueue = c.dispatcher->mainQueue();
    update::PolicyMaintenanceCoordinatorDependencies maintenance;
    maintenance.layout = c.layout;
    maintenance.policy = c.daemon;
    maintenance.stateStore = c.stateStore;
    maintenance.updates = std::dynamic_pointer_cast<update::MaintenanceUpdateManager>(c.neighbours.updates);
    maintenance.browsers = c.neighbours.browsers;
    maintenance.sessionRunning = [madeSession] {
        const auto manager = madeSession->lock();
        return manager && manager->snapshotRunning();
    };
    maintenance.importPendingCompletion = [madeSession] {
        const auto manager = madeSession->lock();
        return !manager || manager->importPendingPolicyCompletion();
    };
    maintenance.packages = update::QuenlithPackageUpdate::PackageUpdateServices::standard(c.layout);
    // Guardian's answers for the removal stage's helper and for installed code are asked on the
    // application's own connection.
    maintenance.packages.stageRemovalHelper = clients::removalHelperStager(c.daemon);
    maintenance.packages.installedCodeCheck = clients::installedCodeCheck(c.daemon);
    maintenance.presentAlert = [mainQueue, alerts = maintenance.packages.alerts](const platform::shell::ModalAlert& alert) {
        if (!alerts) {
            return std::string(platform::shell::kCloseButton);
        }
        if (mainQueue->isCurrent()) {
            return alerts->present(alert);
        }
        return platform::dispatch::syncValue(*mainQueue, [&] { return alerts->present(alert); });
    };
    maintenance.scheduleQuit = [mainQueue, weak = &c.delegate](std::chrono::milliseconds delay) {
        mainQueue->asyncAfter(delay, [weak] {
            if (const auto delegate = weak->lock()) {
                delegate->requestQuit();
            }
        });
    };
    maintenance.uid = ::getuid();
    // Saved data goes only after the model is unloaded and the model pack's folders are removed.
    maintenance.unloadModel = [] { model::LlamaEngine::shared()->unloadAllNow(); };
    maintenance.models.beginInstallationRemoval = [] { return model::ModelDownloadManager::shared()->beginInstallationRemoval(); };
    maintenance.models.endInstallationRemoval = [] { model::ModelDownloadManager::shared()->endInstallationRemoval(); };
    maintenance.models.removeForUninstall = []() -> std::expected<void, std::string> {
        if (!model::ModelDownloadManager::shared()->removeForUninstall()) {
            return std::unexpected(std::string("Quenlith could not remove the downloaded models."));
        }
        return {};
    };
    return maintenance;
}

} // namespace

void compose(QuenlithComposition& c) {
    // The store is the process's one instance; the composition only borrows it.
    c.stateStore = std::shared_ptr<storage::QuenlithStateStore>(std::shared_ptr<void>(),
                                                                &storage::QuenlithStateStore::shared());

    // The daemon's call back on a controller connection quits through the normal termination path.
    auto options = clients::PolicyXPCTransport::defaultOptions();
    options.mainQueue = c.dispatcher->mainQueue();
    options.maintenanceAct = [weak = &c.delegate] {
        if (const auto delegate = weak->lock()) {
            delegate->requestQuit();
        }
    };
    c.transport = std::make_shared<clients::PolicyXPCTransport>(c.layout, options);
    // Browser protection: the application reads its configured rules and policy and its idle state
    // (only the runtime agent starts it); the heartbeat reads its digest and health evidence.
    const auto browsers = browser::BrowserCoordinator::shared();
    c.neighbours.browsers = browsers;
    auto daemonEnvironment = clients::PolicyClientEnvironment::ofThisProcess(c.layout);
    daemonEnvironment.browsers = browsers;
    c.daemon = std::make_shared<clients::PolicyClient>(c.transport, std::move(daemonEnvironment));

    engine::EngineClientEnvironment engineEnvironment;
    engineEnvironment.layout = c.layout;
    engineEnvironment.daemon = c.daemon;
    engineEnvironment.dispatcher = c.dispatcher;
    c.engineClient = std::make_shared<engine::EngineClient>(std::move(engineEnvironment));

    // Neighbours of later subsystems are composed here (model engine, model pack, browser
    // coordinator, maintenance coordinator, updates) before the session manager and backend.
    c.neighbours.stateStore = c.stateStore;
    c.neighbours.engineClient = c.engineClient;
    // The local model engine (its configuration and warm-up routes) and the model pack's download.
    c.neighbours.engine = std::make_shared<model::ComposedLlamaEngine>(model::LlamaEngine::shared());
    c.neighbours.downloads = model::ModelDownloadManager::shared();

    // The maintenance coordinator: the one gate between session starts and maintenance. It reaches the
    // session manager (made below) through `madeSession`; alerts run on the main queue, and its quit goes
    // through the delegate's normal termination path.
    const auto madeSession = std::make_shared<std::weak_ptr<session::SessionManager>>();

    // The update manager: one per process, checking and staging on its own queue; the coordinator
    // (made next) admits the installations it starts.
    auto updateEnvironment = update::UpdateManagerEnvironment::standard(c.layout);
    updateEnvironment.dispatcher = c.dispatcher;
    updateEnvironment.sessionRunning = [madeSession] {
        const auto manager = madeSession->lock();
        return manager && manager->snapshotRunning();
    };
    const auto updates = update::ApplicationUpdateManager::make(std::move(updateEnvironment));
    c.neighbours.updates = updates;

    c.neighbours.maintenance = update::PolicyMaintenanceCoordinator::create(maintenanceDependencies(c, madeSession));
    updates->setCoordinator(c.neighbours.maintenance);

    session::SessionManagerDependencies dependencies;
    dependencies.role = session::SessionManagerRole::application;
    dependencies.policy = c.daemon;
    dependencies.stateStore = c.stateStore;
    dependencies.browsers = c.neighbours.browsers;
    dependencies.engine = c.neighbours.engine;
    dependencies.engineClient = c.engineClient;
    dependencies.downloads = c.neighbours.downloads;
    dependencies.maintenance = c.neighbours.maintenance;
    dependencies.dispatcher = c.dispatcher;
    dependencies.uid = ::getuid();
    dependencies.canonicalPageURL = [](std::string_view url) { return browser::BrowserURL::canonical(url); };
    dependencies.modelDisplayName = std::string(model::ModelCatalog::visionDisplay);
    c.session = session::SessionManager::create(std::move(dependencies));
    *madeSession = c.session;
    browsers->attachSession(browser::sessionManagerClassification(c.session));
    c.backend = std::make_shared<app::QuenlithBackend>(c.session, c.neighbours);
    // The application serves the backend's GET and POST tables (application_get_routes.cpp,
    // application_post_routes.cpp); the routes the agent answers are forwarded from there.
    c.routes = app::SchemeBackend::of(c.backend);

    browser::LegacyBrowserArtifactCleanup::Environment cleanup;
    cleanup.layout = c.layout;
    c.delegateEnvironment.legacyBrowserArtifactCleanup = [cleanup] { browser::LegacyBrowserArtifactCleanup(cleanup).run(); };
    c.delegateEnvironment.installCurrentBrowserManifests = [cleanup] {
        browser::LegacyBrowserArtifactCleanup(cleanup).installCurrent();
    };
    c.delegateEnvironment.updates = c.neighbours.updates;
    c.delegateEnvironment.downloads = c.neighbours.downloads;
}

} // namespace quenlith::application
