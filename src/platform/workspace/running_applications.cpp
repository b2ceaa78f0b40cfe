/*
 * Lists the vouched browsers a user has running, reports their launches and exits, and finds or
 * starts a browser. runningApplications builds a fresh list from the process table; the first
 * addObserver keeps such a list as the baseline and starts a timer, and poll then compares each
 * new list with the one before and lets post hand out the differences. The mutex covers the
 * observers, the timer and the kept list. Observers are called after it is released, so a callback
 * may itself add or remove observers.
 */
#include "platform/proc/process_list.hpp"
#include "platform/workspace/running_applications.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/codesign/system_code.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/workspace/running_program.hpp"

namespace quenlith::platform::workspace {
namespace {

// The program a process runs, as its path; none when it cannot be read or was replaced since it
// started (then it is not the installed browser).
std::optional<std::filesystem::path> imagePath(const layout::Layout& layout, pid_t pid) {
    const auto program = runningProgram(pid, layout.root());
    if (!program || program->removed) {
        return std::nullopt;
    }
    return program->path;
}

// The vouched browser the process runs, checked on the very file it runs.
const codesign::VouchedBrowser* vouchedImage(const layout::Layout& layout, pid_t pid,
                                             const std::filesystem::path& image) {
    bool candidate = false;
    for (const auto& browser : codesign::vouchedBrowsers()) {
        // A cheap comparison of paths comes first, so a process that runs something else is let go
        // before its file is checked.
        candidate = candidate || image == layout.resolve(browser.path);
    }
    if (!candidate) {
        return nullptr;
    }
    const auto program = runningProgram(pid, layout.root(), true);
    // The process is looked at a second time and may have started another program since, so the
    // path must still be the one the caller saw.
    if (!program || program->removed || program->path != image || !program->status) {
        return nullptr;
    }
    return codesign::vouchedBrowserAt(layout, image, *program->status);
}

} // namespace

// The queue is made through the member dispatcher_, as the parameter has been moved from by then;
// dispatcher_ must stay declared before queue_.
SystemWorkspace::SystemWorkspace(layout::Layout layout, std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                 std::chrono::milliseconds pollInterval, uid_t uid)
    : layout_(std::move(layout)), dispatcher_(std::move(dispatcher)), pollInterval_(pollInterval), uid_(uid),
      queue_(dispatcher_->makeSerialQueue("com.quenlith.workspace", dispatch::QualityOfService::utility)) {}

SystemWorkspace::~SystemWorkspace() {
    std::shared_ptr<dispatch::Timer> timer;
    {
        locks::LockGuard guard(mutex_);
        // The timer is taken out under the lock but cancelled after it, and the wait below also
        // runs unlocked, because a poll in progress needs the same mutex to finish.
        timer = std::move(timer_);
        observers_.clear();
    }
    if (timer) {
        timer->cancel();
    }
    // Work already queued for the poll finishes before the queue is released.
    if (!queue_->isCurrent()) {
        // Only done from outside the queue: waiting for a serial queue from within its own work
        // would never end.
        queue_->sync([] {});
    }
}

std::vector<RunningApplication> SystemWorkspace::runningApplications() const {
    std::vector<RunningApplication> out;
    for (pid_t pid : proc::processIDs()) {
        const auto stat = proc::readProcessStat(pid);
        if (!stat || stat->isZombie() || stat->effectiveUID != uid_) {
            continue;
        }
        const auto image = imagePath(layout_, pid);
        if (!image) {
            continue;
        }
        const auto* browser = vouchedImage(layout_, pid, *image);
        if (browser == nullptr) {
            continue;
        }
        // A process whose parent runs a program of the same installation folder belongs to an
        // application already counted (a browser's helper processes).
        if (const auto parentImage = imagePath(layout_, stat->parentPid);
            parentImage && parentImage->parent_path() == image->parent_path()) {
            // A parent whose image cannot be read does not lead here, so its child counts as an
            // application of its own.
            continue;
        }
        const auto start = proc::startIdentityFromTicks(stat->startTicks);
        // The start identity is half of the key by which poll tells processes apart, so an
        // application without one is not listed.
        if (!start) {
            continue;
        }
        RunningApplication app;
        app.pid = pid;
        app.startIdentity = *start;
        app.bundleIdentifier = std::string(browser->identifier);
        app.bundleURL = *image;
        // The start identity counts microseconds: 2500000 becomes 2.5 seconds.
        app.launchDate = static_cast<double>(*start) / 1e6;
        out.push_back(std::move(app));
    }
    return out;
}

Workspace::ObserverToken SystemWorkspace::addObserver(WorkspaceEvent event, Observer observer) {
    locks::LockGuard guard(mutex_);
    const ObserverToken token = nextToken_++;
    observers_.emplace(token, Observed{event, std::move(observer)});
    if (!timer_) {
        // The first observer: learn what runs now, then report only changes.
        known_.clear();
        // The baseline must be complete before the timer runs, or the first poll would report each
        // browser already open as launched. The mutex is held during this scan, which works
        // because runningApplications does not take it.
        for (auto& app : runningApplications()) {
            known_.emplace(std::pair(app.pid, app.startIdentity), std::move(app));
        }
        timer_ = dispatcher_->makeTimer(queue_);
        timer_->setEventHandler([this] { poll(); });
        timer_->schedule(pollInterval_, pollInterval_);
        timer_->resume();
    }
    return token;
}

void SystemWorkspace::removeObserver(ObserverToken token) {
    std::shared_ptr<dispatch::Timer> stopped;
    {
        locks::LockGuard guard(mutex_);
        observers_.erase(token);
        if (observers_.empty()) {
            // Moving the timer out leaves timer_ null, which makes the next addObserver take a new
            // baseline.
            stopped = std::move(timer_);
        }
    }
    if (stopped) {
        stopped->cancel();
    }
}

void SystemWorkspace::poll() {
    // Keyed by pid and start identity, so a pid reused between two polls shows up as one exit and
    // one launch. A browser that starts and ends between two polls is not seen.
    std::map<std::pair<pid_t, std::int64_t>, RunningApplication> now;
    for (auto& app : runningApplications()) {
        now.emplace(std::pair(app.pid, app.startIdentity), std::move(app));
    }
    std::vector<RunningApplication> launched;
    std::vector<RunningApplication> terminated;
    {
        locks::LockGuard guard(mutex_);
        for (const auto& [key, app] : now) {
            if (!known_.contains(key)) {
                launched.push_back(app);
            }
        }
        for (const auto& [key, app] : known_) {
            if (!now.contains(key)) {
                terminated.push_back(app);
                terminated.back().terminated = true;
            }
        }
        // Replaced under the same lock as the comparison, so the next poll starts from exactly the
        // list compared here.
        known_ = std::move(now);
    }
    // Exits go out first, so a browser restarted within one interval is seen to end before it
    // starts again.
    for (const auto& app : terminated) {
        post(WorkspaceEvent::didTerminateApplication, app);
    }
    for (const auto& app : launched) {
        post(WorkspaceEvent::didLaunchApplication, app);
    }
}

void SystemWorkspace::post(WorkspaceEvent event, const RunningApplication& application) {
    // The matching observers are copied so that they can be called without the lock. One removed
    // after the copy was made can still receive this event.
    std::vector<Observer> targets;
    {
        locks::LockGuard guard(mutex_);
        for (const auto& [token, observed] : observers_) {
            if (observed.event == event) {
                targets.push_back(observed.observer);
            }
        }
    }
    for (const auto& observer : targets) {
        observer(application);
    }
}

std::optional<std::filesystem::path> SystemWorkspace::urlForApplication(std::string_view bundleIdentifier) const {
    for (const auto& browser : codesign::vouchedBrowsers()) {
        if (browser.identifier != bundleIdentifier) {
            continue;
        }
        const auto path = layout_.resolve(browser.path);
        struct stat st {};
        // A browser that is absent or not vouched for does not end the search; a later one with
        // the same identifier may still match.
        if (::stat(path.c_str(), &st) == 0 && codesign::vouchedBrowserAt(layout_, path, st) != nullptr) {
            return path;
        }
    }
    return std::nullopt;
}

// The result tells whether the process was started, not whether the browser showed the page.
bool SystemWorkspace::open(std::string_view url, const std::filesystem::path& application) {
    proc::ChildOptions options;
    options.environment = std::nullopt; // the browser needs the session's display and bus
    options.newSession = true;
    // The child is left running; a background reaper collects it when it ends.
    return proc::spawnChild(application, {std::string(url)}, options).has_value();
}

std::shared_ptr<Workspace> sharedWorkspace() {
    // The shared pointer is allocated and never freed, so the workspace's destructor does not run
    // while the process exits and static objects are being torn down.
    static const std::shared_ptr<Workspace>& workspace = *new std::shared_ptr<Workspace>(
        std::make_shared<SystemWorkspace>(layout::Layout::fromEnvironment(), dispatch::systemDispatcher()));
    return workspace;
}

} // namespace quenlith::platform::workspace
