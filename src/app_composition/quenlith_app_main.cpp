#include "app_composition/quenlith_app_main.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app_backend/quenlith_scheme_handler.hpp"
#include "app_backend/single_instance.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/dispatch/program_end.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/shell/default_handler.hpp"
#include "platform/shell/glib_dispatcher.hpp"
#include "platform/shell/gtk_application_shell.hpp"
#include "platform/shell/reopen_signal.hpp"
#include "platform/workspace/bundle_copies.hpp"
#include "policy_clients/policy_client.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::application {
namespace {

// Why the application cannot start as the user's one state writer: already open, or the folder (or
// file) that stopped it and why.
std::string writerRefusal(const storage::QuenlithSafeStorageError& error) {
    if (storage::QuenlithSafeStorage::guiWriterIsElsewhere(error)) {
        return "Quenlith is already open.\n";
    }
    return "Quenlith cannot keep its state: " + error.description() + "\n";
}


std::string bundleIdentifier() {
    if (const auto bundle = platform::bundle::mainBundle()) {
        if (const auto info = platform::bundle::readInfoPlist(*bundle); info && info->is_object()) {
            const auto found = info->find("CFBundleIdentifier");
            if (found != info->end() && found->is_string()) {
                return found->get<std::string>();
            }
        }
    }
    return app::kApplicationBundleIdentifier;
}

// The bundle's "LargeIcon" PNG, or the icon its Info.plist names.
std::optional<std::filesystem::path> iconSource() {
    const auto bundle = platform::bundle::mainBundle();
    if (!bundle) {
        return std::nullopt;
    }
    const auto resources = platform::bundle::resourcesFolder(*bundle);
    std::error_code error;
    if (std::filesystem::is_regular_file(resources / "LargeIcon.png", error)) {
        return resources / "LargeIcon.png";
    }
    if (const auto info = platform::bundle::readInfoPlist(*bundle); info && info->is_object()) {
        const auto found = info->find("CFBundleIconFile");
        if (found != info->end() && found->is_string()) {
            std::filesystem::path icon = resources / found->get<std::string>();
            if (!icon.has_extension()) {
                icon += ".png";
            }
            if (std::filesystem::is_regular_file(icon, error)) {
                return icon;
            }
        }
    }
    return std::nullopt;
}

} // namespace

int QuenlithAppMain::main(int argc, char** argv) {
    auto* c = new QuenlithComposition(); // lives until the process ends
    for (int i = 0; i < argc; ++i) {
        c->arguments.emplace_back(argv[i]);
    }
    // Nothing runs yet on these paths: the process leaves at once (the GUI writer lock goes with it).
    if (auto writer = storage::QuenlithSafeStorage(c->layout).acquireGUIWriter(); !writer) {
        std::fputs(writerRefusal(writer.error()).c_str(), stderr);
        platform::dispatch::ProgramEnd::exitAtOnce(1);
    }
    if (!platform::shell::GtkApplicationShell::initialize()) {
        std::fputs("Quenlith needs a graphical display (DISPLAY or WAYLAND_DISPLAY).\n", stderr);
        platform::dispatch::ProgramEnd::exitAtOnce(1);
    }
    c->dispatcher = std::make_shared<platform::shell::GLibDispatcher>(platform::dispatch::systemDispatcher());
    compose(*c);

    const std::string identifier = bundleIdentifier();
    auto reopen = std::make_shared<platform::shell::ReopenSignal>();
    const auto iconFolder = c->layout.resolveForUser(::getuid(), "~/Library/Caches/com.quenlith.app/status-icon");
    auto shell = std::make_shared<platform::shell::GtkApplicationShell>(platform::shell::GtkShellOptions{
        iconFolder ? iconSource() : std::nullopt, iconFolder.value_or(std::filesystem::path()), nullptr});
    auto scheme = std::make_shared<app::QuenlithSchemeHandler>(app::QuenlithSchemeHandler::defaultGUIRoot(),
                                                               c->routes, c->dispatcher);

    app::WidgetDelegateEnvironment& env = c->delegateEnvironment;
    env.shell = shell;
    env.dispatcher = c->dispatcher;
    env.schemeHandler = scheme;
    env.sessionStatus = [session = c->session] { return session->getStatus(); };
    env.isFrozenForDataRemoval = [store = c->stateStore] { return store->isFrozenForDataRemoval(); };
    // The main loop ends; the program's end follows it below.
    env.exitNow = [dispatcher = c->dispatcher](int status) { dispatcher->exitMain(status); };
    env.openExternally = [](const std::string& url) { platform::shell::openWithDefaultHandler(url); };
    env.arguments = c->arguments;
    // Another copy is not dumpable, so this one may not read its image: Guardian reads it (a copy of the
    // application runs under the same command name as this one; other programs are not asked about).
    const platform::workspace::SealedImage copyImage = [daemon = c->daemon](pid_t pid, std::int64_t start)
        -> std::optional<std::filesystem::path> {
        const auto own = platform::proc::readProcessStat(::getpid());
        const auto other = platform::proc::readProcessStat(pid);
        if (!daemon || !own || !other || other->command != own->command) {
            return std::nullopt;
        }
        const auto vouched = daemon->checkUserPeer(
            platform::xpc::PeerIdentity{pid, other->effectiveUID, other->effectiveGID, start},
            std::string(app::kApplicationBundleIdentifier));
        if (!vouched) {
            return std::nullopt;
        }
        return std::filesystem::path(platform::proc::withoutRemovedImageMark(vouched->executable.string()));
    };
    env.singleInstanceCheck = [identifier, copyImage] {
        // The installed application runs in a process whose parent keeps the product's group for it
        // (platform::proc::startInterfaceProcessFromExec): that parent is this copy, not another.
        auto copies = platform::workspace::runningCopiesOfBundle(identifier, ::getuid(), copyImage);
        std::erase_if(copies, [keeper = ::getppid()](const auto& copy) { return copy.pid == keeper; });
        const auto target = app::singleInstanceHandOver(::getpid(), copies);
        if (!target) {
            return true;
        }
        platform::shell::ReopenSignal::post();
        return false;
    };
    env.observeReopen = [reopen](std::function<void()> onReopen) { reopen->observe(std::move(onReopen)); };
    env.stopObservingReopen = [reopen] { reopen->stopObserving(); };

    auto delegate = std::make_shared<app::WidgetDelegate>(env);
    c->delegate = delegate;

    auto main = c->dispatcher->mainQueue();
    std::weak_ptr<app::WidgetDelegate> weak = delegate;
    const auto quit = [weak] {
        if (const auto d = weak.lock()) {
            d->requestQuit();
        }
    };
    // SIGTERM and SIGINT reach the main queue through GLib's handler (glib_dispatcher.hpp).
    auto terminate = c->dispatcher->makeSignalSource(SIGTERM, main, quit);
    auto interrupt = c->dispatcher->makeSignalSource(SIGINT, main, quit);
    main->async([delegate] { delegate->applicationDidFinishLaunching(); });
    const int status = c->dispatcher->runMain();

    platform::dispatch::ProgramEnd end(c->dispatcher);
    end.stopFirst([terminate, interrupt] {
        terminate->cancel();
        interrupt->cancel();
    });
    end.stopFirst([delegate] { delegate->applicationWillTerminate(); }); // its timers and the reopen watch
    end.afterWorkers([shell] { shell->closeWindow(); });
    // Released newest first: what the entry made here, then the composition's own parts in the reverse
    // of their making.
    end.own(std::shared_ptr<QuenlithComposition>(c));
    end.own(std::move(shell));
    end.own(std::move(scheme));
    end.own(std::move(reopen));
    end.own(std::move(delegate));
    end.exit(status);
}

} // namespace quenlith::application
