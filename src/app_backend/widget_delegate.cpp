/*
 * Runs the desktop application around one shell window: launch wires the shell's events and the
 * timers to the delegate, and quit requests lead to one guarded exit. Status flows from the
 * session callback through a stored snapshot to the time entry, while page messages and navigation
 * requests are judged by the URL the window shows at that moment. Callbacks into the delegate hold
 * weak pointers, so a shared_ptr must own it before launch. With a web view present, quitting is
 * asynchronous, since the page first gets a chance to save its preferences.
 */
#include "app_backend/widget_delegate.hpp"

#include "app_backend/window_policy.hpp"
#include "platform/json/parse.hpp"

namespace quenlith::app {

using platform::dispatch::QualityOfService;
using platform::shell::Point;

// env_ is declared before logger_ and main_, so both read the moved-in environment rather than the
// emptied parameter.
WidgetDelegate::WidgetDelegate(WidgetDelegateEnvironment environment)
    : env_(std::move(environment)),
      logger_("com.quenlith.app", "app", env_.logSink ? env_.logSink : platform::log::systemSink()),
      main_(env_.dispatcher->mainQueue()) {}

WidgetDelegate::~WidgetDelegate() {
    if (statusTimer_) {
        statusTimer_->cancel();
    }
    if (menuTimer_) {
        menuTimer_->cancel();
    }
}

double WidgetDelegate::now() const {
    if (env_.now) {
        return env_.now();
    }
    return std::chrono::duration<double>(env_.dispatcher->now()).count();
}

void WidgetDelegate::applicationDidFinishLaunching() {
    if (env_.singleInstanceCheck && !env_.singleInstanceCheck()) {
        env_.exitNow(0);
        // exitNow may return, as a recorder in a test does; leaving here keeps this copy from
        // building a window or timers.
        return;
    }
    for (const auto& argument : env_.arguments) {
        if (argument == "--repair-model-pack") {
            startModelRepairDiagnostic();
            break;
        }
    }
    if (env_.observeReopen) {
        std::weak_ptr<WidgetDelegate> weak = weak_from_this();
        env_.observeReopen([weak] {
            if (const auto self = weak.lock()) {
                (void)self->applicationShouldHandleReopen();
            }
        });
        reopenObserved_ = true;
    }
    if (env_.legacyBrowserArtifactCleanup) {
        env_.legacyBrowserArtifactCleanup();
    }
    if (env_.updates) {
        // The task owns a share of the update manager and does not touch the delegate, so it can
        // finish after the delegate has gone.
        auto updates = env_.updates;
        env_.dispatcher->globalQueue(QualityOfService::utility)->async([updates] {
            updates->startLiveUpdates();
            updates->checkOnLaunch();
        });
    }
    buildWindow();
    env_.shell->centerAndPresent();
    buildStatusItem();

    std::weak_ptr<WidgetDelegate> weak = weak_from_this();
    statusTimer_ = env_.dispatcher->makeTimer(main_);
    statusTimer_->setEventHandler([weak] {
        if (const auto self = weak.lock()) {
            self->refreshStatus();
        }
    });
    statusTimer_->schedule(env_.statusInterval, env_.statusInterval);
    statusTimer_->resume();
    refreshStatus();
}

void WidgetDelegate::buildWindow() {
    std::weak_ptr<WidgetDelegate> weak = weak_from_this();
    platform::shell::WebViewHandlers handlers;
    handlers.scheme = std::string(QuenlithSchemeHandler::scheme);
    std::weak_ptr<QuenlithSchemeHandler> scheme = env_.schemeHandler;
    handlers.startSchemeTask = [scheme](std::shared_ptr<platform::shell::SchemeTask> task) {
        if (const auto handler = scheme.lock()) {
            handler->start(task);
        }
    };
    handlers.scriptMessage = [weak](const std::string& name, const std::optional<std::string>& body) {
        if (const auto self = weak.lock()) {
            self->scriptMessage(name, body);
        }
    };
    handlers.decideNavigation = [weak](const platform::shell::NavigationRequest& request) {
        // With the delegate gone the answer is false, so the navigation is refused.
        const auto self = weak.lock();
        return self && self->decideNavigation(request);
    };
    handlers.newWindowRequested = [weak](const std::optional<std::string>& url) {
        if (const auto self = weak.lock()) {
            self->newWindowRequested(url);
        }
    };
    handlers.closeRequested = [weak] {
        if (const auto self = weak.lock()) {
            self->requestQuit();
        }
    };
    handlers.becameActive = [weak] {
        if (const auto self = weak.lock()) {
            self->applicationDidBecomeActive();
        }
    };
    env_.shell->buildWindow(handlers, startURL);
}

void WidgetDelegate::buildStatusItem() {
    std::weak_ptr<WidgetDelegate> weak = weak_from_this();
    env_.shell->buildStatusItem(platform::shell::StatusItemHandlers{
        [weak] {
            if (const auto self = weak.lock()) {
                self->showQuenlithWindow();
            }
        },
        [weak] {
            if (const auto self = weak.lock()) {
                self->quitQuenlith();
            }
        },
    });
}

void WidgetDelegate::applicationDidBecomeActive() {
    if (env_.installCurrentBrowserManifests) {
        env_.installCurrentBrowserManifests();
    }
}

bool WidgetDelegate::applicationShouldHandleReopen() {
    showQuenlithWindow();
    return true;
}

void WidgetDelegate::endProcess() {
    // One quit can arrive here twice: in the frozen case applicationShouldTerminate calls this,
    // and requestQuit then does so again. The flag is set before the cleanup, so cleanup and exit
    // run once.
    if (ended_) {
        return;
    }
    ended_ = true;
    applicationWillTerminate();
    env_.exitNow(0);
}

// Answers terminateNow when there is no page to wait for. Otherwise it answers cancel, and the
// page's reply or the time limit, whichever comes first, ends the process later; a repeated
// request during the wait also gets cancel and starts no second flush.
WidgetDelegate::TerminateReply WidgetDelegate::applicationShouldTerminate() {
    if (env_.isFrozenForDataRemoval && env_.isFrozenForDataRemoval()) {
        endProcess();
        return TerminateReply::terminateNow;
    }
    if (!env_.shell->hasWebView()) {
        return TerminateReply::terminateNow;
    }
    if (terminationPreferenceFlushPending_) {
        return TerminateReply::cancel;
    }
    terminationPreferenceFlushPending_ = true;
    std::weak_ptr<WidgetDelegate> weak = weak_from_this();
    // Both the reply and the time limit call this; the first clears the flag, and the later one
    // finds it cleared and does nothing.
    const auto settle = [weak] {
        const auto self = weak.lock();
        if (!self || !self->terminationPreferenceFlushPending_) {
            return;
        }
        self->terminationPreferenceFlushPending_ = false;
        self->endProcess();
    };
    // The flush's result is ignored, so a failed save still ends the process. Posting the call
    // lets a caller on the main queue get its cancel first, even if the shell replies at once.
    main_->async([weak, settle] {
        if (const auto self = weak.lock()) {
            self->env_.shell->callFlushPreferences([settle](bool) { settle(); });
        }
    });
    main_->asyncAfter(env_.flushLimit, settle);
    return TerminateReply::cancel;
}

void WidgetDelegate::applicationWillTerminate() {
    if (terminationCleanupFinished_) {
        return;
    }
    // refreshStatus reads this flag, so a refresh arriving after the cleanup cannot start the time
    // entry's timer again.
    terminationCleanupFinished_ = true;
    if (statusTimer_) {
        statusTimer_->cancel();
        statusTimer_.reset();
    }
    if (menuTimer_) {
        menuTimer_->cancel();
        menuTimer_.reset();
    }
    if (reopenObserved_ && env_.stopObservingReopen) {
        env_.stopObservingReopen();
        reopenObserved_ = false;
    }
}

void WidgetDelegate::requestQuit() {
    if (applicationShouldTerminate() == TerminateReply::terminateNow) {
        endProcess();
    }
}

void WidgetDelegate::showQuenlithWindow() {
    env_.shell->showWindow();
    if (env_.updates) {
        env_.updates->checkOnLaunch();
    }
}

void WidgetDelegate::quitQuenlith() {
    // The window turns transparent first, because the process may live on up to the flush limit
    // while the page saves.
    env_.shell->setWindowOpacity(0);
    requestQuit();
}

// Takes window commands from the page. A message is dropped silently when the window shows
// something other than the start page, when its name differs, or when its body is not a JSON
// object with a string "action"; an unknown action does nothing.
void WidgetDelegate::scriptMessage(const std::string& name, const std::optional<std::string>& bodyJSON) {
    if (!isTrustedGUIFrame(env_.shell->currentURL()) || name != "windowControl" || !bodyJSON) {
        return;
    }
    const auto body = platform::json::parse(*bodyJSON);
    if (!body || !body->is_object()) {
        return;
    }
    const auto found = body->find("action");
    if (found == body->end() || !found->is_string()) {
        return;
    }
    const std::string action = found->get<std::string>();
    auto& shell = *env_.shell;
    if (action == "close") {
        dragInProgress_ = false;
        shell.setWindowOpacity(0);
        requestQuit();
    } else if (action == "minimize") {
        dragInProgress_ = false;
        shell.iconify();
    } else if (action == "background") {
        dragInProgress_ = false;
        shell.sendToBackground();
    } else if (action == "fullscreen") {
        dragInProgress_ = false;
        shell.toggleFullscreen();
    } else if (action == "dragStart") {
        // The message arrives after the press it reports, so the button may already be up, and
        // then no drag starts.
        if (shell.isFullscreen() || !shell.primaryButtonPressed()) {
            dragInProgress_ = false;
            return;
        }
        dragInitialMouse_ = shell.pointerLocation();
        dragInitialOrigin_ = shell.windowOrigin();
        dragInProgress_ = true;
        shell.beginMoveDrag();
    } else if (action == "dragMove") {
        if (dragInProgress_ && shell.primaryButtonPressed() && !shell.isFullscreen() && shell.isVisible()) {
            const Point mouse = shell.pointerLocation();
            // The window keeps its starting offset from the pointer: pressed at (500, 400) with
            // the origin at (100, 50), a pointer now at (520, 390) puts the origin at (120, 40).
            // Working from the start positions means a missed move leaves no lasting error.
            shell.moveWindow(Point{mouse.x + (dragInitialOrigin_.x - dragInitialMouse_.x),
                                   mouse.y + (dragInitialOrigin_.y - dragInitialMouse_.y)});
        } else {
            dragInProgress_ = false;
        }
    }
}

bool WidgetDelegate::decideNavigation(const platform::shell::NavigationRequest& request) {
    // The app:: prefix is needed because this method hides the free function of the same name. The
    // page now shown, not the requested URL, decides whether the source counts as the start page.
    const auto decision = app::decideNavigation(request, isTrustedGUIFrame(env_.shell->currentURL()));
    if (decision.openExternally && env_.openExternally) {
        env_.openExternally(*decision.openExternally);
    }
    return decision.allow;
}

void WidgetDelegate::newWindowRequested(const std::optional<std::string>& url) {
    if (const auto target = newWindowTarget(url, isTrustedGUIFrame(env_.shell->currentURL()));
        target && env_.openExternally) {
        env_.openExternally(*target);
    }
}

void WidgetDelegate::refreshStatus() {
    const auto refreshed = refreshedSnapshot(env_.sessionStatus(), now());
    if (!refreshed) {
        return;
    }
    snapshot_ = *refreshed;
    // No menu-open event exists here, so the time entry counts down on its own while a session runs.
    if (snapshot_.sessionSnapshot && !menuTimer_ && !terminationCleanupFinished_) {
        std::weak_ptr<WidgetDelegate> weak = weak_from_this();
        menuTimer_ = env_.dispatcher->makeTimer(main_);
        menuTimer_->setEventHandler([weak] {
            if (const auto self = weak.lock()) {
                self->updateTimeItem();
            }
        });
        menuTimer_->schedule(env_.timeEntryInterval, env_.timeEntryInterval);
        menuTimer_->resume();
    } else if (!snapshot_.sessionSnapshot && menuTimer_) {
        menuTimer_->cancel();
        menuTimer_.reset();
    }
    updateTimeItem();
}

void WidgetDelegate::updateTimeItem() {
    const auto title = timeItemTitle(snapshot_, now());
    env_.shell->setTimeEntry(title, title.value_or("Quenlith"));
}

void WidgetDelegate::startModelRepairDiagnostic() {
    if (!env_.downloads) {
        return;
    }
    env_.downloads->startDownload();
    std::weak_ptr<WidgetDelegate> weak = weak_from_this();
    // Polling runs on a utility queue, so the installed and status calls do not hold up the main
    // queue.
    env_.dispatcher->globalQueue(QualityOfService::utility)->async([weak] {
        if (const auto self = weak.lock()) {
            self->pollRepair();
        }
    });
}

// Checks once and, while the outcome is open, posts itself again after the poll interval, 500 ms
// by default. It stops when the model is installed, when the state is "error" or when the delegate
// is gone. A status without a readable state counts as still open, and the number of tries has no
// limit.
void WidgetDelegate::pollRepair() {
    if (env_.downloads->installed()) {
        logger_.info(repairVerifiedLine);
        logger_.info(repairReadyLine);
        return;
    }
    const auto status = env_.downloads->statusDict();
    if (status.is_object()) {
        const auto state = status.find("state");
        if (state != status.end() && state->is_string() && state->get<std::string>() == "error") {
            return;
        }
    }
    std::weak_ptr<WidgetDelegate> weak = weak_from_this();
    env_.dispatcher->globalQueue(QualityOfService::utility)->asyncAfter(env_.repairPollInterval, [weak] {
        if (const auto self = weak.lock()) {
            self->pollRepair();
        }
    });
}

} // namespace quenlith::app
