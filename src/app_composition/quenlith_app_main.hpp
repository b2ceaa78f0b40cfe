#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_backend/quenlith_backend.hpp"
#include "app_backend/quenlith_scheme_handler.hpp"
#include "app_backend/widget_delegate.hpp"
#include "engine/engine_client.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/layout/layout.hpp"
#include "policy_clients/policy_client.hpp"
#include "session/session_manager.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::application {

// The application's composed parts, made once by `QuenlithAppMain::main` and kept for the process's
// life. A new neighbour is added here and in `compose` (quenlith_composition.cpp).
struct QuenlithComposition {
    platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
    std::vector<std::string> arguments;
    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher; // main queue on GLib's main context
    std::shared_ptr<storage::QuenlithStateStore> stateStore;
    std::shared_ptr<clients::PolicyXPCTransport> transport;
    std::shared_ptr<clients::PolicyClient> daemon;
    std::shared_ptr<engine::EngineClient> engineClient;
    std::shared_ptr<session::SessionManager> session;
    app::QuenlithBackendNeighbours neighbours;
    std::shared_ptr<app::QuenlithBackend> backend;
    // The "/api" routes this process serves to its web view: the backend's GET and POST tables.
    app::SchemeBackend routes;
    // Filled by `compose` for the delegate: launch steps and neighbours it calls.
    app::WidgetDelegateEnvironment delegateEnvironment;
    // The delegate, once made; the controller endpoint's act and the signals reach it weakly.
    std::weak_ptr<app::WidgetDelegate> delegate;
};

// Builds the daemon client, the engine client, the session manager and the backend (and whatever
// neighbours are composed) on `c.dispatcher`, with the controller endpoint's act on the quit path.
void compose(QuenlithComposition& c);

// The menu-bar application's entry.
struct QuenlithAppMain {
    static int main(int argc, char** argv);
};

} // namespace quenlith::application
