#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/workspace/workspace_interface.hpp"

namespace quenlith::platform::workspace {

// The Linux workspace. Its running applications are this user's application-root processes whose
// image is a browser the code-signing stand-in vouches for (an installed browser at its vendor's
// root-owned path): the application root is the process whose parent runs no program of the same
// installation folder. An application's bundle identifier is the vouched browser's identifier and its
// location the vouched path; its launch date is its start identity in seconds (the boot clock, never
// the wall clock). Launches and exits are seen by polling /proc every `pollInterval` while anyone
// observes.
class SystemWorkspace final : public Workspace {
public:
    SystemWorkspace(layout::Layout layout, std::shared_ptr<dispatch::Dispatcher> dispatcher,
                    std::chrono::milliseconds pollInterval = std::chrono::seconds(1), uid_t uid = ::getuid());
    ~SystemWorkspace() override;

    std::vector<RunningApplication> runningApplications() const override;
    ObserverToken addObserver(WorkspaceEvent event, Observer observer) override;
    void removeObserver(ObserverToken token) override;
    std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const override;
    bool open(std::string_view url, const std::filesystem::path& application) override;

private:
    struct Observed {
        WorkspaceEvent event;
        Observer observer;
    };

    layout::Layout layout_;
    std::shared_ptr<dispatch::Dispatcher> dispatcher_;
    std::chrono::milliseconds pollInterval_;
    uid_t uid_;
    std::shared_ptr<dispatch::Queue> queue_;

    mutable locks::CheckedMutex mutex_;
    std::map<ObserverToken, Observed> observers_ GUARDED_BY(mutex_);
    ObserverToken nextToken_ GUARDED_BY(mutex_) = 1;
    std::shared_ptr<dispatch::Timer> timer_ GUARDED_BY(mutex_);
    // The applications the last poll saw, by (pid, start identity).
    std::map<std::pair<pid_t, std::int64_t>, RunningApplication> known_;

    void poll();
    void post(WorkspaceEvent event, const RunningApplication& application);
};

// The workspace of this process: the Linux workspace on the process's Layout and dispatcher.
std::shared_ptr<Workspace> sharedWorkspace();

} // namespace quenlith::platform::workspace
