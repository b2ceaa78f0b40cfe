// The in-place apply mode's steps: verify the candidate, hold the daemon's app-update lease, wait for
// the application to quit, swap the bundles atomically, verify in place, and put the previous copy back
// when the new one does not verify.

#include "update_helper/in_place_apply_steps.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/lock.hpp"
#include "platform/packages/file_tree.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update_helper/application_swap.hpp"
#include "update_helper/layout_tool_runner.hpp"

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

// A staging step failed; its tools say what failed, never that the disk was full.
std::unexpected<ApplyFailure> stagingFailed(const ApplyRun& run, ApplyFailure failure) {
    return std::unexpected(namingAFullDisk(run.request.target.parent_path(), std::move(failure)));
}

// The run ends with `failure` after the application was asked to quit: a lease it holds ends.
HelperResult<void> cancelling(ApplyRun& run, ApplyFailure failure) {
    if (run.lease) {
        run.lease->cancel();
    }
    return std::unexpected(std::move(failure));
}

// Starts the application in place once it is there for good: the user asked it to quit for this.
void relaunch(ApplyRun& run) {
    // The watch is told first: the opening tool outlives a run killed while it runs, and the
    // application must be opened once, by one of them.
    if (run.watch) {
        run.watch->relaunching();
    }
    relaunchApplication(run.services, run.request.target);
}

// The application has quit, but the update goes no further and the installed copy is untouched: the
// lease ends and that copy starts again.
HelperResult<void> untouched(ApplyRun& run, ApplyFailure failure) {
    auto result = cancelling(run, std::move(failure));
    relaunch(run);
    return result;
}

// Neither tree can be trusted to be the installed one: both stay, with a record that says so.
HelperResult<void> preserveBoth(ApplyRun& run, const char* message) {
    run.record.preserved = true;
    (void)run.staging.write(run.record);
    run.staging.keep();
    return cancelling(run, ApplyFailure{message});
}

} // namespace

HelperResult<ApplyRequest> readApplyRequest(const std::vector<std::string>& arguments, const HelperContext& context) {
    const auto invalidArguments = [] { return fail("update helper arguments or user identity are invalid"); };
    if (arguments.size() != 7 || arguments[1] != "--apply") {
        return invalidArguments();
    }
    const auto uid = decimalArgument<std::uint32_t>(arguments[5]);
    const auto pid = decimalArgument<std::int32_t>(arguments[6]);
    if (!uid || *uid == 0 || !pid || *pid < 2 || *uid != ::getuid() || *uid != context.user) {
        return invalidArguments();
    }
    ApplyRequest request{standardized(arguments[2]), standardized(arguments[3]), standardized(arguments[4]), *uid, *pid};
    if (request.target != context.layout.resolve(installedApplication)) {
        return fail("update target is invalid");
    }
    return request;
}

HelperResult<void> identifyParent(ApplyRun& run) {
    auto parent = inspectParent(run.request.pid, run.request.uid, run.services.context.layout, run.services.voucher);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    run.parent = *parent;
    return {};
}

HelperResult<void> verifyStagedArchive(ApplyRun& run) {
    const auto uid = run.request.uid;
    auto archive = StableFile::open(run.request.archive.string(), uid, 4294967296);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    auto manifestFile = StableFile::open(run.request.manifest.string(), uid, 1048576);
    if (!manifestFile) {
        return std::unexpected(manifestFile.error());
    }
    auto manifestBytes = manifestFile->read(1048576);
    if (!manifestBytes) {
        return std::unexpected(manifestBytes.error());
    }
    auto manifest = storage::QuenlithSignedManifestVerifier::verify(*manifestBytes, run.services.updateKeys);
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
    run.archive.emplace(std::move(*archive));
    run.manifest = std::move(*manifest);
    return {};
}

HelperResult<void> checkInstalledApplication(ApplyRun& run) {
    const auto& target = run.request.target;
    const auto uid = run.request.uid;
    auto installedStatus = fs::statAt(AT_FDCWD, target.string());
    if (!installedStatus || !S_ISDIR(installedStatus->st_mode) ||
        !(installedStatus->st_uid == uid ||
          (installedStatus->st_uid == 0 && installedStatus->st_gid == 0 && (installedStatus->st_mode & 022) == 0))) {
        return fail("installed application ownership is invalid");
    }
    auto installed = bundleVersion(target);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    if (installed->identifier != storage::QuenlithUpdatePolicy::bundleIdentifier ||
        installed->build >= run.manifest->build) {
        return fail("signed manifest is not a strict upgrade");
    }
    run.installed = *installed;
    // Accepting the application's owner is not enough: whether the swap can work for this user is
    // settled now, while the application still runs, never after it was asked to quit.
    return requireReplaceable(target, uid, run.services.context.maximumTreeEntries);
}

HelperResult<void> stageCandidate(ApplyRun& run) {
    auto candidate = verifyCandidate(*run.archive, *run.manifest, run.request.target, run.services.context, run.staging);
    if (!candidate) {
        return stagingFailed(run, candidate.error());
    }
    run.candidate = *candidate;
    return {};
}

HelperResult<void> verifyCandidateComponents(ApplyRun& run) {
    auto components = storage::QuenlithProtectionComponentsVerifier::load(
        run.candidate.application,
        [&](const storage::QuenlithProtectionComponentsDescriptor& descriptor, const std::filesystem::path& install,
            const std::filesystem::path& removal) -> std::expected<void, storage::QuenlithUpdateSecurityError> {
            auto verified =
                verifyComponentPackagePayloads(descriptor, install, removal, run.staging.path(), run.services.context);
            if (!verified) {
                return std::unexpected(storage::QuenlithUpdateSecurityError::invalid(verified.error().message));
            }
            run.binding = *verified;
            return {};
        });
    if (!components) {
        return stagingFailed(run, ApplyFailure{components.error().description()});
    }
    run.components = std::move(*components);
    return requireComponentsFitCandidate(run.components->descriptor, run.binding, run.candidate.compatibility);
}

HelperResult<void> settleCandidate(ApplyRun& run) {
    auto candidateHash = normalizedCodeDirectoryHash(run.candidate.application, run.services.context);
    if (!candidateHash) {
        return std::unexpected(candidateHash.error());
    }
    run.candidateHash = *candidateHash;
    // The candidate and the staging folder can take part in the exchange.
    if (auto swappable = requireSwappable(run.request.target, run.candidate.application, run.staging.descriptor(),
                                          run.request.uid);
        !swappable) {
        return swappable;
    }
    // Every file and folder of the candidate is on disk before the exchange may put it in place, so that
    // after a power cut the installed application is the whole prior build or the whole new one.
    if (!platform::packages::syncTree(run.staging.descriptor(), run.candidate.application.filename().string()) ||
        !fs::sync(run.staging.descriptor())) {
        return stagingFailed(run, ApplyFailure{"the candidate could not be written to disk"});
    }
    return {};
}

namespace {

// Another run of this helper works beside the installed application: a staging folder that is not this
// run's and that a live run holds locked (a run holds its folder's lock while it works in it).
bool anotherRunWorksBeside(const ApplyRun& run) {
    auto parent = openFolderWithoutLinks(run.request.target.parent_path());
    if (!parent) {
        return false;
    }
    auto listing = fs::listDirectory(parent->get(), maximumStagingNeighbours);
    if (!listing) {
        return false;
    }
    const auto own = run.staging.path().filename().string();
    for (const auto& entry : listing->entries) {
        if (!isStagingFolderName(entry.name) || entry.name == own) {
            continue;
        }
        auto folder = fs::openDirectoryAt(parent->get(), entry.name);
        if (folder && !fs::lock(folder->get(), fs::LockKind::shared, fs::LockWait::nonBlocking)) {
            return true;
        }
    }
    return false;
}

// Why the daemon refused the lease, in words; the daemon's code follows them, for the log, and is
// never given as the reason. While any lease is held the daemon's health is "maintenance" and its
// answer "storage_degraded" (its stored state is fine): that is maintenance in progress, as
// "maintenance_active" is. "not_idle" while the daemon's phase is not idle is a running session.
std::string leaseRefusal(ApplyRun& run, const PolicyUpdateLeaseError& error) {
    using Kind = PolicyUpdateLeaseError::Kind;
    if (error.kind != Kind::rejected) {
        return error.description();
    }
    const auto code = ". code=" + error.resultCode;
    const auto status = run.lease->status();
    if (error.resultCode == "maintenance_active" ||
        (error.resultCode == "storage_degraded" && status && status->health() == "maintenance")) {
        if (anotherRunWorksBeside(run)) {
            return "maintenance in progress: another update of Quenlith is under way for this user; try the update "
                   "again once it has finished" + code;
        }
        return "maintenance in progress: Guardian is held by another installation or removal of Quenlith, or by the "
               "removal of its data; try the update again once that has finished" + code;
    }
    if (error.resultCode == "not_idle" && status && status->phase() != "idle") {
        return "a focus session is running: Quenlith can be updated once it has ended; try the update again then" +
               code;
    }
    return error.description();
}

// The lease prepared for the candidate; `match`: the installed protection components are already
// the candidate's, so none go with it. The record names the lease's transaction once it exists.
HelperResult<void> prepareLease(ApplyRun& run, bool match) {
    const auto& manifest = *run.manifest;
    const auto& compatibility = run.candidate.compatibility;
    auto prepared = run.lease->prepare(
        manifest.build, manifest.update.sha256, run.candidate.identity.version, manifest.build, run.candidateHash,
        compatibility.protocolMajor, compatibility.minimumMinor, compatibility.maximumMinor,
        match ? std::nullopt : std::optional(run.components->descriptor),
        match ? std::string() : run.binding->declarationSHA256, match ? std::string() : run.binding->clientCDHash);
    if (!prepared) {
        return fail(leaseRefusal(run, prepared.error()));
    }
    run.record.transactionID = *prepared;
    if (auto written = run.staging.write(run.record); !written) {
        return stagingFailed(run, written.error());
    }
    return {};
}

// The candidate's protection components are installed under the lease, which stays held for the new
// daemon (on failure the client's teardown drops it); the daemon opens the exchange window and is the
// new one, in maintenance.
HelperResult<void> installProtectionComponents(ApplyRun& run) {
    const auto& limits = run.services.context.limits;
    if (update_helper::run(run.services.context.layout, "/usr/bin/open",
                           {"-W", run.components->installPackageURL.string()}, limits.installer, limits.terminateGrace)
            .status != 0) {
        return fail("The package installer did not complete the protection component update");
    }
    auto begun = run.lease->beginExchange();
    if (!begun) {
        return fail(begun.error().description());
    }
    run.deadline = *begun;
    auto after = run.lease->status();
    if (!after) {
        return fail(after.error().description());
    }
    auto matchAfter = installedComponentsMatch(run.components->descriptor, *after, run.services.context.layout);
    if (!matchAfter || !*matchAfter || after->health() != "maintenance") {
        return fail("the installed protection components could not be verified");
    }
    return {};
}

} // namespace

HelperResult<void> holdLease(ApplyRun& run) {
    // What a later run needs to settle this one if it is killed is on disk before the lease exists
    // beyond this process.
    const auto& layout = run.services.context.layout;
    run.record = SwapRecord{run.installed.build, run.manifest->build, run.candidateHash, std::nullopt, false, false};
    run.servicePaths = footprint::installedPaths(layout);
    if (footprint::isDefinitelyAbsent(run.servicePaths)) {
        if (auto written = run.staging.write(run.record); !written) {
            return stagingFailed(run, written.error());
        }
        return {};
    }
    auto made = PolicyUpdateLeaseClient::make(run.installed.build, run.services.daemonConnection,
                                              leaseTiming(run.services.context.limits));
    if (!made) {
        return fail(made.error().description());
    }
    run.lease = std::move(*made);
    auto status = run.lease->status();
    if (!status) {
        return fail(status.error().description());
    }
    auto match = installedComponentsMatch(run.components->descriptor, *status, layout);
    if (!match) {
        return std::unexpected(match.error());
    }
    if (!*match && status->serviceBuild() < policy::PolicyXPCService::serviceBuild) {
        return fail("Finish the pending Quenlith protection update before installing another application update");
    }
    if (auto prepared = prepareLease(run, *match); !prepared) {
        return prepared;
    }
    return *match ? HelperResult<void>{} : installProtectionComponents(run);
}

HelperResult<void> handOver(ApplyRun& run) {
    // From here on a run that is killed leaves the rest to its watch.
    if (run.services.startWatch) {
        auto started = run.services.startWatch(*run.parent);
        if (!started) {
            return std::unexpected(started.error());
        }
        run.watch.emplace(std::move(*started));
    }
    run.services.writeReady();
    if (auto exited = waitForExit(*run.parent, run.services.context.limits); !exited) {
        return cancelling(run, exited.error());
    }
    return {};
}

HelperResult<void> openExchangeWindow(ApplyRun& run) {
    if (!run.lease) {
        if (!footprint::isDefinitelyAbsent(run.servicePaths)) {
            return untouched(run, ApplyFailure{"the protection service appeared while preparing the update"});
        }
        return {};
    }
    if (!run.deadline) {
        auto begun = run.lease->beginExchange();
        if (!begun) {
            return untouched(run, ApplyFailure{begun.error().description()});
        }
        run.deadline = *begun;
    }
    const auto now = run.services.continuousNanoseconds();
    if (!now || *now >= *run.deadline) {
        return untouched(run, ApplyFailure{"the protection-service update exchange window expired"});
    }
    return {};
}

HelperResult<bool> swapIn(ApplyRun& run) {
    run.record.exchanged = true;
    if (auto written = run.staging.write(run.record); !written) {
        return std::unexpected(untouched(run, written.error()).error());
    }
    const auto swapped = exchangeEntries(run.candidate.application, run.request.target);
    if (!swapped) {
        return std::unexpected(
            untouched(run, ApplyFailure{"atomic application swap failed without modifying the installed app"}).error());
    }
    return *swapped &&
           verifiesInPlace(run.request.target, run.manifest->build, run.candidateHash, run.services.context);
}

HelperResult<void> finishInstalled(ApplyRun& run) {
    // The new application is installed whatever happens now, so nothing may keep it from starting: the
    // lease ends, the new application starts, then the prior copy goes.
    std::optional<ApplyFailure> refused;
    if (run.lease) {
        if (auto completed = fromLease(run.lease->complete()); !completed) {
            run.lease->cancel();
            refused = completed.error();
        }
    }
    run.record.transactionID.reset();
    run.record.installed = true;
    const bool recorded = run.staging.write(run.record).has_value();
    relaunch(run);
    if (auto removed =
            platform::packages::removeTree(run.staging.descriptor(), run.candidate.application.filename().string());
        !removed) {
        // Kept aside in the staging folder, whose record tells a later run to finish the removal and
        // names what is left, so that root, which may remove it, removes nothing else.
        if (recorded) {
            run.record.kept = run.staging.describeEntries();
            if (!run.record.kept.empty()) {
                (void)run.staging.write(run.record);
            }
            run.staging.keep();
        }
        if (run.services.writeNotice) {
            run.services.writeNotice("the update is installed, but the previous copy could not be removed (" +
                                     failWithErrno(removed.error()).error().message + "); it is kept in " +
                                     run.staging.path().string() + " and removed by a later update run");
        }
    }
    if (refused) {
        return std::unexpected(std::move(*refused));
    }
    return {};
}

HelperResult<void> restorePrior(ApplyRun& run) {
    const auto swappedBack = exchangeEntries(run.candidate.application, run.request.target);
    if (!swappedBack) {
        return preserveBoth(
            run, "installed candidate failed verification and automatic rollback failed; both app trees were preserved");
    }
    if (*swappedBack && verifiesInPlace(run.request.target, run.installed.build, std::nullopt, run.services.context)) {
        if (run.lease) {
            run.lease->cancel();
        }
        relaunch(run);
        return fail("installed candidate failed post-swap verification and the prior app was restored");
    }
    return preserveBoth(
        run, "the prior app was swapped back but failed restoration verification; both app trees were preserved");
}

} // namespace quenlith::update_helper
