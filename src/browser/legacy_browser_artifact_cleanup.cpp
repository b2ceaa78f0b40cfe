/*
 * Deletes leftover per-user files, writes the native-messaging manifests and asks matching Safari
 * extension processes to end. The constructor settles the bundle, workspace and home folder once,
 * and the other methods only read them. run deletes first, then installs, then signals. The path
 * checks work on the text of a path alone, and the process scan uses them to choose whom to
 * signal. Everything is best effort: a step that fails is passed over, and only a failed manifest
 * write is logged.
 */
#include "platform/proc/process_list.hpp"
#include "browser/legacy_browser_artifact_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "browser/browser_catalog.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/fs/replace_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/proc/pidfd.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::browser {
namespace {

constexpr std::string_view kStagePrefix = ".quenlith-stage-";

// Removes `path` when it exists (links followed for the test); failures are ignored.
void removeIfPresent(const std::filesystem::path& path) {
    // The existence test follows links but the removal does not: a link to an existing file is
    // itself deleted and its target stays, while a dangling link is left in place.
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        std::filesystem::remove(path, error);
    }
}

// None means the file could not be read. An empty file gives an empty string instead, which
// installCurrent accepts as content.
std::optional<std::string> readResource(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes.str();
}


} // namespace

LegacyBrowserArtifactCleanup::LegacyBrowserArtifactCleanup() : LegacyBrowserArtifactCleanup(Environment{}) {}

// logger_ reads the sink from environment_, not from the parameter, which has been moved from by
// then. This relies on environment_ being declared before logger_. Values supplied by the caller
// are kept, and only the missing ones get defaults. Without a home folder home_ stays empty, and
// the manifest steps do nothing.
LegacyBrowserArtifactCleanup::LegacyBrowserArtifactCleanup(Environment environment)
    : environment_(std::move(environment)),
      logger_("com.quenlith.app", "browser",
              environment_.logSink ? environment_.logSink : platform::log::systemSink()) {
    if (!environment_.applicationBundle) {
        environment_.applicationBundle = platform::bundle::mainBundle();
    }
    if (!environment_.workspace) {
        environment_.workspace = platform::workspace::sharedWorkspace();
    }
    if (auto home = environment_.layout.homeOf(environment_.uid)) {
        home_ = *home;
    }
}

void LegacyBrowserArtifactCleanup::run() const {
    const auto& layout = environment_.layout;
    const auto uid = environment_.uid;
    if (auto agent = layout.resolveForUser(uid, "~/Library/LaunchAgents/" + std::string(launchAgentLabel) + ".plist")) {
        removeIfPresent(*agent);
    }
    if (home_) {
        for (const auto& row : NativeMessagingHosts::folders()) {
            removeIfPresent(*home_ / row.folder / manifestName);
        }
    }
    for (const char* folder : {"~/Library/Application Support/Quenlith", "~/Library/Application Support/Quenlith/bin"}) {
        const auto resolved = layout.resolveForUser(uid, folder);
        if (!resolved) {
            continue;
        }
        for (const auto name : oldNames) {
            // Only a regular file of that name: a folder or a link stays.
            const auto path = *resolved / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                ::unlink(path.c_str());
            }
        }
    }
    // Installing may stop early, for example when the application runs from another location; the
    // extension processes are looked for regardless.
    installCurrent();
    terminateRetainedSafariExtensionFromPriorAppBuild();
}

void LegacyBrowserArtifactCleanup::installCurrent() const {
    // Both sides are compared as normalised text, without resolving links. A copy started from a
    // staging folder therefore writes nothing, and a trailing slash on the bundle path also makes
    // the two unequal.
    const auto installed = environment_.layout.resolve("/Applications/Quenlith.app").lexically_normal();
    if (!environment_.applicationBundle || environment_.applicationBundle->lexically_normal() != installed || !home_) {
        return;
    }
    const auto resources = platform::bundle::resourcesFolder(installed);
    const auto chromium = readResource(resources / chromiumResourceName);
    const auto firefox = readResource(resources / firefoxResourceName);
    // Both resources are read before anything is written, so a bundle lacking one of them changes
    // no browser's manifest.
    if (!chromium || !firefox) {
        return;
    }
    for (const auto& browser : BrowserCatalog::browsers()) {
        if (!browser.nativeManifestDirectory) {
            continue;
        }
        if (!environment_.workspace->urlForApplication(browser.macBundleIdentifier)) {
            continue; // not installed: no folder is made for it
        }
        install(browser.family == BrowserFamily::firefox ? *firefox : *chromium,
                *home_ / *browser.nativeManifestDirectory);
    }
}

// Creating a folder that already exists is no error. The file is replaced relative to the opened
// folder, and only if both earlier steps succeeded. A failure is logged and not returned, so the
// caller's loop goes on to the next browser.
void LegacyBrowserArtifactCleanup::install(const std::string& bytes, const std::filesystem::path& folder) const {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    platform::fs::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A browser never reads a half-written manifest: a new file renamed into place.
    if (error || !directory ||
        !platform::fs::replaceFileAt(directory.get(), std::string(currentManifestName), bytes, 0600)) {
        logger_.error("[Quenlith] Could not install native-messaging manifest in " + folder.string());
    }
}

// Walks the whole folder table without asking the workspace, so the manifest of a browser
// uninstalled since is deleted too.
void LegacyBrowserArtifactCleanup::removeCurrent() const {
    if (!home_) {
        return;
    }
    for (const auto& row : NativeMessagingHosts::folders()) {
        removeIfPresent(*home_ / row.folder / currentManifestName);
    }
}

// Looks only at where the bundle lies, not at its own name; isRecognizedSafariExtension has
// matched that before it calls. "/Applications/Other/Quenlith.app" fails because "Other" lacks the
// staging prefix, and ".." parts are folded away before the comparison.
bool LegacyBrowserArtifactCleanup::isRecognizedApplication(const std::filesystem::path& bundle) const {
    const auto applications = environment_.layout.resolve("/Applications").lexically_normal();
    const auto normal = bundle.lexically_normal();
    const auto parent = normal.parent_path();
    if (parent == applications) {
        return true;
    }
    if (parent.parent_path() != applications) {
        return false;
    }
    const std::string name = parent.filename().string();
    if (!name.starts_with(kStagePrefix)) {
        return false;
    }
    // The canonical lowercase text of a UUID, exactly.
    return policy::PolicyValidation::isCanonicalUUID(std::string_view(name).substr(kStagePrefix.size()));
}

bool LegacyBrowserArtifactCleanup::isRecognizedSafariExtension(const std::filesystem::path& executable) const {
    auto path = executable.lexically_normal();
    // Listed from the executable upwards. Each match moves path one folder up, so when the last
    // name is reached path is the bundle itself, ready for isRecognizedApplication. One differing
    // name anywhere refuses the whole path.
    const std::string expected[] = {std::string(safariExtensionName), "MacOS", "Contents",
                                    std::string(safariExtensionName) + ".appex", "PlugIns", "Contents", "Quenlith.app"};
    for (const auto& name : expected) {
        if (path.filename() != name) {
            return false;
        }
        if (name == "Quenlith.app") {
            return isRecognizedApplication(path);
        }
        path = path.parent_path();
    }
    return false;
}

void LegacyBrowserArtifactCleanup::terminateRetainedSafariExtensionFromPriorAppBuild() const {
    for (const pid_t pid : platform::proc::processIDs()) {
        const auto stat = platform::proc::readProcessStat(pid);
        // A process may have exited since the list was taken, in which case there is nothing to
        // read. The real user ID is compared, so processes of other users are passed over.
        if (!stat || stat->realUID != environment_.uid) {
            continue;
        }
        std::error_code error;
        std::string image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
        if (error || image.empty()) {
            continue;
        }
        // The build that was replaced: its file is gone, the path it ran from is what counts.
        if (!isRecognizedSafariExtension(std::filesystem::path(platform::proc::withoutRemovedImageMark(image)))) {
            continue;
        }
        // Through a pidfd, so a pid reused meanwhile is never signalled; the process is checked once
        // more while the pidfd holds it.
        const auto pidfd = platform::proc::openPidfd(pid);
        // Equal start ticks show that the pidfd refers to the process whose path was checked. If
        // that one started at tick 900 and its pid now belongs to one started at 1500, nothing is
        // sent. SIGTERM is only a request, and its outcome is not awaited.
        const auto again = platform::proc::readProcessStat(pid);
        if (pidfd && again && again->startTicks == stat->startTicks) {
            platform::proc::signalPidfd(pidfd->get(), SIGTERM);
        }
    }
}

} // namespace quenlith::browser
