// The in-place apply mode: the machine it uses, the checks its steps share, and the run of its steps
// (in_place_apply_steps).

#include "update_helper/in_place_apply.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/clock/boot_clock.hpp"
#include "platform/launchservices/application_registration.hpp"
#include "policy_clients/policy_client.hpp"
#include "policy_clients/policy_service_footprint.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "update_helper/layout_tool_runner.hpp"
#include "update_helper/helper_main.hpp"
#include "update_helper/in_place_apply_steps.hpp"

namespace quenlith::update_helper {

namespace footprint = clients::PolicyServiceFootprint;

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
    services.voucher = clients::daemonPeerVoucher(layout);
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
    auto request = readApplyRequest(arguments, services.context);
    if (!request) {
        return std::unexpected(request.error());
    }
    ApplyRun run(services, std::move(*request));
    // Each step fails the run as it is; the steps after the application quit end a lease themselves.
    for (auto* step : {identifyParent, verifyStagedArchive, checkInstalledApplication, stageCandidate,
                       verifyCandidateComponents, settleCandidate, holdLease, handOver, openExchangeWindow}) {
        if (auto done = step(run); !done) {
            return done;
        }
    }
    auto installed = swapIn(run);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    return *installed ? finishInstalled(run) : restorePrior(run);
}

} // namespace quenlith::update_helper
