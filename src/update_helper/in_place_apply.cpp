// The in-place apply mode: verify the candidate, hold the daemon's app-update lease, wait for the
// application to quit, swap the bundles atomically, verify in place, and put the previous copy back
// when the new one does not verify.

#include "update_helper/in_place_apply.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/clock/boot_clock.hpp"
#include "platform/fs/at.hpp"
#include "platform/packages/file_tree.hpp"
#include "platform/launchservices/application_registration.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update_helper/layout_tool_runner.hpp"
#include "update_helper/component_verification.hpp"
#include "update_helper/helper_main.hpp"

namespace quenlith::update_helper {

namespace fs = platform::fs;
namespace footprint = clients::PolicyServiceFootprint;

namespace {

// The absolute, lexically normal form of `text` without a trailing separator.
std::filesystem::path standardized(const std::string& text) {
    std::error_code error;
    auto path = std::filesystem::absolute(text, error).lexically_normal();
    auto value = path.string();
    while (value.size() > 1 && value.back() == '/') {
        value.pop_back();
    }
    return value;
}

HelperResult<void> fromLease(const LeaseResult<void>& result) {
    if (!result) {
        return fail(result.error().description());
    }
    return {};
}

} // namespace

ApplyServices ApplyServices::standard() {
    auto services = standard(platform::layout::Layout::fromEnvironment());
    // The image this process runs, whatever happens to its path meanwhile.
    services.startWatch = [](const ParentIdentity& parent) { return ApplyWatch::start("/proc/self/exe", parent); };
    return services;
}

ApplyServices ApplyServices::standard(platform::layout::Layout layout) {
    ApplyServices services;
    services.context = HelperContext{layout, ::getuid(), HelperLimits{}, builtInCertificatePin()};
    services.daemonConnection = PolicyUpdateLeaseClient::daemonConnection(layout, services.context.limits.daemonConnect);
    services.updateKeys = storage::QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64();
    services.continuousNanoseconds = [] { return platform::clock::bootNanoseconds(); };
    services.writeReady = [] {
        std::fputs("READY\n", stdout);
        std::fflush(stdout);
    };
    services.writeNotice = [](const std::string& message) {
        const auto line = failureLine(message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    };
    return services;
}

ApplyFailure namingAFullDisk(const std::filesystem::path& folder, ApplyFailure failure) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        return failure;
    }
    const auto available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    if (available >= fullDiskReserve) {
        return failure;
    }
    return ApplyFailure{"not enough disk space to stage the update in " + folder.string() + " (" +
                        std::to_string(available / 1024) + " KB free)"};
}

HelperResult<bool> installedComponentsMatch(const storage::QuenlithProtectionComponentsDescriptor& descriptor,
                                            const policy::PolicyStatusResponseV1& status,
                                            const platform::layout::Layout& layout) {
    if (status.result() != "ok" || status.serviceBuild() != descriptor.serviceBuild || status.phase() != "idle" ||
        !footprint::hasAuthenticatedInstalledService(layout)) {
        return false;
    }
    const std::pair<std::string_view, std::pair<std::int64_t, const std::string*>> files[] = {
        {footprint::daemonExecutable, {67108864, &descriptor.daemonSHA256}},
        {footprint::launchdDefinition, {65536, &descriptor.launchdPlistSHA256}},
    };
    for (const auto& [path, expectation] : files) {
        auto file = StableFile::open(layout.resolve(path).string(), 0, expectation.first);
        if (!file) {
            return std::unexpected(file.error());
        }
        auto digest = file->sha256();
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != *expectation.second) {
            return false;
        }
    }
    return true;
}

HelperResult<void> waitForExit(const ParentIdentity& parent, const HelperLimits& limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.parentExit;
    while (true) {
        if (!parentIsAlive(parent)) {
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("application did not exit before the update deadline");
        }
        std::this_thread::sleep_for(limits.parentPoll);
    }
}

bool verifiesInPlace(const std::filesystem::path& target, std::int64_t build, const std::optional<std::string>& cdhash,
                     const HelperContext& context) {
    const auto version = bundleVersion(target);
    if (!version || version->build != build) {
        return false;
    }
    if (cdhash) {
        const auto hash = normalizedCodeDirectoryHash(target, context);
        if (!hash || *hash != *cdhash) {
            return false;
        }
    }
    return run(context.layout, "/usr/bin/codesign", {"--verify", "--strict", "--verbose=2", target.string()},
               context.limits.codeTool, context.limits.terminateGrace)
                   .status == 0 &&
           platform::launchservices::LSRegisterURL(context.layout, target, true) == 0;
}

HelperResult<void> apply(const std::vector<std::string>& arguments, const ApplyServices& services) {
    const auto& context = services.context;
    const auto& layout = context.layout;
    const auto& limits = context.limits;

    // 1. Arguments and user.
    const auto invalidArguments = [] { return fail("update helper arguments or user identity are invalid"); };
    if (arguments.size() != 7 || arguments[1] != "--apply") {
        return invalidArguments();
    }
    const auto uid = decimalArgument<std::uint32_t>(arguments[5]);
    const auto pid = decimalArgument<std::int32_t>(arguments[6]);
    if (!uid || *uid == 0 || !pid || *pid < 2 || *uid != ::getuid() || *uid != context.user) {
        return invalidArguments();
    }

    // 2. Paths.
    const auto archivePath = standardized(arguments[2]);
    const auto manifestPath = standardized(arguments[3]);
    const auto target = standardized(arguments[4]);
    if (target != layout.resolve(installedApplication)) {
        return fail("update target is invalid");
    }

    // 3. The parent is this user's installed application.
    auto parent = inspectParent(*pid, *uid, layout);
    if (!parent) {
        return std::unexpected(parent.error());
    }

    // 4, 5. The staged archive is the one the signed manifest names.
    auto archive = StableFile::open(archivePath.string(), *uid, 4294967296);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    auto manifestFile = StableFile::open(manifestPath.string(), *uid, 1048576);
    if (!manifestFile) {
        return std::unexpected(manifestFile.error());
    }
    auto manifestBytes = manifestFile->read(1048576);
    if (!manifestBytes) {
        return std::unexpected(manifestBytes.error());
    }
    auto manifest = storage::QuenlithSignedManifestVerifier::verify(*manifestBytes, services.updateKeys);
    if (!manifest) {
        return fail(manifest.error().description());
    }
    auto archiveDigest = archive->sha256();
    if (!archiveDigest) {
        return std::unexpected(archiveDigest.error());
    }
    if (archive->metadata().st_size != manifest->update.bytes || *archiveDigest != manifest->update.sha256) {
        return fail("staged archive differs from the signed manifest");
    }

    // 6, 7. The installed application and its build.
    auto installedStatus = fs::statAt(AT_FDCWD, target.string());
    if (!installedStatus || !S_ISDIR(installedStatus->st_mode) ||
        !(installedStatus->st_uid == *uid ||
          (installedStatus->st_uid == 0 && installedStatus->st_gid == 0 && (installedStatus->st_mode & 022) == 0))) {
        return fail("installed application ownership is invalid");
    }
    auto installed = bundleVersion(target);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    if (installed->identifier != storage::QuenlithUpdatePolicy::bundleIdentifier || installed->build >= manifest->build) {
        return fail("signed manifest is not a strict upgrade");
    }
    // Accepting the application's owner is not enough: whether the swap can work for this user is
    // settled now, while the application still runs, never after it was asked to quit.
    if (auto replaceable = requireReplaceable(target, *uid, context.maximumTreeEntries); !replaceable) {
        return replaceable;
    }

    // 8. The candidate. The staging steps' tools say what failed, never that the disk was full.
    const auto stagingFailed = [&](ApplyFailure failure) {
        return std::unexpected(namingAFullDisk(target.parent_path(), std::move(failure)));
    };
    StagingFolder staging;
    auto candidate = verifyCandidate(*archive, *manifest, target, context, staging);
    if (!candidate) {
        return stagingFailed(candidate.error());
    }

    // 9. Its protection components.
    std::optional<CandidateLifecycleBinding> binding;
    auto components = storage::QuenlithProtectionComponentsVerifier::load(
        candidate->application,
        [&](const storage::QuenlithProtectionComponentsDescriptor& descriptor, const std::filesystem::path& install,
            const std::filesystem::path& removal) -> std::expected<void, storage::QuenlithUpdateSecurityError> {
            auto verified = verifyComponentPackagePayloads(descriptor, install, removal, staging.path(), context);
            if (!verified) {
                return std::unexpected(storage::QuenlithUpdateSecurityError::invalid(verified.error().message));
            }
            binding = *verified;
            return {};
        });
    if (!components) {
        return stagingFailed(ApplyFailure{components.error().description()});
    }
    const auto& descriptor = components->descriptor;
    if (auto fits = requireComponentsFitCandidate(descriptor, binding, candidate->compatibility); !fits) {
        return fits;
    }

    // 10. The candidate's code identity.
    auto candidateHash = normalizedCodeDirectoryHash(candidate->application, context);
    if (!candidateHash) {
        return std::unexpected(candidateHash.error());
    }

    // The candidate and the staging folder can take part in the exchange.
    if (auto swappable = requireSwappable(target, candidate->application, staging.descriptor(), *uid); !swappable) {
        return swappable;
    }
    // Every file and folder of the candidate is on disk before the exchange may put it in place, so that
    // after a power cut the installed application is the whole prior build or the whole new one.
    if (!platform::packages::syncTree(staging.descriptor(), candidate->application.filename().string()) ||
        !fs::sync(staging.descriptor())) {
        return stagingFailed(ApplyFailure{"the candidate could not be written to disk"});
    }

    // 11. The lease, unless no protection service is installed at all. What a later run needs to
    // settle this one if it is killed is on disk before the lease exists beyond this process.
    SwapRecord record{installed->build, manifest->build, *candidateHash, std::nullopt, false, false};
    const auto servicePaths = footprint::installedPaths(layout);
    std::unique_ptr<PolicyUpdateLeaseClient> lease;
    std::optional<std::uint64_t> deadline;
    if (footprint::isDefinitelyAbsent(servicePaths)) {
        if (auto written = staging.write(record); !written) {
            return stagingFailed(written.error());
        }
    } else {
        auto made = PolicyUpdateLeaseClient::make(installed->build, services.daemonConnection, leaseTiming(limits));
        if (!made) {
            return fail(made.error().description());
        }
        lease = std::move(*made);
        auto status = lease->status();
        if (!status) {
            return fail(status.error().description());
        }
        auto match = installedComponentsMatch(descriptor, *status, layout);
        if (!match) {
            return std::unexpected(match.error());
        }
        if (!*match && status->serviceBuild() < policy::PolicyXPCService::serviceBuild) {
            return fail("Finish the pending Quenlith protection update before installing another application update");
        }
        const auto& compatibility = candidate->compatibility;
        auto prepared = lease->prepare(
            manifest->build, manifest->update.sha256, candidate->identity.version, manifest->build, *candidateHash,
            compatibility.protocolMajor, compatibility.minimumMinor, compatibility.maximumMinor,
            *match ? std::nullopt : std::optional(descriptor), *match ? std::string() : binding->declarationSHA256,
            *match ? std::string() : binding->clientCDHash);
        if (!prepared) {
            return fail(prepared.error().description());
        }
        record.transactionID = *prepared;
        if (auto written = staging.write(record); !written) {
            return stagingFailed(written.error());
        }
        if (!*match) {
            // The lease stays held for the new daemon; on failure the client's teardown drops it.
            if (run(layout, "/usr/bin/open", {"-W", components->installPackageURL.string()}, limits.installer,
                    limits.terminateGrace)
                    .status != 0) {
                return fail("The package installer did not complete the protection component update");
            }
            auto begun = lease->beginExchange();
            if (!begun) {
                return fail(begun.error().description());
            }
            deadline = *begun;
            auto after = lease->status();
            if (!after) {
                return fail(after.error().description());
            }
            auto matchAfter = installedComponentsMatch(descriptor, *after, layout);
            if (!matchAfter || !*matchAfter || after->health() != "maintenance") {
                return fail("the installed protection components could not be verified");
            }
        }
    }

    // 12, 13. The handshake, then the application quits; from here on a run that is killed leaves the
    // rest to its watch.
    std::optional<ApplyWatch> watch;
    if (services.startWatch) {
        auto started = services.startWatch(*parent);
        if (!started) {
            return std::unexpected(started.error());
        }
        watch.emplace(std::move(*started));
    }
    services.writeReady();
    const auto cancelling = [&](ApplyFailure failure) -> HelperResult<void> {
        if (lease) {
            lease->cancel();
        }
        return std::unexpected(std::move(failure));
    };
    if (auto exited = waitForExit(*parent, limits); !exited) {
        return cancelling(exited.error());
    }

    // Starts the application in place once it is there for good: the user asked it to quit for this.
    const auto relaunch = [&] {
        relaunchApplication(services, target);
        if (watch) {
            watch->relaunched();
        }
    };
    // The application has quit, but the update goes no further and the installed copy is untouched:
    // the lease ends and that copy starts again.
    const auto untouched = [&](ApplyFailure failure) -> HelperResult<void> {
        auto result = cancelling(std::move(failure));
        relaunch();
        return result;
    };

    // 14. The exchange window.
    if (lease) {
        if (!deadline) {
            auto begun = lease->beginExchange();
            if (!begun) {
                return untouched(ApplyFailure{begun.error().description()});
            }
            deadline = *begun;
        }
        const auto now = services.continuousNanoseconds();
        if (!now || *now >= *deadline) {
            return untouched(ApplyFailure{"the protection-service update exchange window expired"});
        }
    } else if (!footprint::isDefinitelyAbsent(servicePaths)) {
        return untouched(ApplyFailure{"the protection service appeared while preparing the update"});
    }

    // 15. The swap.
    record.exchanged = true;
    if (auto written = staging.write(record); !written) {
        return untouched(written.error());
    }
    const auto swapped = exchangeEntries(candidate->application, target);
    if (!swapped) {
        return untouched(ApplyFailure{"atomic application swap failed without modifying the installed app"});
    }

    // 16. The new application in place (and on disk).
    if (*swapped && verifiesInPlace(target, manifest->build, *candidateHash, context)) {
        // 17. Done. The new application is installed whatever happens now, so nothing may keep it from
        // starting: the lease ends, the new application starts, then the prior copy goes.
        std::optional<ApplyFailure> refused;
        if (lease) {
            if (auto completed = fromLease(lease->complete()); !completed) {
                lease->cancel();
                refused = completed.error();
            }
        }
        record.transactionID.reset();
        record.installed = true;
        const bool recorded = staging.write(record).has_value();
        relaunch();
        if (auto removed = platform::packages::removeTree(staging.descriptor(), candidate->application.filename().string());
            !removed) {
            // Kept aside in the staging folder, whose record tells a later run to finish the removal
            // and names what is left, so that root, which may remove it, removes nothing else.
            if (recorded) {
                record.kept = staging.describeEntries();
                if (!record.kept.empty()) {
                    (void)staging.write(record);
                }
                staging.keep();
            }
            if (services.writeNotice) {
                services.writeNotice("the update is installed, but the previous copy could not be removed (" +
                                     failWithErrno(removed.error()).error().message + "); it is kept in " +
                                     staging.path().string() + " and removed by a later update run");
            }
        }
        if (refused) {
            return std::unexpected(std::move(*refused));
        }
        return {};
    }

    // 18. Put the previous application back.
    const auto preserveBoth = [&](const char* message) {
        record.preserved = true;
        (void)staging.write(record);
        staging.keep();
        return cancelling(ApplyFailure{message});
    };
    const auto swappedBack = exchangeEntries(candidate->application, target);
    if (!swappedBack) {
        return preserveBoth(
            "installed candidate failed verification and automatic rollback failed; both app trees were preserved");
    }
    if (*swappedBack && verifiesInPlace(target, installed->build, std::nullopt, context)) {
        if (lease) {
            lease->cancel();
        }
        relaunch();
        return fail("installed candidate failed post-swap verification and the prior app was restored");
    }
    return preserveBoth(
        "the prior app was swapped back but failed restoration verification; both app trees were preserved");
}

} // namespace quenlith::update_helper
