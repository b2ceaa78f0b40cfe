// The coordinator's picture of running browsers and of the Safari extension, and the fix flows.
#include <cmath>

#include "browser/browser_catalog.hpp"
#include "browser/browser_coordinator.hpp"
#include "platform/dispatch/delay.hpp"

namespace quenlith::browser {

namespace {

constexpr auto kUserInitiated = platform::dispatch::QualityOfService::userInitiated;

} // namespace

// Takes a full new list of running browsers and swaps it in. A browser with a process not seen
// before gets a fresh connection window; the others keep the one they have. Timers hold a weak
// pointer, so a pending one does not keep the coordinator alive.
void BrowserCoordinator::discoveryChanged(const BrowserDiscoverySnapshot& snapshot) {
    const double now = uptime();
    // Launch times are boot-clock seconds; the age is measured on the same clock, never the wall clock.
    const double bootNow = static_cast<double>(continuousNow()) / 1e9;
    std::map<BrowserIdentity, std::vector<BrowserProcessIdentity>> grouping;
    for (const auto& p : snapshot.supported) {
        grouping[p.browser].push_back(p);
    }
    const std::weak_ptr<BrowserCoordinator> weak = weak_from_this();
    {
        platform::locks::LockGuard guard(lock_);
        const auto old = std::move(processes_);
        processes_ = grouping;
        for (const auto& [browser, list] : grouping) {
            const auto previous = old.find(browser);
            // Unchanged means that each process in the new list was already in the old one. From A
            // and B to A alone is unchanged, so a closing process does not restart the window;
            // from A to A and C is a change.
            const bool unchanged = previous != old.end() && std::all_of(list.begin(), list.end(), [&](const auto& p) {
                                       return std::find(previous->second.begin(), previous->second.end(), p) !=
                                              previous->second.end();
                                   });
            if (unchanged) {
                continue;
            }
            // Groups come into being through push_back above, so the list has at least one entry
            // and front() is valid.
            double earliest = list.front().launchTime;
            for (const auto& p : list) {
                earliest = std::min(earliest, p.launchTime);
            }
            double age = bootNow - earliest;
            // Written as a negation so that NaN also lands here, along with a launch time ahead of
            // the clock. The age then equals the whole handshake period, which leaves a delay of
            // zero.
            if (!(age >= 0)) {
                age = startupHandshake;
            }
            // Converts the launch moment to the uptime() scale. With bootNow 500, launch 497 and
            // now 120, the age is 3 and the browser counts as first seen at 117.
            const double firstSeen = now - age;
            firstSeenAt_[browser] = firstSeen;
            // Dropping the old token disarms a timer still queued for this browser, since
            // connectionWindowFired compares tokens.
            connectionWindowTasks_.erase(browser);
            if (phase_ == SessionPhase::active) {
                // The token matters by its address; the number inside is not read. A new
                // allocation marks this timer as the current one.
                auto token = std::make_shared<int>(0);
                connectionWindowTasks_[browser] = token;
                // Waits just for the rest of the window: a browser that has used 4 seconds of a 10
                // second window would get 6. An older browser gets zero, not a negative delay.
                deps_.dispatcher->globalQueue(kUserInitiated)
                    ->asyncAfter(platform::dispatch::delayOf(std::max(0.0, startupHandshake - age)), [weak, browser, firstSeen, token] {
                        if (auto self = weak.lock()) {
                            self->connectionWindowFired(browser, firstSeen, token);
                        }
                    });
            }
        }
        // A browser that is gone loses its first-seen time and its timer token, so a timer left
        // over from the earlier run cannot act on a later launch.
        for (const auto browser : allCases<BrowserIdentity>()) {
            if (!grouping.contains(browser)) {
                firstSeenAt_.erase(browser);
                connectionWindowTasks_.erase(browser);
            }
        }
    }
    afterReevaluation();
}

void BrowserCoordinator::connectionWindowFired(BrowserIdentity browser, double firstSeen,
                                               const std::shared_ptr<int>& token) {
    {
        platform::locks::LockGuard guard(lock_);
        const auto task = connectionWindowTasks_.find(browser);
        const auto seen = firstSeenAt_.find(browser);
        // Both the token and the first-seen time must still match, otherwise the browser quit or
        // its window was restarted after this timer was queued. The end() tests come first because
        // the later ones dereference the iterators.
        if (task == connectionWindowTasks_.end() || task->second != token || seen == firstSeenAt_.end() ||
            seen->second != firstSeen) {
            return;
        }
        connectionWindowTasks_.erase(task);
    }
    afterReevaluation();
}

// Asks for the extension's state, stores the answer, and pings the extension if Safari is running
// with it enabled. The callback may find the coordinator gone and then does nothing.
void BrowserCoordinator::refreshSafariState() {
    const std::weak_ptr<BrowserCoordinator> weak = weak_from_this();
    deps_.safari->state(safariExtensionIdentifier, [weak](std::optional<bool> enabled, std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        bool ping = false;
        {
            platform::locks::LockGuard guard(self->lock_);
            // An error is stored as disabled. Without one the value is kept as given, so it can
            // also be empty, and an empty value does not lead to a ping.
            self->safariEnabled_ = error ? std::optional<bool>(false) : enabled;
            const auto safari = self->processes_.find(BrowserIdentity::safari);
            ping = safari != self->processes_.end() && !safari->second.empty() && !error && enabled == true;
            // Cleared before the decision, so that a wait begun by an earlier refresh is void
            // whether or not a new ping follows.
            self->safariStatusTask_.reset();
            if (ping) {
                const double t = self->uptime();
                self->safariStatusRequestedAt_ = t;
                auto token = std::make_shared<int>(0);
                // Token and request time are set before the message goes out below, so that a
                // quick answer finds them in place and can clear them.
                self->safariStatusTask_ = token;
                self->deps_.dispatcher->globalQueue(kUserInitiated)
                    ->asyncAfter(platform::dispatch::delayOf(safariStatusWait), [weak, t, token] {
                        auto coordinator = weak.lock();
                        if (!coordinator) {
                            return;
                        }
                        {
                            platform::locks::LockGuard guard(coordinator->lock_);
                            // A hello or status from Safari clears both fields, which turns this
                            // timeout into a no-op. On a real timeout the token goes but the
                            // request time stays set.
                            if (coordinator->safariStatusTask_ != token || coordinator->safariStatusRequestedAt_ != t) {
                                return;
                            }
                            coordinator->safariStatusTask_.reset();
                        }
                        coordinator->afterReevaluation();
                    });
            } else {
                self->safariStatusRequestedAt_.reset();
            }
        }
        if (ping) {
            if (const auto failure = self->deps_.safari->sendMessage(safariStatusMessage, safariExtensionIdentifier)) {
                // A failed send is just logged; the timer is already queued and will still run the
                // reevaluation when the wait ends.
                self->log("[Quenlith][browser] Safari status dispatch failed: " + *failure);
            }
        }
        self->afterReevaluation();
    });
}

// Opens the place where the user can repair the given browser's connection. It returns false for
// an unknown browser, an application that can't be found or a missing add-on file, and otherwise
// passes on the result of the open call.
bool BrowserCoordinator::fix(const std::string& browserWord, const std::optional<std::string>& state) {
    const auto browser = fromRawValue<BrowserIdentity>(browserWord);
    if (!browser) {
        return false;
    }
    const auto row = BrowserCatalog::byIdentity().find(*browser);
    if (row == BrowserCatalog::byIdentity().end()) {
        return false;
    }
    if (*browser == BrowserIdentity::safari) {
        return deps_.safari->showPreferences(safariExtensionIdentifier);
    }
    auto workspace = deps_.workspace ? deps_.workspace : platform::workspace::sharedWorkspace();
    std::optional<std::filesystem::path> application;
    // A running copy is preferred, so the page opens in the installation the user has open; the
    // lookup by bundle identifier follows if this finds none.
    for (const auto& app : workspace->runningApplications()) {
        if (!app.terminated && app.bundleIdentifier == row->second.macBundleIdentifier) {
            application = app.bundleURL;
            break;
        }
    }
    if (!application) {
        application = workspace->urlForApplication(row->second.macBundleIdentifier);
    }
    if (!application) {
        return false;
    }
    std::string page;
    const bool permissions = state == "permissions_required";
    switch (*browser) {
    case BrowserIdentity::firefox:
        if (permissions) {
            page = firefoxAddonsPage;
        } else {
            if (!deps_.firefoxAddon || !std::filesystem::is_regular_file(*deps_.firefoxAddon)) {
                return false;
            }
            page = deps_.firefoxAddon->string();
        }
        break;
    case BrowserIdentity::brave:
        page = permissions ? std::string(chromiumExtensionsPage) : std::string(BrowserCatalog::chromiumStoreURL);
        break;
    default:
        // Here the store page needs one of these two states, and no state at all leads to the
        // extensions page. Brave above is the reverse: it goes to the store unless permissions are
        // what is missing.
        if (state == "extension_required" || state == "extension_outdated") {
            page = row->second.setupURL.value_or(std::string(BrowserCatalog::chromiumStoreURL));
        } else {
            page = chromiumExtensionsPage;
        }
        break;
    }
    return workspace->open(page, *application);
}

} // namespace quenlith::browser
