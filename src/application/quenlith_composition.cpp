#include <unistd.h>

#include "application/quenlith_app_main.hpp"
#include "platform/bundle/running_bundle.hpp"

namespace quenlith::application {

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
    c.daemon = std::make_shared<clients::PolicyClient>(c.transport, clients::PolicyClientEnvironment::ofThisProcess(c.layout));

    engine::EngineClientEnvironment engineEnvironment;
    engineEnvironment.layout = c.layout;
    engineEnvironment.daemon = c.daemon;
    engineEnvironment.dispatcher = c.dispatcher;
    c.engineClient = std::make_shared<engine::EngineClient>(std::move(engineEnvironment));

    // Neighbours of later subsystems are composed here (model engine, model pack, browser
    // coordinator, maintenance coordinator, updates) before the session manager and backend.
    c.neighbours.stateStore = c.stateStore;
    c.neighbours.engineClient = c.engineClient;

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
    c.session = session::SessionManager::create(std::move(dependencies));
    c.backend = std::make_shared<app::QuenlithBackend>(c.session, c.neighbours);

    c.delegateEnvironment.updates = c.neighbours.updates;
    c.delegateEnvironment.downloads = c.neighbours.downloads;
}

} // namespace quenlith::application
