#include "browser/browser_discovery.hpp"

#include <algorithm>

#include "browser/browser_catalog.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::browser {

namespace ws = platform::workspace;

struct BrowserDiscovery::State {
    std::shared_ptr<ws::Workspace> workspace;
    Update update;
    std::function<void()> safariActivated;

    void refresh() const {
        BrowserDiscoverySnapshot snapshot;
        for (const auto& app : workspace->runningApplications()) {
            if (app.terminated || !app.bundleIdentifier || !app.bundleURL) {
                continue;
            }
            const auto row = BrowserCatalog::byBundleID().find(*app.bundleIdentifier);
            if (row == BrowserCatalog::byBundleID().end()) {
                continue;
            }
            const auto launchTime = browserProcessLaunchTime(app);
            if (!launchTime) {
                continue;
            }
            snapshot.supported.push_back(BrowserProcessIdentity{row->second.identity, app.pid, *launchTime,
                                                                *app.bundleIdentifier,
                                                                app.bundleURL->lexically_normal()});
        }
        std::stable_sort(snapshot.supported.begin(), snapshot.supported.end(),
                         [](const BrowserProcessIdentity& a, const BrowserProcessIdentity& b) {
                             const auto wa = rawValue(a.browser);
                             const auto wb = rawValue(b.browser);
                             return wa != wb ? wa < wb : a.pid < b.pid;
                         });
        update(snapshot);
    }

    void activated(const ws::RunningApplication& app) const {
        if (safariActivated && app.bundleIdentifier == BrowserCatalog::byIdentity().at(BrowserIdentity::safari).macBundleIdentifier) {
            safariActivated();
        }
    }
};

std::optional<double> browserProcessLaunchTime(const ws::RunningApplication& application) {
    if (const auto start = platform::proc::startIdentity(application.pid);
        start && (application.startIdentity == 0 || *start == application.startIdentity)) {
        return static_cast<double>(*start) / 1e6;
    }
    return application.launchDate;
}

BrowserDiscovery::BrowserDiscovery(std::shared_ptr<ws::Workspace> workspace, Update update,
                                   std::function<void()> safariActivated)
    : state_(std::make_shared<State>(State{std::move(workspace), std::move(update), std::move(safariActivated)})) {}

BrowserDiscovery::~BrowserDiscovery() { stop(); }

void BrowserDiscovery::start() {
    if (!observers_.empty()) {
        return;
    }
    const std::weak_ptr<State> weak = state_;
    auto& workspace = *state_->workspace;
    observers_.push_back(workspace.addObserver(ws::WorkspaceEvent::didLaunchApplication, [weak](const auto&) {
        if (auto state = weak.lock()) {
            state->refresh();
        }
    }));
    observers_.push_back(workspace.addObserver(ws::WorkspaceEvent::didTerminateApplication, [weak](const auto&) {
        if (auto state = weak.lock()) {
            state->refresh();
        }
    }));
    observers_.push_back(workspace.addObserver(ws::WorkspaceEvent::didActivateApplication, [weak](const auto& app) {
        if (auto state = weak.lock()) {
            state->activated(app);
        }
    }));
    refresh();
}

void BrowserDiscovery::refresh() { state_->refresh(); }

void BrowserDiscovery::stop() {
    for (const auto token : observers_) {
        state_->workspace->removeObserver(token);
    }
    observers_.clear();
}

} // namespace quenlith::browser
