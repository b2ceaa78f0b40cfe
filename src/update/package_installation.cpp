/*
 * Carries an update from the request in the application to the reopened new release. start runs in
 * the application and launches the helper; install runs in the helper and takes the request
 * through installSteps, whose order matters: manifest, eligibility, package digest, administrator
 * script, then complete. Each step hands its error straight back, so the script is reached only
 * when all the earlier checks have passed. install turns the result into an exit status and, if
 * the application has gone, into an alert.
 */
#include "update/package_installation.hpp"

#include <unistd.h>

#include "platform/bundle/running_bundle.hpp"
#include "platform/privileged/administrator_script.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::update::QuenlithPackageUpdate {
namespace {

using StableRegularFile = storage::QuenlithProtectionComponentsVerifier::StableRegularFile;

// Shown for every script answer other than "installed" and "cancelled", including the empty one
// that stands for no administrator runner.
constexpr std::string_view kUpdateNotFinished =
    "The update could not finish. Retry installation from Settings. If recovery is needed, the next attempt may "
    "restore the previous installation first.";

// Compares against the ASCII digits directly, so a char with a negative value is simply no digit;
// std::isdigit would need a cast first.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The verified manifest, the request checked as the helper gets it.
Result<storage::QuenlithSignedManifest> verifiedManifest(const std::filesystem::path& manifestURL,
                                                         const PackageUpdateServices& services) {
    // The helper must run as an ordinary user with equal real and effective ids, because this uid
    // is also what the files are opened for and what the script is built with.
    const uid_t user = ::getuid();
    if (user == 0 || user != ::geteuid() || manifestURL.filename() != "manifest.json") {
        return std::unexpected(Error::invalid("The update request is invalid."));
    }
    auto file = StableRegularFile::open(manifestURL, user,
                                        static_cast<std::int64_t>(storage::QuenlithSignedManifestVerifier::maximumManifestBytes));
    if (!file) {
        return std::unexpected(file.error());
    }
    auto bytes = file->read();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // Verification comes before the freshness check, so the dates judged there belong to a
    // manifest that one of the update keys has signed.
    auto manifest = storage::QuenlithSignedManifestVerifier::verify(*bytes, services.updateKeys);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    if (auto fresh = manifest->requireFreshness(services.now()); !fresh) {
        return std::unexpected(fresh.error());
    }
    return manifest;
}

Result<void> requireEligible(const storage::QuenlithSignedManifest& manifest, const std::string& channel,
                             const InstalledVersion& installed, const PackageUpdateServices& services) {
    const auto running = services.runningSystemVersion ? services.runningSystemVersion() : std::nullopt;
    // An equal build passes, which lets the current release be installed again as a repair; a
    // lower one does not. The order of the operands matters: running is dereferenced only after
    // has_value, so an unknown system version refuses the update. With minimumOS "26.10" on 26.9.0
    // the comparison gives 1 and refuses; with "26.9" it gives -1, since that is a prefix of
    // "26.9.0", and accepts.
    const bool eligible =
        manifest.channel == channel && manifest.build >= installed.build && running.has_value() &&
        compareNumerically(manifest.minimumOS, std::to_string(running->major) + "." + std::to_string(running->minor) +
                                                   "." + std::to_string(running->patch)) <= 0;
    if (!eligible) {
        return std::unexpected(Error::invalid("The update is no longer eligible for this installation."));
    }
    return {};
}

// Steps up to the administrator prompt and after it; `cancelledAtPrompt` tells the caller that the
// prompt was dismissed.
Result<void> installSteps(const std::filesystem::path& manifestURL, const std::string& channel,
                          const PackageUpdateServices& services, bool& cancelledAtPrompt) {
    auto manifest = verifiedManifest(manifestURL, services);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    auto installed = installedVersion(services.layout);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    if (auto eligible = requireEligible(*manifest, channel, *installed, services); !eligible) {
        return eligible;
    }
    const auto package = manifestURL.parent_path() / "Quenlith.pkg";
    auto file = StableRegularFile::open(package, ::getuid(), maximumPackageBytes);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto descriptor = file->byteDescriptor();
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    // Ties the package to the signed manifest: the signature covers only the manifest, and the
    // size and SHA-256 in it vouch for the package beside it.
    if (descriptor->bytes != manifest->installer.bytes || descriptor->sha256 != manifest->installer.sha256) {
        return std::unexpected(Error::invalid("The downloaded update changed. Download it again."));
    }
    // The script runs as root: it names the places the runner's side has, never this process's own
    // root prefix or tool folder.
    const auto commandLayout = services.administrator ? services.administrator->commandLayout(services.layout)
                                                      : services.layout;
    auto script = authorizationScript(package, manifest->installer, static_cast<std::uint32_t>(::getuid()), commandLayout);
    if (!script) {
        return std::unexpected(script.error());
    }
    const std::string result = services.administrator
                                   ? platform::privileged::executeAdministratorScript(*script, *services.administrator)
                                   : std::string();
    // A dismissed prompt returns success with the flag set, so the caller has to look at the flag
    // before it looks at the result.
    if (result == "cancelled") {
        cancelledAtPrompt = true;
        return {};
    }
    if (result != "installed") {
        return std::unexpected(Error::invalid(std::string(kUpdateNotFinished)));
    }
    // The installed version is passed as a function because it must be read again now, after the
    // script has run; the value read earlier describes the replaced application.
    return complete(*manifest, [&] { return installedVersion(services.layout); }, [&] { return reopen(services); });
}

} // namespace

// Walks both texts together, taking a run of digits as one unit wherever both sides have one. For
// "26.10" and "26.9.0", the runs "26" and the dots match, then "10" has two digits against one for
// "9", so the answer is 1.
int compareNumerically(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t iEnd = i;
            while (iEnd < a.size() && isDigit(a[iEnd])) {
                ++iEnd;
            }
            std::size_t jEnd = j;
            while (jEnd < b.size() && isDigit(b[jEnd])) {
                ++jEnd;
            }
            // Leading zeros do not change a number's value.
            while (i + 1 < iEnd && a[i] == '0') {
                ++i;
            }
            // Stops before the last digit, so that a run of zeros keeps one "0" and "00" equals
            // "0".
            while (j + 1 < jEnd && b[j] == '0') {
                ++j;
            }
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // sort as text in the order of their values. Nothing is converted to an integer, so a
            // run of any length compares without overflow.
            const auto x = a.substr(i, iEnd - i);
            const auto y = b.substr(j, jEnd - j);
            if (x.size() != y.size()) {
                return x.size() < y.size() ? -1 : 1;
            }
            if (const int order = x.compare(y); order != 0) {
                return order < 0 ? -1 : 1;
            }
            i = iEnd;
            j = jEnd;
            continue;
        }
        // Also reached when only one side has a digit here. The casts give bytes above 127 the
        // same order whether char is signed or not.
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One text has ended and all before it was equal, so the one with characters left is the
    // later: "26.9" against "26.9.0" gives -1.
    if (i < a.size()) {
        return 1;
    }
    return j < b.size() ? -1 : 0;
}

Result<std::shared_ptr<StartedHelper>> start(const std::filesystem::path& manifest, const std::string& channel,
                                             HelperCompletion completion, const PackageUpdateServices& services) {
    const auto installedApplication = services.layout.resolve(application);
    const auto running = platform::bundle::mainBundle();
    // The normalisation works on the text of the path only, removing dots and doubled separators;
    // it does not follow symbolic links.
    if (!running || running->lexically_normal() != installedApplication) {
        return std::unexpected(Error::invalid("Update the installed copy of Quenlith in Applications."));
    }
    const auto helper = installedApplication / helperInApplication;
    if (auto verified = verifyCode(helper, helperIdentifier, 0, services); !verified) {
        return std::unexpected(verified.error());
    }
    return launchHelper(helper, {"--install-package", manifest.string(), channel}, services.layout, std::move(completion));
}

Result<void> complete(const storage::QuenlithSignedManifest& manifest,
                      const std::function<Result<InstalledVersion>()>& installed,
                      const std::function<Result<void>()>& reopen) {
    auto version = installed();
    if (!version) {
        return std::unexpected(version.error());
    }
    // Both have to match, so an installation that left the old application in place is reported as
    // a failure even though the script answered "installed".
    if (version->build != manifest.build || version->version != manifest.version) {
        return std::unexpected(Error::invalid("The installed app does not match the verified update."));
    }
    // The result of reopening is the result of the whole update: a correct installation that does
    // not reopen still counts as failed.
    return reopen();
}

int install(const std::filesystem::path& manifestURL, const std::string& channel,
            const std::function<bool()>& parentIsAlive, const PackageUpdateServices& services) {
    bool cancelledAtPrompt = false;
    const auto done = installSteps(manifestURL, channel, services, cancelledAtPrompt);
    // Comes before the test of `done`, which holds success for a dismissed prompt and would
    // otherwise give 0, as if the update were installed.
    if (cancelledAtPrompt) {
        return cancelled;
    }
    if (done) {
        return 0;
    }
    // An empty parentIsAlive counts as an application that has gone, so the alert is shown.
    if (parentIsAlive && parentIsAlive()) {
        return 1;
    }
    // The application that asked has gone, so this helper tells the user itself.
    const bool canOpen = installedVersion(services.layout).has_value();
    platform::shell::ModalAlert alert{"Quenlith could not finish updating", done.error().message, {}};
    if (canOpen) {
        alert.buttons.push_back("Open Quenlith");
    }
    alert.buttons.push_back(platform::shell::kCloseButton);
    // Without a presenter the choice falls to the close button, so nothing is reopened.
    const std::string choice = services.alerts ? services.alerts->present(alert) : std::string(platform::shell::kCloseButton);
    if (canOpen && choice == "Open Quenlith") {
        (void)installedVersion(services.layout);
        (void)reopen(services);
    }
    // The status stays 1 even when the user opened the application from the alert, because the
    // update itself failed.
    return 1;
}

} // namespace quenlith::update::QuenlithPackageUpdate
