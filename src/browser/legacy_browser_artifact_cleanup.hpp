#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "platform/workspace/running_applications.hpp"
#include "policy_browser_catalog/native_messaging_hosts.hpp"

namespace quenlith::browser {

// Keeps the native-messaging manifest in place for every installed supported browser and, once per
// application launch, removes what older builds left behind: their launch agent definition, their
// per-user executables, manifests under the old host name, and a Safari extension process still
// running from an application build that was replaced. Works on the current user's home folder and
// processes; reports nothing to its caller.
class LegacyBrowserArtifactCleanup {
public:
    static constexpr std::string_view launchAgentLabel = "com.quenlith.engine";
    static constexpr std::array<std::string_view, 2> oldNames{"QuenlithEngine", "QuenlithBrowserHost"};
    static constexpr std::string_view manifestName = NativeMessagingHosts::legacyManifestName;
    static constexpr std::string_view currentManifestName = NativeMessagingHosts::manifestName;
    // The two manifests in the application bundle's resources folder.
    static constexpr std::string_view chromiumResourceName = "com.quenlith.browser.chromium.json";
    static constexpr std::string_view firefoxResourceName = "com.quenlith.browser.firefox.json";
    static constexpr std::string_view safariExtensionName = "Quenlith Safari Web Extension";

    struct Environment {
        platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
        uid_t uid = ::getuid();
        // The running application's bundle; by default the bundle of this program.
        std::optional<std::filesystem::path> applicationBundle;
        // Tells which browsers are installed; by default the process's workspace.
        std::shared_ptr<platform::workspace::Workspace> workspace;
        std::shared_ptr<platform::log::Sink> logSink;
    };

    // The default environment: this user, this process's bundle and workspace.
    LegacyBrowserArtifactCleanup();
    explicit LegacyBrowserArtifactCleanup(Environment environment);

    // The launch-time clean-up, then installCurrent(), then the retained Safari extension is ended.
    void run() const;
    // Writes the current manifest, for every installed browser with a manifest folder, when the
    // application runs from exactly its installed location.
    void installCurrent() const;
    // Deletes the current manifest from every browser folder where it exists.
    void removeCurrent() const;

    // A bundle in the applications folder, or in a staging folder ".quenlith-stage-<lowercase UUID>"
    // directly inside it.
    bool isRecognizedApplication(const std::filesystem::path& bundle) const;
    // "Quenlith Safari Web Extension" inside "Quenlith Safari Web Extension.appex/Contents/MacOS" in
    // the "Contents/PlugIns" of a recognised "Quenlith.app".
    bool isRecognizedSafariExtension(const std::filesystem::path& executable) const;

private:
    Environment environment_;
    std::optional<std::filesystem::path> home_;
    platform::log::Logger logger_;

    void install(const std::string& bytes, const std::filesystem::path& folder) const;
    void terminateRetainedSafariExtensionFromPriorAppBuild() const;
};

} // namespace quenlith::browser
