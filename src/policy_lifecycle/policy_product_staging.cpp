// The product half of a transaction: the checks of the installed bundles and the volume, the private
// staging directory beside the installed application, the staged candidates and the legacy bridge.
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "platform/fs/at.hpp"
#include "platform/json/parse.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

// Keeps references to `files` and `platform`, so both must outlive this object, but copies the
// paths and the manifest. The two verifiers are moved out of `configuration`; later code must get
// them from applicationVerifier() and runtimeVerifier(), not from there.
PolicyProductStaging::PolicyProductStaging(PolicyServiceTransactionConfiguration& configuration,
                                           const PolicyTransactionFiles& files, const PolicyPlatformFileSteps& platform)
    : files_(files),
      platform_(platform),
      paths_(files.paths()),
      expectedOwner_(files.expectedOwner()),
      expectedGroup_(files.expectedGroup()),
      resources_(configuration.resources.lexically_normal()),
      productManifest_(configuration.productManifest),
      legacyBridge_(configuration.legacyBridge),
      removalDeclarationSHA256_(configuration.removalDeclarationSHA256),
      lifecycleClientCDHash_(configuration.lifecycleClientCDHash),
      signing_(files.layout()),
      applicationVerifier_(std::move(configuration.applicationVerifier)),
      runtimeVerifier_(std::move(configuration.runtimeVerifier)) {
    // The default verifier captures `this` to reach signing_, so it works only while this object
    // stays where it was built. The deleted copy operations in the class keep it from ending up in
    // another object.
    if (!applicationVerifier_) {
        applicationVerifier_ = [this](const std::filesystem::path& bundle) {
            return PolicyProductTree::verifySignature(signing_, bundle, policyd::PolicyProductLocations::applicationIdentifier);
        };
    }
    if (!runtimeVerifier_) {
        runtimeVerifier_ = [this](const std::filesystem::path& bundle) {
            return PolicyProductTree::verifySignature(signing_, bundle, policyd::PolicyProductLocations::runtimeIdentifier);
        };
    }
}

// Only computes the path and touches no disk. Transaction "T1" gives ".Quenlith-install-T1" in the
// folder that holds the installed application, so a staged bundle can be renamed into place within
// one file system.
std::filesystem::path PolicyProductStaging::stagingDirectory(const std::string& transactionID) const {
    return paths_.installedApplication.parent_path() / (std::string(stagingPrefix) + transactionID);
}

std::filesystem::path PolicyProductStaging::runtimeStagingDirectory(const std::string& transactionID) const {
    return paths_.installedRuntime.parent_path() / (std::string(stagingPrefix) + transactionID);
}

// Unlike verifiedStaging, this does not compare a recorded device and inode; the runtime's stage
// is judged by verifyRuntimeParent alone. The journal must still have a product half.
PolicyLifecycleResult<std::filesystem::path> PolicyProductStaging::verifiedRuntimeStaging(
    const PolicyLifecycleJournal& journal, bool create) const {
    if (!journal.product) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal has no product half"));
    }
    return lifecycleCatching([&] {
        const auto staging = runtimeStagingDirectory(journal.transactionID);
        require(files_.verifyRuntimeParent(staging));
        // Only a plain "not there" leads to creation. The parent is checked before, so nothing is
        // made in a folder that fails the check, and again after, with the new directory in it.
        // The identity in `made` is dropped at the end of the block.
        if (create && detail::entryStatus(staging) == ENOENT) {
            std::optional<PolicyDirectoryIdentity> made;
            makeStagingDirectory(staging, made);
            require(files_.verifyRuntimeParent(staging));
        }
        return staging;
    });
}

// Runs the read-only checks first and makes the staging directory only after them, so a refused
// signature, a newer installed build or a full disk leaves no directory behind. The prior bundles
// are recorded next and the candidate last, because a removal describes its candidate from the
// prior application.
PolicyLifecycleResult<std::optional<PolicyProductTransactionState>> PolicyProductStaging::prepareProduct(
    const std::string& transactionID, const std::optional<policy::PolicyProductScope>& removalScope,
    std::optional<PolicyDirectoryIdentity>& stagingIdentity) const {
    const bool removesProduct = removalScope && policy::removesProduct(*removalScope);
    // Neither a candidate nor a product removal: success with an empty optional, which callers
    // must tell apart from an error.
    if (!productManifest_ && !removesProduct) {
        return std::optional<PolicyProductTransactionState>();
    }
    auto prepared = lifecycleCatching([&] {
        const auto parent = paths_.installedApplication.parent_path();
        // checkInstalledBundles and checkFreeSpace both read the manifest without testing for it,
        // so they depend on this condition. A removal without a manifest brings no bundles that
        // would need space.
        if (productManifest_) {
            checkInstalledBundles();
        }
        require(PolicyTransactionFiles::verifyApplicationParent(parent, expectedOwner_, expectedGroup_));
        if (productManifest_) {
            checkFreeSpace(parent);
        }
        const auto staging = stagingDirectory(transactionID);
        // Sets stagingIdentity or raises, which is why the next lines may dereference it. As it
        // belongs to the caller, the identity is still known there when a later step fails.
        makeStagingDirectory(staging, stagingIdentity);

        PolicyProductTransactionState product;
        product.stagingDevice = stagingIdentity->device;
        product.stagingInode = stagingIdentity->inode;
        recordPriorBundles(product, staging, removesProduct);
        // The platform files: what is installed now, when the candidate carries its own or the removal
        // takes the product away.
        if ((productManifest_ && !productManifest_->platformFiles.empty()) || removesProduct) {
            product.priorPlatform = require(platform_.installedPlatformFiles());
        }
        require(PolicyTransactionFiles::syncDirectory(staging));
        describeCandidate(product);
        return std::optional<PolicyProductTransactionState>(std::move(product));
    });
    // Whatever step failed, the caller sees one code, unsafeState; the rest of the error is kept
    // as it was raised.
    if (!prepared && prepared.error().code != PolicyServiceTransactionError::unsafeState) {
        prepared.error().code = PolicyServiceTransactionError::unsafeState;
    }
    return prepared;
}

// A bundle that is absent passes, so a first installation gets through; a bundle that is there but
// cannot be examined is refused rather than taken as absent.
void PolicyProductStaging::checkInstalledBundles() const {
    const std::pair<const std::filesystem::path*, const PolicyBundleVerifier*> installed[] = {
        {&paths_.installedApplication, &applicationVerifier_}, {&paths_.installedRuntime, &runtimeVerifier_}};
    for (const auto& [bundle, verifier] : installed) {
        const int status = detail::entryStatus(*bundle);
        if (status == ENOENT) {
            continue;
        }
        if (status != 0) {
            raiseUnsafe("an installed bundle cannot be examined");
        }
        // The signature comes before the build number, so the number compared is read from a
        // bundle the verifier has accepted.
        require((*verifier)(*bundle));
        // Both bundles are held against the application's build. With build 120 in the package, an
        // installed 119 or 120 goes on, so the same build can be installed again, while 121 is
        // refused.
        if (require(PolicyProductTree::applicationBuild(*bundle)) > productManifest_->applicationBuild) {
            raiseUnsafe("A newer Quenlith is installed than this package carries; nothing was changed.");
        }
    }
}

namespace {

// Refuses unless the file system that holds `folder` has `bytes` and the staging reserve free.
void requireFreeSpace(const std::filesystem::path& folder, std::uint64_t bytes) {
    // Works in bytes: 50,000 free blocks of 4096 make 204,800,000, enough for a product of
    // 100,000,000, which needs 167,108,864 with the reserve. With 40,000 blocks, 163,840,000, it
    // is refused.
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        raiseUnsafe("the volume of " + folder.string() + " cannot be examined");
    }
    const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    // f_bavail counts the blocks open to unprivileged users, leaving out those the file system
    // holds back, and its unit is f_frsize, not f_bsize.
    const std::uint64_t blocks = volume.f_bavail;
    const std::uint64_t blockSize = volume.f_frsize;
    // Dividing first shows whether the multiplication below would wrap. A block size of zero skips
    // this test, gives zero free bytes and so fails the final comparison.
    if (blockSize != 0 && blocks > maximum / blockSize) {
        raiseUnsafe("the free space cannot be measured");
    }
    // Without this, a huge size plus the reserve would wrap to a small number and pass.
    if (bytes > maximum - PolicyProductStaging::stagingReserveBytes) {
        raiseUnsafe("the product's size cannot be measured");
    }
    if (blocks * blockSize < bytes + PolicyProductStaging::stagingReserveBytes) {
        raiseUnsafe("There is not enough disk space: the disk that holds " + folder.string() +
                    " has too little free space for this Quenlith. Free some space and run the installer again.");
    }
}

// The folder itself, or the nearest folder above it that exists (where it would be made).
std::filesystem::path existingFolderOf(std::filesystem::path folder) {
    struct stat status {};
    // Climbs only while the entry is missing: with just /a present, /a/b/c gives /a. A symbolic
    // link counts as present because lstat does not follow it. Any other error ends the climb and
    // is left to the caller's own stat, and has_relative_path stops the loop at the root.
    while (::lstat(folder.c_str(), &status) != 0 && errno == ENOENT && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

} // namespace

// `parent` must already exist, as it is examined directly, while the runtime's folder may still
// have to be made and is replaced by its nearest existing ancestor.
void PolicyProductStaging::checkFreeSpace(const std::filesystem::path& parent) const {
    const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t application = productManifest_->applicationBytes;
    const std::uint64_t runtime = productManifest_->runtimeBytes;
    // Each bundle is staged on the file system it goes to: the runtime agent's may be another one.
    const auto runtimeFolder = existingFolderOf(paths_.installedRuntime.parent_path());
    struct stat applicationVolume {};
    struct stat runtimeVolume {};
    // stat follows links here, so the devices compared are those where the files will really land.
    if (::stat(parent.c_str(), &applicationVolume) != 0 || ::stat(runtimeFolder.c_str(), &runtimeVolume) != 0) {
        raiseUnsafe("the volumes of " + parent.string() + " and " + runtimeFolder.string() + " cannot be examined");
    }
    // On two file systems each must hold its own bundle plus a full reserve; on one, the sizes are
    // added and the reserve counts once. For 300,000,000 and 100,000,000 bytes that is 367,108,864
    // and 167,108,864 apart, or 467,108,864 together. Without a runtime only the application's
    // disk is measured.
    if (runtime != 0 && applicationVolume.st_dev != runtimeVolume.st_dev) {
        requireFreeSpace(parent, application);
        requireFreeSpace(runtimeFolder, runtime);
        return;
    }
    if (application > maximum - runtime) {
        raiseUnsafe("the product's size cannot be measured");
    }
    requireFreeSpace(parent, application + runtime);
}

// Serves both the application's and the runtime's stage. The parent stays open throughout, so
// creating, opening and syncing act on the same directory even if the path above it changes
// meanwhile.
void PolicyProductStaging::makeStagingDirectory(const std::filesystem::path& staging,
                                                std::optional<PolicyDirectoryIdentity>& stagingIdentity) const {
    auto parentFd = fs::openDirectory(staging.parent_path().string());
    if (!parentFd || !fs::mkdirAt(parentFd->get(), staging.filename().string(), 0700)) {
        raiseUnsafe("the staging directory cannot be created");
    }
    {
        auto created = fs::openDirectoryAt(parentFd->get(), staging.filename().string());
        // Owner and mode are set outright because mkdir's mode is cut by the umask and the group,
        // or a set-group-ID bit, may come from the parent. verifiedStaging later accepts nothing
        // but exactly 0700 with the expected owner and group.
        if (!created || !fs::changeOwner(created->get(), expectedOwner_, expectedGroup_) ||
            !fs::changeMode(created->get(), 0700)) {
            raiseUnsafe("the staging directory cannot be set up");
        }
    }
    // Handed out before the sync below, so a failure there still leaves the caller knowing which
    // directory was made.
    stagingIdentity = require(files_.privateDirectoryIdentity(staging));
    // The new name lives in the parent, so syncing the parent is what lets the directory's entry
    // survive a crash.
    if (!fs::sync(parentFd->get())) {
        raiseUnsafe("the staging directory's parent cannot be synced");
    }
}

// A digest left unset means that no such bundle was recorded. Each digest is taken only after the
// bundle's verifier has accepted it.
void PolicyProductStaging::recordPriorBundles(PolicyProductTransactionState& product,
                                              const std::filesystem::path& staging, bool removesProduct) const {
    const auto& application = paths_.installedApplication;
    const auto& runtime = paths_.installedRuntime;
    if (const int status = detail::entryStatus(application); status == 0) {
        struct stat st {};
        // lstat makes a symbolic link to a bundle fail here, even when its target is a proper
        // directory.
        if (::lstat(application.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            raiseUnsafe("the installed application is not a bundle");
        }
        require(applicationVerifier_(application));
        product.priorApplicationSHA256 = require(PolicyProductTree::treeDigest(application));
    } else if (status != ENOENT) {
        raiseUnsafe("the installed application cannot be examined");
    }
    product.createdRuntimeParent = false;
    // When the candidate has no runtime and nothing is removed, an installed runtime is neither
    // verified nor recorded, and priorRuntimeSHA256 stays unset.
    if ((!productManifest_ || productManifest_->runtimeTreeSHA256.empty()) && !removesProduct) {
        return;
    }
    const int parentStatus = detail::entryStatus(runtime.parent_path());
    // Without the parent there can be no runtime to record. The flag notes that the folder was
    // absent at this point; stageCandidates creates it later through ensureParent.
    if (parentStatus == ENOENT) {
        product.createdRuntimeParent = true;
        return;
    }
    if (parentStatus != 0) {
        raiseUnsafe("the runtime's parent cannot be examined");
    }
    // The name is borrowed from the application's stage, but the folder is the runtime's, which
    // gives the same path as runtimeStagingDirectory.
    require(files_.verifyRuntimeParent(runtime.parent_path() / staging.filename()));
    if (const int status = detail::entryStatus(runtime); status == 0) {
        require(runtimeVerifier_(runtime));
        product.priorRuntimeSHA256 = require(PolicyProductTree::treeDigest(runtime));
    } else if (status != ENOENT) {
        raiseUnsafe("the installed runtime cannot be examined");
    }
}

// Fills memory only, and must follow recordPriorBundles, whose application digest the removal
// branch reads.
void PolicyProductStaging::describeCandidate(PolicyProductTransactionState& product) const {
    if (productManifest_) {
        product.manifestSHA256 = productManifest_->digest;
        product.candidateApplicationSHA256 = productManifest_->applicationTreeSHA256;
        if (!productManifest_->runtimeTreeSHA256.empty()) {
            product.candidateRuntimeSHA256 = productManifest_->runtimeTreeSHA256;
        }
    } else {
        // A removal has no new bundle, so the declaration's digest takes the manifest's place and
        // the installed application stands as its own candidate. Without an installed application
        // there is no digest to put there, hence the refusal.
        if (!removalDeclarationSHA256_ || !product.priorApplicationSHA256) {
            raiseUnsafe("a product removal needs its declaration and an installed application");
        }
        product.manifestSHA256 = *removalDeclarationSHA256_;
        product.candidateApplicationSHA256 = *product.priorApplicationSHA256;
    }
    product.legacyLifecycleOwner = legacyBridge_;
    // The mark of the build that began the transaction; validateProductOwner compares it when the
    // transaction is taken up again.
    product.lifecycleClientCDHash = lifecycleClientCDHash_;
}

// Needs a manifest as well as a product half, since the digests are read from it unchecked; a
// removal without a manifest must not come here.
void PolicyProductStaging::stageCandidates(const PolicyLifecycleJournal& journal) const {
    if (!journal.product) {
        raise(PolicyLifecycleError::invalidJournal("a product transaction has no product half"));
    }
    const auto staging = require(verifiedStaging(journal));
    const auto candidate = resources_ / candidateApplicationResource;
    const auto stagedApplication = staging / stagedApplicationName;
    // The programs a user runs are installed set-group-ID in the product's group, which exists first.
    PolicyProductTree::InventoryOptions copying;
    copying.programGroup = PolicyProductGroupSteps::ensure(files_.layout());
    const auto inventory = require(PolicyProductTree::inventory(candidate, stagedApplication, copying));
    const auto bytes = require(PolicyProductTree::canonical(PolicyProductTree::inventoryJSON(inventory)));
    // Two comparisons with the same digest: the inventory gathered while copying, then the staged
    // tree read afresh from disk. A candidate that is not the manifest's and a copy that went
    // wrong are both caught.
    if (PolicyProductTree::digest(bytes) != productManifest_->applicationTreeSHA256 ||
        require(PolicyProductTree::treeDigest(stagedApplication)) != productManifest_->applicationTreeSHA256) {
        raiseUnsafe("the staged application differs from the manifest");
    }
    // Verified on the staged copy, not on the package's, so that the answer holds for the files
    // that will be moved into place.
    require(applicationVerifier_(stagedApplication));
    if (productManifest_->runtimeTreeSHA256.empty()) {
        return;
    }
    // The folder must exist before verifiedRuntimeStaging, which opens it to make the stage
    // inside.
    require(files_.ensureParent(paths_.installedRuntime.parent_path(), 0755));
    const auto stagedRuntime = require(verifiedRuntimeStaging(journal, true)) / stagedRuntimeName;
    // Copied out of the package's application, not the staged one. The inventory is not used; the
    // digest of the staged tree below decides.
    require(PolicyProductTree::inventory(candidate / runtimeInApplication, stagedRuntime, copying));
    if (require(PolicyProductTree::treeDigest(stagedRuntime)) != productManifest_->runtimeTreeSHA256) {
        raiseUnsafe("the staged runtime differs from the manifest");
    }
    require(runtimeVerifier_(stagedRuntime));
}

void PolicyProductStaging::writeBridgeState(const std::string& transactionID,
                                            const PolicyProductTransactionState& product,
                                            const std::string& priorPolicySHA256,
                                            const std::string& priorPolicyMirrorSHA256) const {
    // The device and inode of the transaction directory tie the state to it;
    // readLegacyProductState refuses the state if they differ later.
    const auto identity = require(files_.transactionDirectoryIdentity());
    const PolicyLegacyProductState state{transactionID, identity.device, identity.inode, product, priorPolicySHA256,
                                         priorPolicyMirrorSHA256};
    const auto bytes = require(PolicyProductTree::canonical(toJSON(state)));
    const auto staging = stagingDirectory(transactionID);
    auto directory = fs::openDirectory(staging.string());
    if (!directory) {
        raiseUnsafe("the staging directory cannot be opened");
    }
    // O_EXCL makes this a single write: a second call for the same transaction fails instead of
    // replacing the state.
    auto file = fs::openAt(directory->get(), std::string(bridgeStateName), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) {
        raiseUnsafe("the bridge state cannot be created");
    }
    require(PolicyTransactionFiles::writeAll(file->get(), bytes));
    // The owner is set before the sync so that it is stored too. The file is synced before its
    // directory, so a name that survives a crash leads to complete contents.
    if (!fs::changeOwner(file->get(), expectedOwner_, expectedGroup_) || !fs::sync(file->get()) ||
        !fs::sync(directory->get())) {
        raiseUnsafe("the bridge state cannot be made durable");
    }
}

void PolicyProductStaging::saveLegacyFiles(const PolicyLifecycleJournal& journal) const {
    // Read first because it also checks the staging directory and supplies the digests for the two
    // policy slots.
    const auto state = require(readLegacyProductState(journal));
    // Kept in the staging directory: that is where adoption, rollback and the staging clean-up look.
    const auto staging = stagingDirectory(journal.transactionID);
    const auto primary = paths_.supportDirectory / std::string(policyd::fileName(policyd::PolicyStoreSlot::primary));
    const auto mirror = paths_.supportDirectory / std::string(policyd::fileName(policyd::PolicyStoreSlot::mirror));
    require(files_.replaceFixed(primary, staging / PolicyServicePaths::priorPolicyName, 0600, state.priorPolicySHA256));
    require(files_.replaceFixed(mirror, staging / PolicyServicePaths::priorPolicyMirrorName, 0600,
                                state.priorPolicyMirrorSHA256));
    const auto lease = paths_.supportDirectory / std::string(policyd::PolicyStore::maintenanceLeaseName);
    // The bridge state holds no digest for the lease, so the one passed on is taken from the file
    // as it is now. A missing lease ends the step.
    const auto leaseDigest = require(files_.hashIfSafe(lease, 0600));
    if (!leaseDigest) {
        raiseUnsafe("the maintenance lease is missing");
    }
    require(files_.replaceFixed(lease, staging / savedLeaseName, 0600, *leaseDigest));
}

// Checks from the outside in: the file itself, its encoding, its tie to this transaction, then the
// staging directory. The state is returned only when all of them pass.
PolicyLifecycleResult<PolicyLegacyProductState> PolicyProductStaging::readLegacyProductState(
    const PolicyLifecycleJournal& journal) const {
    auto read = lifecycleCatching([&] {
        const auto path = stagingDirectory(journal.transactionID) / bridgeStateName;
        // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
        // refuses.
        auto fd = fs::openAt(AT_FDCWD, path.string(), O_RDONLY | O_NONBLOCK);
        if (!fd) {
            raiseUnsafe("the bridge state cannot be opened");
        }
        const auto st = fs::statFd(fd->get());
        // Tested on the open descriptor, so the answers belong to the file that is read. One link
        // means it has no second name elsewhere, and the size limit of 65536 bounds the read
        // before any memory is taken for it.
        if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600 || st->st_uid != expectedOwner_ ||
            st->st_gid != expectedGroup_ || st->st_nlink != 1 || st->st_size < 1 || st->st_size > 65536) {
            raiseUnsafe("the bridge state is not a private file");
        }
        const auto bytes = require(PolicyTransactionFiles::readExact(fd->get(), static_cast<std::size_t>(st->st_size)));
        const auto value = platform::json::parse(bytes);
        if (!value) {
            raiseUnsafe("the bridge state is not JSON");
        }
        auto state = legacyProductStateFromJSON(*value);
        // Encoding the parsed state again must give the same bytes, so extra spaces, another key
        // order or fields that parsing drops are refused.
        if (!state || require(PolicyProductTree::canonical(toJSON(*state))) != bytes) {
            raiseUnsafe("the bridge state is not canonical");
        }
        const auto identity = require(files_.transactionDirectoryIdentity());
        // Without a manifest this condition holds at once, so the state can be read only by a run
        // that carries the same manifest that the state names.
        if (state->transactionID != journal.transactionID || state->directoryDevice != identity.device ||
            state->directoryInode != identity.inode || !productManifest_ ||
            productManifest_->digest != state->product.manifestSHA256 ||
            !policy::PolicyValidation::isSHA256(state->priorPolicySHA256) ||
            !policy::PolicyValidation::isSHA256(state->priorPolicyMirrorSHA256)) {
            raiseUnsafe("the bridge state belongs to another transaction");
        }
        require(state->product.validate(journal.transactionID));
        // verifiedStaging needs a product half with the recorded device and inode. A copy of the
        // journal gets the one from the state, and the caller's journal stays unchanged.
        PolicyLifecycleJournal withProduct = journal;
        withProduct.product = state->product;
        require(verifiedStaging(withProduct));
        return std::move(*state);
    });
    if (!read) {
        read.error().code = PolicyServiceTransactionError::unsafeState;
    }
    return read;
}

// Looks at the directory itself, not at its contents. A mode of 0750 or 02700 fails as surely as a
// wrong owner, and a link fails because lstat does not follow it.
PolicyLifecycleResult<std::filesystem::path> PolicyProductStaging::verifiedStaging(
    const PolicyLifecycleJournal& journal) const {
    if (!journal.product) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal has no product half"));
    }
    const auto staging = stagingDirectory(journal.transactionID);
    struct stat st {};
    if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
        st.st_uid != expectedOwner_ || st.st_gid != expectedGroup_ ||
        static_cast<std::uint64_t>(st.st_dev) != journal.product->stagingDevice ||
        static_cast<std::uint64_t>(st.st_ino) != journal.product->stagingInode) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the staging directory is not the one recorded"));
    }
    return staging;
}

// The journal's own product half comes first; the bridge state is read only when the journal has
// none and this is a legacy bridge run. With neither, there is no owner to compare and the check
// passes.
PolicyLifecycleResult<void> PolicyProductStaging::validateProductOwner(const PolicyLifecycleJournal& journal) const {
    return lifecycleCatching([&] {
        std::optional<std::string> owner;
        if (journal.product) {
            owner = journal.product->lifecycleClientCDHash;
        } else if (legacyBridge_) {
            owner = require(readLegacyProductState(journal)).product.lifecycleClientCDHash;
        } else {
            return;
        }
        // Compares optionals: an unset hash equals only another unset one, so a recorded hash
        // never matches a build that has none.
        if (owner != lifecycleClientCDHash_) {
            raiseUnsafe("An unfinished installation of another Quenlith package is pending. Run that package's "
                        "installer again to finish it first.");
        }
    });
}

} // namespace quenlith::lifecycle
