#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_enumerations.hpp"
#include "platform/workspace/running_applications.hpp"

namespace quenlith::browser {

// One running supported browser process.
struct BrowserProcessIdentity {
    BrowserIdentity browser = BrowserIdentity::chrome;
    pid_t pid = 0;
    // Seconds on the boot clock (the process's start identity / 10^6); never the wall clock, which the
    // user may set.
    double launchTime = 0;
    std::string bundleIdentifier;
    std::filesystem::path bundleURL; // the installed browser's location
    friend bool operator==(const BrowserProcessIdentity&, const BrowserProcessIdentity&) = default;
};

struct BrowserDiscoverySnapshot {
    // Sorted by browser word, then by pid.
    std::vector<BrowserProcessIdentity> supported;
    friend bool operator==(const BrowserDiscoverySnapshot&, const BrowserDiscoverySnapshot&) = default;
};

// The launch time of a running application: its process's start identity read now, else the launch
// date the workspace reported; none without either.
std::optional<double> browserProcessLaunchTime(const platform::workspace::RunningApplication& application);

// Follows the workspace's application launches, exits and activations and reports the running
// supported browsers. Has no lock of its own: refresh() and the notices run on whatever thread calls
// or posts them, and `update` and `safariActivated` must tolerate that.
class BrowserDiscovery {
public:
    using Update = std::function<void(const BrowserDiscoverySnapshot&)>;

    BrowserDiscovery(std::shared_ptr<platform::workspace::Workspace> workspace, Update update,
                     std::function<void()> safariActivated = {});
    ~BrowserDiscovery();
    BrowserDiscovery(const BrowserDiscovery&) = delete;
    BrowserDiscovery& operator=(const BrowserDiscovery&) = delete;

    // Registers for launches, exits and activations, then reports once. A second start does nothing.
    void start();
    // Builds the snapshot now and calls `update` with it on this thread.
    void refresh();
    // Stops following the workspace.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<platform::workspace::Workspace::ObserverToken> observers_;
};

} // namespace quenlith::browser
