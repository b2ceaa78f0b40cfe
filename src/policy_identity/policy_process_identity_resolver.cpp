#include "policy_identity/policy_process_identity_resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/codesign/bundle_tree.hpp"
#include "platform/codesign/system_code.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "platform/proc/non_dumpable.hpp"
#include "platform/proc/pidfd.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/xpc/peer_process_checks.hpp"
#include "policy_identity/policy_file_identity.hpp"
#include "policy_identity/policy_process_table.hpp"
#include "policy_identity/policy_user_code.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_identity/policy_program_proof.hpp"
#include "policy_identity/policy_user_file.hpp"
#include "policy_shared/domain/policy_desktop_catalog.hpp"

namespace quenlith::policyd {
namespace codesign = platform::codesign;
namespace fs = platform::fs;
using policy::PolicyProcessObservation;
namespace {

constexpr std::uint64_t kMaximumExecutableBytes = 1ull << 30;

// Nothing about the file's content or place changed between the two snapshots.
bool sameContent(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string joinedIdentities(const std::vector<std::string>& files) {
    std::string out;
    for (const auto& file : files) {
        if (!out.empty()) {
            out += '|';
        }
        out += policyFileIdentity(file);
    }
    return out;
}

// The executable's identity followed by each file's; `onDisk`, when given, is what lstat has just found
// at `path` itself, and stands for a file of the list that is that path (a desktop entry's or bundle's
// main executable) instead of a second lstat of it.
std::string executableIdentityOf(const std::string& path, const struct stat& image, const std::vector<std::string>& files,
                                 const struct stat* onDisk) {
    std::string out = policyFileIdentity(path, image);
    for (const auto& file : files) {
        out += '|';
        out += onDisk != nullptr && file == path ? policyFileIdentity(file, *onDisk) : policyFileIdentity(file);
    }
    return out;
}

// Where the product's code signed as `code` is installed (canonical); none for any other code.
std::optional<std::string_view> productInstallation(const codesign::CodeInformation& code) {
    if (code.teamIdentifier != PolicyProductLocations::teamIdentifier || !code.identifier) {
        return std::nullopt;
    }
    if (*code.identifier == PolicyProductLocations::applicationIdentifier) {
        return PolicyProductLocations::applicationBundle;
    }
    if (*code.identifier == PolicyProductLocations::runtimeIdentifier) {
        return PolicyProductLocations::runtimeBundle;
    }
    return std::nullopt;
}

// The process runs its program from inside `bundle` (not a copy elsewhere), and carries no code of
// another signer: the checks a peer of the daemon's transport passes (same namespaces, not traced, no
// loader variable, no executable mapping outside its bundle and the system's code, so that nothing
// preloaded or audited through the interpreter either).
bool runsOnlyOwnCode(const PolicyProcessDirectory& process, uid_t uid, std::uint64_t startIdentity,
                     const PolicyRunningImage& image, const std::filesystem::path& bundle) {
    const std::string folder = bundle.string() + "/";
    if (image.source == PolicyImageSource::unknownInterpreted || image.source == PolicyImageSource::mapped ||
        image.source == PolicyImageSource::userFile || image.source == PolicyImageSource::memberScript ||
        image.deleted || !image.path.starts_with(folder)) {
        return false;
    }
    auto pidfd = platform::proc::openPidfd(process.pid());
    fs::UniqueFd directory(::fcntl(process.fd(), F_DUPFD_CLOEXEC, 0));
    if (!pidfd || !directory) {
        return false;
    }
    const platform::xpc::Peer peer(
        platform::xpc::PeerIdentity{process.pid(), uid, static_cast<gid_t>(uid), static_cast<std::int64_t>(startIdentity)},
        std::move(*pidfd), std::move(directory));
    return platform::xpc::checkPeerProcess(peer) && platform::xpc::checkPeerMappings(peer, bundle);
}

// The installed program among `installed` (each with its size) whose bytes the open image holds, with
// their digest; none when it holds another's, or when a digest cannot be read.
std::optional<std::pair<std::string, std::string>> installedProgramHeldBy(
    const PolicyRunningImage& image, const std::vector<std::pair<std::string, off_t>>& installed,
    codesign::FileDigestCache* digests) {
    std::optional<std::string> own;
    for (const auto& [path, size] : installed) {
        if (size != image.status.st_size) {
            continue;
        }
        auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY);
        auto status = fd ? fs::statFd(fd->get()) : std::unexpected(fd.error());
        if (!status || !S_ISREG(status->st_mode) || status->st_size != size) {
            continue;
        }
        if (!own) {
            auto digest = codesign::digestOpenFile(image.fd.get(), image.status,
                                                   static_cast<std::uint64_t>(image.status.st_size), digests);
            if (!digest) {
                return std::nullopt;
            }
            own = std::move(*digest);
        }
        auto theirs = codesign::digestOpenFile(fd->get(), *status, static_cast<std::uint64_t>(size), digests);
        if (theirs && *theirs == *own) {
            return std::pair{path, std::move(*own)};
        }
    }
    return std::nullopt;
}

bool tooLargeToDigest(const struct stat& status) {
    return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > kMaximumExecutableBytes;
}

std::optional<std::uint64_t> identityFromTicks(std::uint64_t ticks) {
    const auto identity = platform::proc::startIdentityFromTicks(ticks);
    if (!identity || *identity < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*identity);
}

using ImageCode = PolicyOuterCodeCache::ImageCode;
using OuterCode = PolicyOuterCodeCache::OuterCode;
using Context = PolicyProcessIdentityResolver::Context;

// What every step of one image's observation reads: the process, its image, and what its scan shares.
struct Observed {
    const PolicyProcessDirectory& process;
    const PolicyProcessRecord& record;
    uid_t uid;
    std::uint64_t startIdentity;
    const PolicyRunningImage& image;
    const PolicyApplicationCatalog::View& view;
    const Context& context;
};

// Who signed the code an image runs, as its observation names it.
struct ImageSigner {
    const codesign::CodeInformation* info = nullptr; // the code's signature; none without a code object
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> signingIdentifier;
    bool platformBinary = false; // the distribution's code, strictly valid
};

// A copy of an installed browser the image holds: the browser's code and application, and the digest
// of the bytes the copy holds.
struct BrowserCopy {
    ImageCode code;
    std::optional<PolicyApplication> application;
    std::string digest;
};

// 2. The image's application. A program no path here names belongs to no application here, whatever
// its own path means there.
std::optional<PolicyApplication> imageApplication(const PolicyProcessIdentityResolver& resolver,
                                                  const Observed& observed) {
    const auto& image = observed.image;
    std::optional<PolicyApplication> application;
    if (!image.unplaced) {
        application = resolver.applicationOf(image.path, observed.view, true);
    }
    if (!application && observed.context.displayConnections) {
        if (image.source == PolicyImageSource::unknownInterpreted || image.unplaced) {
            // Run by the interpreter, and which program cannot be told, or a program that lies only in
            // the process's own mount namespace: not exempt for being the distribution's interpreter or
            // for running no window of its own, but an application of its own, known by its digest.
            application = PolicyProcessIdentityResolver::ownApplication(image.path);
        } else {
            application = PolicyProcessIdentityResolver::displayClientApplication(observed.process.pid(), image.path,
                                                                                  observed.context);
        }
    }
    return application;
}

// The code `read` finds with strict validation, else with the signature alone; none without a code
// object.
template <class Read>
ImageCode strictOrSignatureOnly(Read&& read) {
    if (auto strict = read(codesign::Validation::strict)) {
        return {std::move(*strict), true};
    }
    if (auto plain = read(codesign::Validation::signatureOnly)) {
        return {std::move(*plain), false};
    }
    return {};
}

// 4. The code the image holds: read from its path while the path names it; once removed, from the open
// file for a program the interpreter or the process mapped, a file of the user's or one that lies only
// in the process's mount namespace, and from the running process for its own image.
ImageCode readImageCode(const codesign::CodeSigning& signing, pid_t pid, const PolicyRunningImage& image) {
    if (!image.deleted) {
        return strictOrSignatureOnly(
            [&](codesign::Validation validation) { return signing.staticCode(image.path, validation); });
    }
    if (image.source == PolicyImageSource::interpreted || image.source == PolicyImageSource::mapped ||
        image.source == PolicyImageSource::userFile || image.unplaced) {
        return strictOrSignatureOnly(
            [&](codesign::Validation validation) { return signing.openedCode(image.fd.get(), image.path, validation); });
    }
    return strictOrSignatureOnly([&](codesign::Validation validation) -> std::optional<codesign::CodeInformation> {
        auto running = signing.runningCode(pid, validation);
        return running ? std::optional(std::move(running->code)) : std::nullopt;
    });
}

// The image's code from the scan's cache, or read and kept there while it has room (else in `uncached`).
const ImageCode& cachedImageCode(const codesign::CodeSigning& signing, const Observed& observed,
                                 PolicyOuterCodeCache& outerCodes, ImageCode& uncached) {
    const auto& image = observed.image;
    const std::string key = policyFileIdentity(image.path, image.status) + (image.deleted ? "|deleted" : "") +
                            (image.unplaced ? "|unplaced" : "");
    if (const auto it = outerCodes.images.find(key); it != outerCodes.images.end()) {
        return it->second;
    }
    ImageCode computed = readImageCode(signing, observed.process.pid(), image);
    if (outerCodes.images.size() < PolicyOuterCodeCache::capacity) {
        return outerCodes.images.emplace(key, std::move(computed)).first->second;
    }
    uncached = std::move(computed);
    return uncached;
}

// 5. A copy of an installed browser (in a home folder, in a memory file, removed since it started, mapped
// by another program) is that browser: code is known by what it holds, not by where it lies. Its digest
// is kept as well: a rule naming those bytes names the copy too. Only code that tells nothing of itself
// (no signature, not vouched for, not the distribution's) is looked at.
std::optional<BrowserCopy> installedBrowserCopy(const PolicyProcessIdentityResolver& resolver,
                                                const codesign::CodeSigning& signing, const Observed& observed,
                                                const ImageCode& code) {
    if (code.code && (code.code->isSigned() || code.code->vouched || code.code->platform)) {
        return std::nullopt;
    }
    auto browser = installedProgramHeldBy(observed.image, observed.context.installedBrowsers, resolver.digests().get());
    if (!browser) {
        return std::nullopt;
    }
    auto installed = signing.staticCode(browser->first, codesign::Validation::strict);
    if (!installed || !installed->vouched) {
        return std::nullopt;
    }
    BrowserCopy copy;
    copy.code = {std::move(*installed), true};
    copy.application = resolver.applicationOf(browser->first, observed.view, false);
    copy.digest = std::move(browser->second);
    return copy;
}

ImageSigner signerOf(const ImageCode& code, const std::optional<PolicyApplication>& application) {
    ImageSigner signer;
    signer.info = code.code ? &*code.code : nullptr;
    signer.teamIdentifier = signer.info ? signer.info->teamIdentifier : std::nullopt;
    signer.signingIdentifier = signer.info ? signer.info->identifier : std::nullopt;
    signer.platformBinary = signer.info != nullptr && code.valid && signer.info->platform;
    // A desktop entry the distribution installed speaks for the distribution's programs it starts.
    if (application && application->kind == PolicyApplicationKind::desktopEntry && application->distribution &&
        signer.platformBinary && !signer.signingIdentifier) {
        signer.signingIdentifier = application->identifier;
    }
    return signer;
}

// The bundle's own code as its signature says, from the scan's cache, or read and kept there while it
// has room and the signature could be read (else in `uncached`).
OuterCode& bundleCode(const codesign::CodeSigning& signing, const PolicyApplication& bundle,
                      PolicyOuterCodeCache& outerCodes, OuterCode& uncached) {
    const std::string key = joinedIdentities(bundle.identityFiles);
    if (const auto it = outerCodes.outer.find(key); it != outerCodes.outer.end()) {
        return it->second;
    }
    OuterCode fresh;
    if (auto signature = signing.staticCode(bundle.path, codesign::Validation::signatureOnly)) {
        fresh.code = std::move(*signature);
    }
    if (fresh.code && outerCodes.outer.size() < PolicyOuterCodeCache::capacity) {
        return outerCodes.outer.emplace(key, std::move(fresh)).first->second;
    }
    uncached = std::move(fresh);
    return uncached;
}

// 6. The bundle's own code that a helper inside it is attributed to: of the helper's team, asked about
// by the scan (or the distribution's bundle whose helpers are always attributed), with the helper's code
// valid and the bundle valid with its nested code. None for anything else.
const codesign::CodeInformation* attributedBundleCode(const codesign::CodeSigning& signing,
                                                      const policy::PolicyProcessEligibility& eligibility,
                                                      const Observed& observed,
                                                      const std::optional<PolicyApplication>& application,
                                                      const ImageCode& code, const ImageSigner& signer,
                                                      PolicyOuterCodeCache& outerCodes, OuterCode& uncached) {
    if (!application || application->kind != PolicyApplicationKind::bundle ||
        (application->mainExecutable && *application->mainExecutable == observed.image.path)) {
        return nullptr;
    }
    OuterCode& outer = bundleCode(signing, *application, outerCodes, uncached);
    if (!outer.code || !outer.code->teamIdentifier || !signer.teamIdentifier ||
        *outer.code->teamIdentifier != *signer.teamIdentifier) {
        return nullptr;
    }
    const auto& requirements = observed.context.requirements;
    const bool eligible =
        (signer.platformBinary && eligibility.requiresAppleBundleAttribution(application->identifier, application->path)) ||
        std::any_of(requirements.begin(), requirements.end(),
                    [&](const auto& requirement) { return requirement.second.isSatisfiedBy(*outer.code); });
    if (!eligible || !code.valid) {
        return nullptr;
    }
    if (!outer.validWithNestedCode) {
        const auto checked = signing.staticCode(application->path, codesign::Validation::strictWithNestedCode);
        outer.validWithNestedCode = checked && checked->cdhash == outer.code->cdhash;
    }
    return *outer.validWithNestedCode ? &*outer.code : nullptr;
}

// The kernel vouches that the process started as the product's program installed at `installation`: it
// holds the product's group (or is the application's interface process, PolicyProgramProof). A process
// that runs our file but was started otherwise (traced, with no_new_privs, from a copy) is any other
// program.
bool startedAsInstalled(const Observed& observed, std::string_view installation) {
    const auto group = observed.context.productGroup->group();
    const auto forks = installation == PolicyProductLocations::applicationBundle
                           ? PolicyProgramProof::Forks::applicationInterface
                           : PolicyProgramProof::Forks::none;
    return group && PolicyProgramProof::isProven(observed.process.fd(), observed.process.pid(), *group, forks,
                                                 observed.context.procFolder);
}

// The module the application's interface process preloads into the programs WebKit starts for its web
// view (the application's loading gate, from its installed bundle).
constexpr std::string_view kApplicationLoadingGate = "/Contents/Frameworks/libquenlith-loading-gate.so";

// The process is a program the product's installed application started for its web view, and runs
// nothing but root's code: its parent (the kernel's record) is the application's interface process as
// the kernel proves it (PolicyProgramProof) running only the installed bundle's code; it maps the
// application's loading gate from that bundle, which that process preloads only into what WebKit starts,
// and with which it loads no module a user names; it is not dumpable (no process of its user may write
// into it); its every image is one of WebKit's helper programs
// (by its file name, as the interface process preloads the gate only into those) and code root alone
// could have put there, and nothing it maps is a user's (`userCode`, PolicyUserCode). Such a process is the
// application's own part (its web view's page runs there), not an application of its own.
bool isApplicationWebContent(const platform::layout::Layout& layout, PolicyProgramFiles& programs,
                             const PolicyProcessDirectory& process, uid_t uid, const PolicyProcessRecord& record,
                             const std::vector<PolicyRunningImage>& images, std::string_view memoryMap, bool userCode,
                             const Context& context) {
    const int procFolder = context.procFolder;
    const auto bundle = layout.resolve(PolicyProductLocations::applicationBundle);
    const std::string gate = bundle.string() + std::string(kApplicationLoadingGate);
    if (userCode || record.parentPid < 2 || memoryMap.find(" " + gate + "\n") == std::string_view::npos) {
        return false;
    }
    if (const auto sealed = platform::proc::isNonDumpable(process.fd()); !sealed || !*sealed) {
        return false;
    }
    for (const auto& image : images) {
        char resolved[4096];
        const std::string name = std::filesystem::path(image.path).filename();
        if (image.deleted || image.unplaced || !name.starts_with("WebKit") || !name.ends_with("Process") ||
            !fs::isRootsOwnCode(image.path.c_str(), resolved) || image.path != resolved) {
            return false;
        }
    }
    auto parent = PolicyProcessDirectory::open(record.parentPid, procFolder);
    const auto group = context.productGroup->group();
    if (!parent || !group) {
        return false;
    }
    const auto parentRecord = parent->record();
    const auto parentUid = parent->effectiveUID();
    const auto parentStart = parentRecord ? identityFromTicks(parentRecord->startTicks) : std::nullopt;
    auto parentImage = openRunningImage(*parent, layout, programs);
    return parentUid && parentStart && parentImage && *parentUid == uid &&
           PolicyProgramProof::isProven(parent->fd(), parent->pid(), *group,
                                        PolicyProgramProof::Forks::applicationInterface, procFolder) &&
           runsOnlyOwnCode(*parent, *parentUid, *parentStart, *parentImage, bundle);
}

// 7. The required requirements the judged code meets (none for code that is not judged). The product's
// own application and agent are exempt, and allowed, by what they satisfy: only as installed, and only
// while nothing but their own code and the system's runs in them. The agent never opens a display
// connection: one that holds one is not the agent, and is judged as any other program.
std::set<std::string> satisfiedRequirements(const platform::layout::Layout& layout, const Observed& observed,
                                            const codesign::CodeInformation* judged) {
    std::set<std::string> satisfied;
    if (judged == nullptr) {
        return satisfied;
    }
    for (const auto& [text, requirement] : observed.context.requirements) {
        if (requirement.isSatisfiedBy(*judged)) {
            satisfied.insert(text);
        }
    }
    if (satisfied.empty()) {
        return satisfied;
    }
    if (const auto installed = productInstallation(*judged);
        installed && (!startedAsInstalled(observed, *installed) ||
                      !runsOnlyOwnCode(observed.process, observed.uid, observed.startIdentity, observed.image,
                                       layout.resolve(*installed)) ||
                      (*installed == PolicyProductLocations::runtimeBundle &&
                       observed.context.isDisplayClient(observed.process.pid())))) {
        satisfied.clear();
    }
    return satisfied;
}

// 8. and 9. Code without a team and signing identifier is known by its digest; a copy of an installed
// browser by the digest it was found by. A program too large to digest has none: the rules that need no
// digest judge it, and no digest rule (of an allowlist either) matches it.
std::expected<std::optional<std::string>, PolicyProcessIdentityResolverError> executableDigest(
    const PolicyProcessIdentityResolver& resolver, const PolicyRunningImage& image, const ImageSigner& signer,
    std::optional<std::string> copyDigest) {
    if (copyDigest || (signer.teamIdentifier && signer.signingIdentifier) || tooLargeToDigest(image.status)) {
        return copyDigest;
    }
    auto digest = resolver.hashExecutable(image.fd.get(), image.status);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    return std::optional<std::string>(std::move(*digest));
}

// 10. The bundle identifier: the application's, but an installed browser is the application its
// vendor's identifier names; for code outside applications its signing identifier.
std::optional<std::string> bundleIdentifierOf(const std::optional<PolicyApplication>& application,
                                              const ImageCode& code, const ImageSigner& signer) {
    std::optional<std::string> bundleIdentifier = application ? application->identifier : std::nullopt;
    if (signer.info != nullptr && code.valid && signer.info->vouched && signer.info->identifier) {
        bundleIdentifier = signer.info->identifier;
    }
    if (!bundleIdentifier) {
        bundleIdentifier = signer.signingIdentifier;
    }
    return bundleIdentifier;
}

// The application path of the process's parent, from the scan's cache or read and kept there while it
// has room; none when the parent runs nothing of an application.
std::optional<std::string> parentApplicationPath(const PolicyProcessIdentityResolver& resolver,
                                                 const Observed& observed, PolicyOuterCodeCache& outerCodes) {
    const pid_t parent = observed.record.parentPid;
    if (const auto known = outerCodes.parents.find(parent); known != outerCodes.parents.end()) {
        return known->second;
    }
    std::optional<std::string> path;
    if (const auto parentImage = processProgramPath(parent, resolver.layout(), resolver.programFiles(), nullptr,
                                                    observed.context.procFolder)) {
        if (const auto parentApplication = resolver.applicationOf(*parentImage, observed.view, false)) {
            path = parentApplication->path;
        } else if (observed.context.displayConnections) {
            // A display client is its executable alone: a parent running the same program outside every
            // application is of the same application.
            path = *parentImage;
        }
    }
    if (outerCodes.parents.size() < PolicyOuterCodeCache::capacity) {
        outerCodes.parents.emplace(parent, path);
    }
    return path;
}

// 11. Whether this is the application's root process: a bundle's main executable, and for any other
// application the process whose parent is not of the same application.
bool isApplicationRoot(const PolicyProcessIdentityResolver& resolver, const Observed& observed,
                       const std::optional<PolicyApplication>& application, PolicyOuterCodeCache& outerCodes) {
    if (!application) {
        return false;
    }
    if (application->kind == PolicyApplicationKind::bundle) {
        return application->mainExecutable && *application->mainExecutable == observed.image.path;
    }
    return parentApplicationPath(resolver, observed, outerCodes) != application->path;
}

// 13. Nothing changed meanwhile: the same process, still running the same file from the same path, and
// the files of `executableIdentity` (the executable's and `identityFiles`) are still those it names. The
// process is held through its /proc directory, which answers for that process only (and fails once it
// has ended), so its start time cannot have changed; its link (and an interpreter's memory map) tells
// whether it executed another program.
bool unchangedSinceRead(const PolicyProcessIdentityResolver& resolver, const Observed& observed,
                        const std::vector<std::string>& identityFiles, const std::string& executableIdentity,
                        const std::optional<std::string>& digest) {
    const auto& image = observed.image;
    if (!stillRunsImage(observed.process, image, resolver.programFiles())) {
        return false;
    }
    struct stat now {};
    if (::fstat(image.fd.get(), &now) != 0) {
        return false;
    }
    // A file touched while it was read (in a loop, to change faster than a scan) has new times, not new
    // bytes: code known by its digest is the same code while the bytes it holds keep that digest.
    const bool touched = !sameContent(now, image.status);
    if (touched && !(fs::sameFile(now, image.status) && now.st_size == image.status.st_size && digest &&
                     resolver.hashExecutable(image.fd.get(), now) == *digest)) {
        return false;
    }
    struct stat onDisk {};
    if (!image.deleted) {
        if (::lstat(image.path.c_str(), &onDisk) != 0 ||
            !(touched ? fs::sameFile(onDisk, now) && onDisk.st_size == now.st_size : sameContent(onDisk, image.status))) {
            return false;
        }
    }
    const struct stat* imageOnDisk = touched ? &image.status : (image.deleted ? nullptr : &onDisk);
    return executableIdentityOf(image.path, touched ? image.status : now, identityFiles, imageOnDisk) ==
           executableIdentity;
}

} // namespace

PolicyProcessIdentityResolver::PolicyProcessIdentityResolver(platform::layout::Layout layout,
                                                             std::shared_ptr<codesign::FileDigestCache> digests)
    : layout_(std::move(layout)),
      digests_(digests ? std::move(digests) : std::make_shared<codesign::FileDigestCache>()),
      applications_(std::make_shared<PolicyApplicationCatalog>(layout_)),
      programFiles_(std::make_shared<PolicyProgramFiles>(layout_, digests_)),
      signing_(layout_, digests_),
      eligibility_(layout_) {}

std::optional<PolicyProcessIdentityResolver::Context> PolicyProcessIdentityResolver::makeContext(
    const std::set<std::string>& requiredDesignatedRequirements) const {
    Context context;
    context.userCode = std::make_shared<PolicyUserCodeMemo>(layout_);
    context.productGroup = std::make_shared<const PolicyProductGroup::Memo>(layout_);
    for (const auto& text : requiredDesignatedRequirements) {
        // Texts that do not compile are skipped: no code can satisfy them.
        if (auto parsed = codesign::Requirement::parse(text)) {
            context.requirements.emplace_back(text, std::move(*parsed));
        }
    }
    for (const auto& browser : codesign::vouchedBrowsers()) {
        const std::string path = layout_.resolve(std::string(browser.path)).string();
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 && status.st_size > 0) {
            context.installedBrowsers.emplace_back(path, status.st_size);
        }
    }
    return context;
}

std::optional<PolicyProcessObservation> PolicyProcessIdentityResolver::resolve(
    pid_t pid, const std::set<std::string>& requiredDesignatedRequirements) const {
    PolicyOuterCodeCache outerCodes;
    return resolve(pid, requiredDesignatedRequirements, outerCodes);
}

std::optional<PolicyProcessObservation> PolicyProcessIdentityResolver::resolve(
    pid_t pid, const std::set<std::string>& requiredDesignatedRequirements, PolicyOuterCodeCache& outerCodes) const {
    const auto context = makeContext(requiredDesignatedRequirements);
    if (!context) {
        return std::nullopt;
    }
    return resolveInContext(pid, *context, outerCodes);
}

std::optional<std::vector<PolicyProcessObservation>> PolicyProcessIdentityResolver::resolveAll(
    pid_t pid, const std::set<std::string>& requiredDesignatedRequirements, bool allowlistScan,
    bool displayClient) const {
    auto context = makeContext(requiredDesignatedRequirements);
    if (!context) {
        return std::nullopt;
    }
    // The check right before a signal, on the exec path too: it asks whether the process still runs
    // what was judged, by the views the judgement took (those the scans keep), without walking what a
    // user keeps in their applications folder.
    context->keptViews = true;
    if (allowlistScan) {
        auto connections = PolicyDisplayConnections::read(layout_);
        if (!connections) {
            return std::nullopt;
        }
        context->displayConnections = std::make_shared<const PolicyDisplayConnections>(std::move(*connections));
        if (displayClient) {
            context->displayServerClients.insert(pid);
        }
    }
    PolicyOuterCodeCache outerCodes;
    return resolveAllInContext(pid, *context, outerCodes);
}

std::optional<PolicyProcessObservation> PolicyProcessIdentityResolver::resolveStartedImage(
    pid_t pid, const std::set<std::string>& requiredDesignatedRequirements) const {
    auto context = makeContext(requiredDesignatedRequirements);
    if (!context) {
        return std::nullopt;
    }
    context->keptViews = true;
    PolicyOuterCodeCache outerCodes;
    return resolveStartedImageInContext(pid, *context, outerCodes);
}

std::optional<PolicyApplication> PolicyProcessIdentityResolver::displayClientApplication(pid_t pid,
                                                                                        const std::string& path,
                                                                                        const Context& context) {
    if (!context.isDisplayClient(pid)) {
        return std::nullopt;
    }
    return ownApplication(path);
}

PolicyApplication PolicyProcessIdentityResolver::ownApplication(const std::string& path) {
    PolicyApplication application;
    application.kind = PolicyApplicationKind::displayClient;
    application.path = path;
    application.mainExecutable = path;
    return application;
}

std::optional<PolicyApplication> PolicyProcessIdentityResolver::applicationOf(const std::string& path,
                                                                              const PolicyApplicationCatalog::View& view,
                                                                              bool readBundle) const {
    if (auto bundle = containingApplicationBundle(path)) {
        if (readBundle) {
            return applications_->bundle(*bundle);
        }
        PolicyApplication application;
        application.path = *bundle;
        return application;
    }
    if (const auto* application = view.applicationOf(path)) {
        return *application;
    }
    return std::nullopt;
}

std::optional<PolicyProcessObservation> PolicyProcessIdentityResolver::resolveInContext(
    pid_t pid, const Context& context, PolicyOuterCodeCache& outerCodes) const {
    auto all = resolveAllInContext(pid, context, outerCodes);
    if (!all) {
        return std::nullopt;
    }
    return std::move(all->front());
}

std::optional<std::vector<PolicyProcessObservation>> PolicyProcessIdentityResolver::resolveAllInContext(
    pid_t pid, const Context& context, PolicyOuterCodeCache& outerCodes) const {
    return resolveImagesInContext(pid, context, outerCodes, false);
}

std::optional<PolicyProcessObservation> PolicyProcessIdentityResolver::resolveStartedImageInContext(
    pid_t pid, const Context& context, PolicyOuterCodeCache& outerCodes) const {
    auto all = resolveImagesInContext(pid, context, outerCodes, true);
    if (!all) {
        return std::nullopt;
    }
    return std::move(all->front());
}

std::optional<std::vector<PolicyProcessObservation>> PolicyProcessIdentityResolver::resolveImagesInContext(
    pid_t pid, const Context& context, PolicyOuterCodeCache& outerCodes, bool startedImageOnly) const {
    // 1. The process, its metadata and its running images.
    auto process = PolicyProcessDirectory::open(pid, context.procFolder);
    if (!process) {
        return std::nullopt;
    }
    const auto record = process->record();
    const auto uid = process->effectiveUID();
    if (!record || !uid) {
        return std::nullopt;
    }
    const auto startIdentity = identityFromTicks(record->startTicks);
    if (!startIdentity) {
        return std::nullopt;
    }
    std::string memoryMap;
    std::expected<std::vector<PolicyRunningImage>, int> images;
    if (startedImageOnly) {
        // Without the display's clients (an early look's context) no exemption needs what it maps; the
        // interpreter's program is told only by what it maps: nothing to say of either here.
        if (context.displayConnections) {
            return std::nullopt;
        }
        auto started = openStartedImage(*process, layout_, *programFiles_);
        if (!started || started->source != PolicyImageSource::image) {
            return std::nullopt;
        }
        images->push_back(std::move(*started));
    } else {
        images = openRunningImages(*process, layout_, *programFiles_, &memoryMap);
    }
    if (!images) {
        return std::nullopt;
    }
    std::optional<PolicyApplicationCatalog::View> ownView;
    const PolicyApplicationCatalog::View* view = nullptr;
    if (const auto it = context.views.find(*uid); it != context.views.end()) {
        view = &it->second;
    } else {
        ownView.emplace(context.keptViews ? applications_->keptView(*uid) : applications_->view(*uid));
        view = &*ownView;
    }
    if (context.displayConnections) {
        // The distribution's interpreter running a file of the user's with a window is that file's
        // program: what the user wrote is judged, not the interpreter that reads it. Running a script of
        // the desktop catalogue as the script's first line starts it, it is that member.
        for (auto& image : *images) {
            if (image.source == PolicyImageSource::image && !image.unplaced && !applicationOf(image.path, *view, false) &&
                codesign::isPlatformCode(layout_, image.path, image.status) &&
                policy::desktopMemberOf(image.path) == nullptr && context.isDisplayClient(pid)) {
                if (auto member = openMemberScriptRunBy(*process, image, layout_)) {
                    image = std::move(*member);
                } else if (auto file = openUserFileRunBy(*process, *uid)) {
                    image = std::move(*file);
                }
            }
        }
    }
    // Whatever it was started from, a process that also runs code a user could have written is not
    // what a list allows or the desktop's (see policy::PolicyProcessObservation::runsUserWritableCode).
    // The started image alone leaves it unread: such an observation is never less blocked for it.
    PolicyUserCodeMemo ownMemo(layout_);
    const auto userCode =
        startedImageOnly
            ? std::expected<bool, int>(false)
            : runsUserWritableCode(*process, *images, context.userCode ? *context.userCode : ownMemo, memoryMap);
    if (!userCode) {
        return std::nullopt;
    }
    // A display client the application started for its web view is judged as part of the application.
    const bool webContent = !startedImageOnly && context.displayConnections && context.isDisplayClient(pid) &&
                            isApplicationWebContent(layout_, *programFiles_, *process, *uid, *record, *images, memoryMap,
                                                    *userCode, context);
    std::vector<PolicyProcessObservation> observations;
    for (auto& image : *images) {
        auto observation = observe(*process, *record, *uid, *startIdentity, image, *view, context, outerCodes);
        if (!observation) {
            return std::nullopt;
        }
        observation->runsUserWritableCode = *userCode;
        observation->isApplicationWebContent = webContent;
        observations.push_back(std::move(*observation));
    }
    return observations;
}

std::optional<PolicyProcessObservation> PolicyProcessIdentityResolver::observe(
    const PolicyProcessDirectory& process, const PolicyProcessRecord& record, uid_t uid, std::uint64_t startIdentity,
    PolicyRunningImage& image, const PolicyApplicationCatalog::View& view, const Context& context,
    PolicyOuterCodeCache& outerCodes) const {
    const Observed observed{process, record, uid, startIdentity, image, view, context};
    // 2. and 3. Its application and the identity of its files. The list is its own: the check at the end
    // reads these same files again, whichever application the observation names by then (step 5).
    std::optional<PolicyApplication> application = imageApplication(*this, observed);
    const std::vector<std::string> identityFiles = application ? application->identityFiles : std::vector<std::string>{};
    const std::string executableIdentity =
        executableIdentityOf(image.path, image.status, identityFiles, image.onDisk ? &*image.onDisk : nullptr);

    // 4. and 5. The code it runs; a copy of an installed browser runs that browser's.
    ImageCode uncachedImage;
    const ImageCode* code = &cachedImageCode(signing_, observed, outerCodes, uncachedImage);
    std::optional<BrowserCopy> copy = installedBrowserCopy(*this, signing_, observed, *code);
    if (copy) {
        code = &copy->code;
        application = std::move(copy->application);
    }
    ImageSigner signer = signerOf(*code, application);

    // 6. A helper inside a bundle is attributed to the bundle's own code.
    OuterCode uncachedOuter;
    const codesign::CodeInformation* attributed = attributedBundleCode(signing_, eligibility_, observed, application,
                                                                      *code, signer, outerCodes, uncachedOuter);
    if (attributed != nullptr) {
        signer.signingIdentifier = attributed->identifier;
    }

    // 7. The required requirements it meets.
    const codesign::CodeInformation* judged = attributed != nullptr ? attributed : (code->valid ? signer.info : nullptr);
    std::set<std::string> satisfied = satisfiedRequirements(layout_, observed, judged);

    // 8. and 9. Its digest, when it is known by one.
    auto executableSHA256 =
        executableDigest(*this, image, signer, copy ? std::optional(std::move(copy->digest)) : std::nullopt);
    if (!executableSHA256) {
        return std::nullopt;
    }

    // 10. to 12. The observation, with its bundle identifier and whether this is the application's root.
    PolicyProcessObservation observation;
    observation.uid = uid;
    observation.pid = process.pid();
    observation.startIdentity = startIdentity;
    observation.executablePath = image.path;
    observation.bundlePath = application ? std::optional<std::string>(application->path) : std::nullopt;
    observation.bundleIdentifier = bundleIdentifierOf(application, *code, signer);
    observation.teamIdentifier = std::move(signer.teamIdentifier);
    observation.signingIdentifier = std::move(signer.signingIdentifier);
    observation.isApplePlatformBinary = signer.platformBinary;
    observation.executableSHA256 = std::move(*executableSHA256);
    observation.satisfiedDesignatedRequirements = std::move(satisfied);
    observation.isApplicationRoot = isApplicationRoot(*this, observed, application, outerCodes);
    observation.executableIdentity = executableIdentity;

    // 13. Nothing changed meanwhile.
    if (!unchangedSinceRead(*this, observed, identityFiles, executableIdentity, observation.executableSHA256)) {
        return std::nullopt;
    }
    return observation;
}

std::optional<std::uint64_t> PolicyProcessIdentityResolver::startIdentity(pid_t pid) const {
    const auto metadata = processMetadata(pid);
    return metadata ? std::optional<std::uint64_t>(metadata->startIdentity) : std::nullopt;
}

std::optional<std::string> PolicyProcessIdentityResolver::executablePath(pid_t pid) const {
    auto process = PolicyProcessDirectory::open(pid);
    if (!process) {
        return std::nullopt;
    }
    auto image = openRunningImage(*process, layout_, *programFiles_);
    if (!image || image->deleted) {
        return std::nullopt;
    }
    return image->path;
}

std::optional<PolicyProcessMetadata> PolicyProcessIdentityResolver::processMetadata(pid_t pid) const {
    auto process = PolicyProcessDirectory::open(pid);
    if (!process) {
        return std::nullopt;
    }
    const auto record = process->record();
    const auto uid = process->effectiveUID();
    if (!record || !uid) {
        return std::nullopt;
    }
    const auto identity = identityFromTicks(record->startTicks);
    if (!identity) {
        return std::nullopt;
    }
    return PolicyProcessMetadata{*uid, *identity};
}

std::expected<std::string, PolicyProcessIdentityResolverError> PolicyProcessIdentityResolver::hashExecutable(
    int fd, const struct stat& status) const {
    if (!S_ISREG(status.st_mode) || status.st_size < 1 ||
        static_cast<std::uint64_t>(status.st_size) > kMaximumExecutableBytes) {
        return std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable);
    }
    auto digest = codesign::digestOpenFile(fd, status, static_cast<std::uint64_t>(status.st_size), digests_.get());
    if (!digest) {
        return std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable);
    }
    return std::move(*digest);
}

std::expected<std::string, PolicyProcessIdentityResolverError> PolicyProcessIdentityResolver::hashExecutable(
    const std::string& path) const {
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY);
    if (!fd) {
        return std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable);
    }
    auto st = fs::statFd(fd->get());
    if (!st || st->st_nlink != 1) {
        return std::unexpected(PolicyProcessIdentityResolverError::unsafeExecutable);
    }
    return hashExecutable(fd->get(), *st);
}

} // namespace quenlith::policyd
