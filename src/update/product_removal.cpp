#include "update/product_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/privileged/administrator_script.hpp"
#include "storage/quenlith_product_identity.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "update/code_identity.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::update::QuenlithPackageUpdate {
namespace {

using StableRegularFile = storage::QuenlithProtectionComponentsVerifier::StableRegularFile;
using platform::shell::kCloseButton;
using platform::shell::ModalAlert;

constexpr std::string_view kRemovalNotFinished = "Removal did not finish. Saved recovery resources remain available.";

std::string_view completedText(policy::PolicyProductScope scope) {
    switch (scope) {
    case policy::PolicyProductScope::guardianRemove:
        return "Guardian was removed. Quenlith and your saved data were kept.";
    case policy::PolicyProductScope::productRemove:
        return "Quenlith and Guardian were removed. Your saved data was kept.";
    case policy::PolicyProductScope::productErase:
        return "Quenlith, Guardian and this user's saved Quenlith data were removed.";
    case policy::PolicyProductScope::productUpdate:
        break;
    }
    return {};
}

// A removal that does not finish says why on standard error as well as in its alert: a removal resumed
// from a terminal, or one whose alert could not be shown, leaves its reason there.
void reportFailure(const std::string& failure) {
    const auto line = "[QuenlithUpdateHelper] " + failure + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string present(const PackageUpdateServices& services, ModalAlert alert) {
    return services.alerts ? services.alerts->present(alert) : std::string(kCloseButton);
}

void showVerificationAlert(const std::filesystem::path& stage, const std::string& failure,
                           const PackageUpdateServices& services) {
    reportFailure(failure);
    present(services,
            ModalAlert{"Removal verification is incomplete",
                       "Installer finished, but receipt verification or temporary cleanup failed. Do not rerun the "
                       "remover: its authority may already be retired. Inspect the remaining receipts and temporary "
                       "files, including " +
                           stage.string() + ".\n\n" + failure,
                       {kCloseButton}});
}

// True when the user chose to retry.
bool showRecoveryDialog(const std::filesystem::path& stage, const std::string& failure,
                        const PackageUpdateServices& services) {
    reportFailure(failure);
    struct stat status {};
    const bool applicationPresent = ::lstat(services.layout.resolve(application).c_str(), &status) == 0;
    const auto helper = stagedHelper(services.layout, ::getuid());
    return present(services, ModalAlert{"Quenlith removal is incomplete",
                                        failure + "\n\n" + removalRecoveryInstructions(stage, helper, applicationPresent),
                                        {"Retry", kCloseButton}}) == "Retry";
}

// The user's staged files, the package read from the installed application.
Result<RemovalStageContents> stageContents(const std::filesystem::path& bundle, const std::string& request) {
    auto package = StableRegularFile::open(bundle / storage::QuenlithProductIdentity::resourceSubdirectory /
                                               storage::QuenlithProductIdentity::removalPackageFilename,
                                           0, maximumStagedPackageBytes);
    if (!package) {
        return std::unexpected(package.error());
    }
    auto packageBytes = package->read();
    if (!packageBytes) {
        return std::unexpected(packageBytes.error());
    }
    return RemovalStageContents{request, std::move(*packageBytes)};
}

// Steps of a stage that exists until its helper runs; the caller takes the stage away on failure.
Result<std::shared_ptr<StartedHelper>> fillAndStart(const std::filesystem::path& stage, const std::filesystem::path& bundle,
                                                    const std::string& request, HelperCompletion completion,
                                                    const PackageUpdateServices& services) {
    auto contents = stageContents(bundle, request);
    if (!contents) {
        return std::unexpected(contents.error());
    }
    // The user cannot read the installed helper, nor could a copy of theirs be kept from their other
    // processes as it starts: Guardian writes it, root's and execute-only, into root's folder of this
    // user, once it has checked the installed helper's code.
    const auto placeHelper = [&]() -> Result<void> {
        if (!services.stageRemovalHelper) {
            return std::unexpected(Error::invalid("Could not prepare removal recovery."));
        }
        if (auto placed = services.stageRemovalHelper(canonicalRemovalStage(stage, services.layout)); !placed) {
            return std::unexpected(Error::invalid(placed.error()));
        }
        return {};
    };
    if (auto written = writeRemovalStage(stage, *contents, placeHelper); !written) {
        return std::unexpected(written.error());
    }
    // The staged helper's root ownership is what proves it Guardian's checked copy.
    if (auto valid = validateRemovalStage(stage, services.layout); !valid) {
        return std::unexpected(valid.error());
    }
    return launchHelper(stagedHelper(services.layout, ::getuid()), {"--remove-package", stage.string()},
                        services.layout, std::move(completion));
}

} // namespace

Result<std::shared_ptr<StartedHelper>> startRemoval(policy::PolicyProductScope scope, HelperCompletion completion,
                                                    const PackageUpdateServices& services) {
    const auto bundle = services.layout.resolve(application);
    const auto running = platform::bundle::mainBundle();
    if (scope == policy::PolicyProductScope::productUpdate || !running || running->lexically_normal() != bundle) {
        return std::unexpected(Error::invalid("Remove the installed copy of Quenlith in Applications."));
    }
    // The same check of the application as verifyCode makes: Guardian's while its program is execute-only.
    const auto signatureHolds = [&](const std::filesystem::path& code) {
        return verifyCode(code, storage::QuenlithProductIdentity::applicationIdentifier, 0, services).has_value();
    };
    if (auto identity = storage::QuenlithProductIdentity::load(bundle, signatureHolds); !identity) {
        return std::unexpected(identity.error());
    }
    auto identityFile = StableRegularFile::open(bundle / storage::QuenlithProductIdentity::resourceSubdirectory /
                                                    storage::QuenlithProductIdentity::identityFilename,
                                                0, storage::QuenlithProductIdentity::maximumIdentityBytes);
    if (!identityFile) {
        return std::unexpected(identityFile.error());
    }
    auto identityBytes = identityFile->read();
    if (!identityBytes) {
        return std::unexpected(identityBytes.error());
    }
    // The document as the strict reader gives it; the stage check below parses it as an identity.
    auto identityDocument = storage::QuenlithStrictJSON::parse(*identityBytes);
    if (!identityDocument) {
        return std::unexpected(identityDocument.error());
    }
    auto request = removalRequestData(scope, *identityDocument);
    if (!request) {
        return std::unexpected(request.error());
    }
    auto stage = createRemovalStage(services.layout);
    if (!stage) {
        return std::unexpected(stage.error());
    }
    auto started = fillAndStart(*stage, bundle, *request, std::move(completion), services);
    if (started) {
        return started;
    }
    if (!discardRemovalStage(*stage)) {
        return std::unexpected(Error::invalid("Removal did not start. Temporary cleanup is incomplete at " +
                                              stage->string() + ": " + started.error().message));
    }
    return std::unexpected(started.error());
}

void showRemovalResult(const std::string& message, const std::string& detail, const PackageUpdateServices& services) {
    present(services, ModalAlert{message, detail, {kCloseButton}});
}

int resumeRemoval(const std::filesystem::path& stage, bool initialAttempt, const PackageUpdateServices& services) {
    for (;;) {
        // One attempt: the failure to show in the recovery dialog, or the status it ended with.
        std::string failure;
        // The staged helper is trusted by its owner: only root can have made a root-owned file of mode
        // 02711 and a single link, and root writes one in root's folder of this user only as Guardian's
        // copy of the installed helper whose code it checked. That holds with Guardian gone (removed by
        // an earlier attempt); nor could this process learn more by checking its own image, which is
        // already running.
        auto request = validateRemovalStage(stage, services.layout);
        const auto helper = stagedHelper(services.layout, ::getuid());
        std::string result;
        if (!request) {
            failure = request.error().message;
        } else if (auto located = validateRemovalHelperLocation(helper); !located) {
            failure = located.error().message;
        } else {
            const auto& removal = request->identity.removalPackage;
            // The script runs as root: it names the places the runner's side has, never this process's
            // own root prefix or tool folder.
            const auto commandLayout = services.administrator ? services.administrator->commandLayout(services.layout)
                                                              : services.layout;
            auto script = removalAuthorizationScript(stage / stagedPackageName,
                                                     storage::QuenlithManifestArtifact{removal.bytes, removal.sha256},
                                                     request->scope, commandLayout);
            if (!script) {
                failure = script.error().message;
            } else {
                result = services.administrator
                             ? platform::privileged::executeAdministratorScript(*script, *services.administrator)
                             : std::string();
            }
        }
        if (failure.empty()) {
            if (result == "removed") {
                if (auto cleaned = cleanupRemovalStage(stage, services.layout); !cleaned) {
                    showVerificationAlert(stage, cleaned.error().message, services);
                    return 1;
                }
                showRemovalResult("Removal completed", std::string(completedText(request->scope)), services);
                return 0;
            }
            if (result == "cancelled" && initialAttempt) {
                auto cleaned = cleanupRemovalStage(stage, services.layout);
                if (cleaned) {
                    return cancelled;
                }
                failure = cleaned.error().message;
            } else if (result == "finalization-failed") {
                showVerificationAlert(stage, std::string(kRemovalNotFinished), services);
                return 1;
            } else {
                failure = std::string(kRemovalNotFinished);
                initialAttempt = false;
            }
        }
        if (!showRecoveryDialog(stage, failure, services)) {
            return 1;
        }
    }
}

} // namespace quenlith::update::QuenlithPackageUpdate
