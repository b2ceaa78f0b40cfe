#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::platform::workspace {

// One running application as the workspace reports it.
struct RunningApplication {
    pid_t pid = 0;
    std::int64_t startIdentity = 0; // of the process (proc::startIdentity)
    std::optional<std::string> bundleIdentifier;
    std::optional<std::filesystem::path> bundleURL; // where the application is installed
    std::optional<double> launchDate;               // seconds on the boot clock
    bool terminated = false;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// What the workspace announces. Activations exist in the vocabulary but the Linux workspace never
// posts them: no desktop tells which application came to the front.
enum class WorkspaceEvent { didLaunchApplication, didTerminateApplication, didActivateApplication };

// The running applications and installed application locations, as browser protection uses them.
class Workspace {
public:
    using Observer = std::function<void(const RunningApplication& application)>;
    using ObserverToken = std::uint64_t;

    virtual ~Workspace() = default;

    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // `observer` runs on the thread that posts the event. Removing a token stops further calls (one
    // already running may finish).
    virtual ObserverToken addObserver(WorkspaceEvent event, Observer observer) = 0;
    virtual void removeObserver(ObserverToken token) = 0;
    // Where the application with this bundle identifier is installed; none when it is not installed.
    virtual std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const = 0;
    // Opens `url` with the application at `application`: its program starts with the URL as its
    // argument, detached from this process. False when it cannot be started.
    virtual bool open(std::string_view url, const std::filesystem::path& application) = 0;
};

} // namespace quenlith::platform::workspace
