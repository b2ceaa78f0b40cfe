#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/quenlith_protection_components.hpp"
#include "storage/quenlith_signed_manifest.hpp"
#include "update_helper/apply_failure.hpp"
#include "update_helper/apply_watch.hpp"
#include "update_helper/candidate_verification.hpp"
#include "update_helper/component_verification.hpp"
#include "update_helper/in_place_apply.hpp"
#include "update_helper/parent_identity.hpp"
#include "update_helper/policy_update_lease_client.hpp"
#include "update_helper/stable_file.hpp"
#include "update_helper/staging_folder.hpp"

// The in-place apply mode as the steps it takes, in order. `apply` runs them; each can be driven on
// its own with an ApplyRun a test filled in as the steps before it would have.
namespace quenlith::update_helper {

// What the argument list names: the staged archive, the signed manifest, the installed application
// (absolute, normal, without a trailing separator), and the application's user and process.
struct ApplyRequest {
    std::filesystem::path archive;
    std::filesystem::path manifest;
    std::filesystem::path target;
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
};

// What one run holds from step to step. The members go in the reverse of their declaration order,
// as the run's locals always did: the watch first, then the lease (whose teardown drops a lease still
// held), and the staging folder after them.
struct ApplyRun {
    explicit ApplyRun(const ApplyServices& services, ApplyRequest request)
        : services(services), request(std::move(request)) {}

    const ApplyServices& services;
    ApplyRequest request;
    std::optional<ParentIdentity> parent;
    std::optional<StableFile> archive;
    std::optional<storage::QuenlithSignedManifest> manifest;
    BundleIdentity installed;
    StagingFolder staging;
    VerifiedCandidate candidate;
    std::optional<CandidateLifecycleBinding> binding;
    std::optional<storage::QuenlithProtectionComponentsCandidate> components;
    std::string candidateHash;
    SwapRecord record;
    // The protection service's paths as they were when the lease was decided on.
    std::vector<std::filesystem::path> servicePaths;
    std::unique_ptr<PolicyUpdateLeaseClient> lease;
    // The end of the exchange window on the continuous clock, once the daemon opened it.
    std::optional<std::uint64_t> deadline;
    std::optional<ApplyWatch> watch;
};

// 1, 2. The arguments ("<program> --apply archive manifest target uid pid") and the user: the uid is
// this process's and the context's, the target is the installed application.
HelperResult<ApplyRequest> readApplyRequest(const std::vector<std::string>& arguments, const HelperContext& context);
// 3. The parent is this user's installed application.
HelperResult<void> identifyParent(ApplyRun& run);
// 4, 5. The staged archive is the one the signed manifest names.
HelperResult<void> verifyStagedArchive(ApplyRun& run);
// 6, 7. The installed application is the user's (or root's and unwritable), an older build of this
// product, and can be replaced by this user.
HelperResult<void> checkInstalledApplication(ApplyRun& run);
// 8. The candidate, unpacked and verified in the staging folder.
HelperResult<void> stageCandidate(ApplyRun& run);
// 9. Its protection components, verified and fitting the candidate.
HelperResult<void> verifyCandidateComponents(ApplyRun& run);
// 10. The candidate's code identity; the candidate can take part in the exchange and is on disk.
HelperResult<void> settleCandidate(ApplyRun& run);
// 11. The lease, unless no protection service is installed at all; the record is on disk either way.
HelperResult<void> holdLease(ApplyRun& run);
// 12, 13. The watch and the handshake, then the application quits.
HelperResult<void> handOver(ApplyRun& run);
// 14. The daemon's exchange window is open (or there still is no protection service).
HelperResult<void> openExchangeWindow(ApplyRun& run);
// 15. The swap; whether it put the candidate in place.
HelperResult<bool> swapIn(ApplyRun& run);
// 16, 17. The candidate verifies in place: the lease ends, the application starts, the prior copy goes.
HelperResult<void> finishInstalled(ApplyRun& run);
// 18. The candidate does not verify: the previous application goes back.
HelperResult<void> restorePrior(ApplyRun& run);

} // namespace quenlith::update_helper
