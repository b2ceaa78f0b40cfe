#include "policy_identity/policy_process_identity_resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/codesign/bundle_tree.hpp"
#include "platform/codesign/system_code.hpp"
#include "platform/fs/at.hpp"
#include "platform/proc/pidfd.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/xpc/peer_process_checks.hpp"
#include "policy_identity/policy_file_identity.hpp"
#include "policy_identity/policy_process_table.hpp"
#include "policy_identity/policy_product_locations.hpp"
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
        image.source == PolicyImageSource::userFile || image.deleted || !image.path.starts_with(folder)) {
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
    pid_t pid, const std::set<std::string>& requiredDesignatedRequirements, bool allowlistScan) const {
    auto context = makeContext(requiredDesignatedRequirements);
    if (!context) {
        return std::nullopt;
    }
    if (allowlistScan) {
        auto connections = PolicyDisplayConnections::read(layout_);
        if (!connections) {
            return std::nullopt;
        }
        context->displayConnections = std::make_shared<const PolicyDisplayConnections>(std::move(*connections));
    }
    PolicyOuterCodeCache outerCodes;
    return resolveAllInContext(pid, *context, outerCodes);
}

std::optional<PolicyApplication> PolicyProcessIdentityResolver::displayClientApplication(
    pid_t pid, std::uint64_t startIdentity, const std::string& path, const struct stat& image,
    const Context& context) const {
    if (!context.displayConnections) {
        return std::nullopt;
    }
    const auto ends = context.displayConnections->displayEndsOf(pid);
    if (ends.empty()) {
        return std::nullopt;
    }
    if (codesign::isPlatformCode(layout_, path, image)) {
        // The distribution's code that ran before the session armed and has opened no display connection
        // since is part of the desktop as it was. (The desktop catalogue's members are exempt however
        // they are found: see policy::PolicyProcessMatcher.)
        const auto& desktop = context.desktop;
        if (desktop && desktop->displayEnds && static_cast<std::int64_t>(startIdentity) < desktop->armedBootMicroseconds &&
            std::includes(desktop->displayEnds->begin(), desktop->displayEnds->end(), ends.begin(), ends.end())) {
            return std::nullopt;
        }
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
            return readApplicationBundle(*bundle);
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
    auto images = openRunningImages(*process, layout_, *programFiles_);
    if (!images) {
        return std::nullopt;
    }
    std::optional<PolicyApplicationCatalog::View> ownView;
    const PolicyApplicationCatalog::View* view = nullptr;
    if (const auto it = context.views.find(*uid); it != context.views.end()) {
        view = &it->second;
    } else {
        ownView.emplace(applications_->view(*uid));
        view = &*ownView;
    }
    if (context.displayConnections) {
        // The distribution's interpreter running a file of the user's with a window is that file's
        // program: what the user wrote is judged, not the interpreter that reads it.
        for (auto& image : *images) {
            if (image.source == PolicyImageSource::image && !image.unplaced && !applicationOf(image.path, *view, false) &&
                codesign::isPlatformCode(layout_, image.path, image.status) &&
                policy::desktopMemberOf(image.path) == nullptr && context.displayConnections->isDisplayClient(pid)) {
                if (auto file = openUserFileRunBy(*process, *uid)) {
                    image = std::move(*file);
                }
            }
        }
    }
    std::vector<PolicyProcessObservation> observations;
    for (auto& image : *images) {
        auto observation = observe(*process, *record, *uid, *startIdentity, image, *view, context, outerCodes);
        if (!observation) {
            return std::nullopt;
        }
        observations.push_back(std::move(*observation));
    }
    return observations;
}

std::optional<PolicyProcessObservation> PolicyProcessIdentityResolver::observe(
    const PolicyProcessDirectory& process, const PolicyProcessRecord& record, uid_t uid, std::uint64_t startIdentity,
    PolicyRunningImage& image, const PolicyApplicationCatalog::View& view, const Context& context,
    PolicyOuterCodeCache& outerCodes) const {
    const pid_t pid = process.pid();
    // 2. and 3. Its application and the identity of its files.
    // A program no path here names belongs to no application here, whatever its own path means there.
    std::optional<PolicyApplication> application;
    if (!image.unplaced) {
        application = applicationOf(image.path, view, true);
    }
    if (!application && context.displayConnections) {
        if (image.source == PolicyImageSource::unknownInterpreted || image.unplaced) {
            // Run by the interpreter, and which program cannot be told, or a program that lies only in
            // the process's own mount namespace: not exempt for being the distribution's interpreter or
            // for running no window of its own, but an application of its own, known by its digest.
            application = ownApplication(image.path);
        } else {
            application = displayClientApplication(pid, startIdentity, image.path, image.status, context);
        }
    }
    // Its own list: the check at the end reads these same files again, whichever application the
    // observation names by then (a copy of an installed browser is that browser, step 5).
    const std::vector<std::string> identityFiles = application ? application->identityFiles : std::vector<std::string>{};
    const std::string executableIdentity =
        executableIdentityOf(image.path, image.status, identityFiles, image.onDisk ? &*image.onDisk : nullptr);

    // 4. and 5. The code it runs.
    const std::string imageKey = policyFileIdentity(image.path, image.status) + (image.deleted ? "|deleted" : "") +
                                 (image.unplaced ? "|unplaced" : "");
    PolicyOuterCodeCache::ImageCode computed;
    const PolicyOuterCodeCache::ImageCode* code = nullptr;
    if (const auto it = outerCodes.images.find(imageKey); it != outerCodes.images.end()) {
        code = &it->second;
    } else {
        if (!image.deleted) {
            if (auto strict = signing_.staticCode(image.path, codesign::Validation::strict)) {
                computed = {std::move(*strict), true};
            } else if (auto plain = signing_.staticCode(image.path, codesign::Validation::signatureOnly)) {
                computed = {std::move(*plain), false};
            }
        } else if (image.source == PolicyImageSource::interpreted || image.source == PolicyImageSource::mapped ||
                   image.source == PolicyImageSource::userFile || image.unplaced) {
            if (auto strict = signing_.openedCode(image.fd.get(), image.path, codesign::Validation::strict)) {
                computed = {std::move(*strict), true};
            } else if (auto plain =
                           signing_.openedCode(image.fd.get(), image.path, codesign::Validation::signatureOnly)) {
                computed = {std::move(*plain), false};
            }
        } else if (auto strict = signing_.runningCode(pid, codesign::Validation::strict)) {
            computed = {std::move(strict->code), true};
        } else if (auto plain = signing_.runningCode(pid, codesign::Validation::signatureOnly)) {
            computed = {std::move(plain->code), false};
        }
        if (outerCodes.images.size() < PolicyOuterCodeCache::capacity) {
            code = &outerCodes.images.emplace(imageKey, std::move(computed)).first->second;
        } else {
            code = &computed;
        }
    }
    // A copy of an installed browser (in a home folder, in a memory file, removed since it started, mapped
    // by another program) is that browser: code is known by what it holds, not by where it lies.
    // Its digest is kept as well: a rule naming those bytes names the copy too.
    PolicyOuterCodeCache::ImageCode copied;
    std::optional<std::string> copiedDigest;
    if (!code->code || (!code->code->isSigned() && !code->code->vouched && !code->code->platform)) {
        if (auto browser = installedProgramHeldBy(image, context.installedBrowsers, digests_.get())) {
            if (auto installed = signing_.staticCode(browser->first, codesign::Validation::strict);
                installed && installed->vouched) {
                copied = {std::move(*installed), true};
                code = &copied;
                application = applicationOf(browser->first, view, false);
                copiedDigest = std::move(browser->second);
            }
        }
    }
    const codesign::CodeInformation* info = code->code ? &*code->code : nullptr;
    std::optional<std::string> teamIdentifier = info ? info->teamIdentifier : std::nullopt;
    std::optional<std::string> signingIdentifier = info ? info->identifier : std::nullopt;
    const bool platformBinary = info != nullptr && code->valid && info->platform;
    // A desktop entry the distribution installed speaks for the distribution's programs it starts.
    if (application && application->kind == PolicyApplicationKind::desktopEntry && application->distribution &&
        platformBinary && !signingIdentifier) {
        signingIdentifier = application->identifier;
    }

    // 6. A helper inside a bundle is attributed to the bundle's own code.
    const codesign::CodeInformation* attributed = nullptr;
    PolicyOuterCodeCache::OuterCode uncached;
    if (application && application->kind == PolicyApplicationKind::bundle &&
        (!application->mainExecutable || *application->mainExecutable != image.path)) {
        const std::string key = joinedIdentities(application->identityFiles);
        PolicyOuterCodeCache::OuterCode* outer = nullptr;
        if (const auto it = outerCodes.outer.find(key); it != outerCodes.outer.end()) {
            outer = &it->second;
        } else {
            PolicyOuterCodeCache::OuterCode fresh;
            if (auto signature = signing_.staticCode(application->path, codesign::Validation::signatureOnly)) {
                fresh.code = std::move(*signature);
            }
            if (fresh.code && outerCodes.outer.size() < PolicyOuterCodeCache::capacity) {
                outer = &outerCodes.outer.emplace(key, std::move(fresh)).first->second;
            } else {
                uncached = std::move(fresh);
                outer = &uncached;
            }
        }
        if (outer->code && outer->code->teamIdentifier && teamIdentifier &&
            *outer->code->teamIdentifier == *teamIdentifier) {
            bool eligible = platformBinary &&
                            eligibility_.requiresAppleBundleAttribution(application->identifier, application->path);
            if (!eligible) {
                eligible = std::any_of(context.requirements.begin(), context.requirements.end(),
                                       [&](const auto& requirement) { return requirement.second.isSatisfiedBy(*outer->code); });
            }
            if (eligible && code->valid) {
                if (!outer->validWithNestedCode) {
                    const auto checked =
                        signing_.staticCode(application->path, codesign::Validation::strictWithNestedCode);
                    outer->validWithNestedCode = checked && checked->cdhash == outer->code->cdhash;
                }
                if (*outer->validWithNestedCode) {
                    attributed = &*outer->code;
                    signingIdentifier = outer->code->identifier;
                }
            }
        }
    }

    // 7. The required requirements it meets.
    std::set<std::string> satisfied;
    const codesign::CodeInformation* judged = attributed != nullptr ? attributed : (code->valid ? info : nullptr);
    if (judged != nullptr) {
        for (const auto& [text, requirement] : context.requirements) {
            if (requirement.isSatisfiedBy(*judged)) {
                satisfied.insert(text);
            }
        }
    }
    // The product's own application and agent are exempt, and allowed, by what they satisfy: only as
    // installed, and only while nothing but their own code and the system's runs in them.
    // The agent never opens a display connection: one that holds one is not the agent, and is judged as
    // any other program.
    if (!satisfied.empty() && judged != nullptr) {
        if (const auto installed = productInstallation(*judged);
            installed && (!runsOnlyOwnCode(process, uid, startIdentity, image, layout_.resolve(*installed)) ||
                          (*installed == PolicyProductLocations::runtimeBundle && context.displayConnections &&
                           context.displayConnections->isDisplayClient(pid)))) {
            satisfied.clear();
        }
    }

    // 8. and 9. Code without a team and signing identifier is known by its digest.
    // A program too large to digest has none: the rules that need no digest judge it, and no digest
    // rule (of an allowlist either) matches it.
    std::optional<std::string> executableSHA256 = std::move(copiedDigest);
    if (!executableSHA256 && !(teamIdentifier && signingIdentifier) && !tooLargeToDigest(image.status)) {
        auto digest = hashExecutable(image.fd.get(), image.status);
        if (!digest) {
            return std::nullopt;
        }
        executableSHA256 = std::move(*digest);
    }

    // 10. and 11. The bundle identifier and whether this is the application's root process.
    std::optional<std::string> bundleIdentifier = application ? application->identifier : std::nullopt;
    if (info != nullptr && code->valid && info->vouched && info->identifier) {
        // An installed browser is the application its vendor's identifier names.
        bundleIdentifier = info->identifier;
    }
    if (!bundleIdentifier) {
        bundleIdentifier = signingIdentifier;
    }
    bool isApplicationRoot = false;
    if (application && application->kind == PolicyApplicationKind::bundle) {
        isApplicationRoot = application->mainExecutable && *application->mainExecutable == image.path;
    } else if (application) {
        // The root of a desktop application is the process whose parent is not of the same application.
        const auto known = outerCodes.parents.find(record.parentPid);
        std::optional<std::string> parentApplicationPath;
        if (known != outerCodes.parents.end()) {
            parentApplicationPath = known->second;
        } else {
            if (const auto parentProgram =
                    processProgramPath(record.parentPid, layout_, *programFiles_, nullptr, context.procFolder)) {
                const std::string& parentImage = *parentProgram;
                if (const auto parentApplication = applicationOf(parentImage, view, false)) {
                    parentApplicationPath = parentApplication->path;
                } else if (context.displayConnections) {
                    // A display client is its executable alone: a parent running the same program
                    // outside every application is of the same application.
                    parentApplicationPath = parentImage;
                }
            }
            if (outerCodes.parents.size() < PolicyOuterCodeCache::capacity) {
                outerCodes.parents.emplace(record.parentPid, parentApplicationPath);
            }
        }
        isApplicationRoot = parentApplicationPath != application->path;
    }

    // 12.
    PolicyProcessObservation observation;
    observation.uid = uid;
    observation.pid = pid;
    observation.startIdentity = startIdentity;
    observation.executablePath = image.path;
    observation.bundlePath = application ? std::optional<std::string>(application->path) : std::nullopt;
    observation.bundleIdentifier = std::move(bundleIdentifier);
    observation.teamIdentifier = std::move(teamIdentifier);
    observation.signingIdentifier = std::move(signingIdentifier);
    observation.isApplePlatformBinary = platformBinary;
    observation.executableSHA256 = std::move(executableSHA256);
    observation.satisfiedDesignatedRequirements = std::move(satisfied);
    observation.isApplicationRoot = isApplicationRoot;
    observation.executableIdentity = executableIdentity;

    // 13. Nothing changed meanwhile: the same process, still running the same file from the same path.
    // The process is held through its /proc directory, which answers for that process only (and fails
    // once it has ended), so its start time cannot have changed; its link (and an interpreter's memory
    // map) tells whether it executed another program.
    if (!stillRunsImage(process, image, *programFiles_)) {
        return std::nullopt;
    }
    struct stat now {};
    if (::fstat(image.fd.get(), &now) != 0) {
        return std::nullopt;
    }
    // A file touched while it was read (in a loop, to change faster than a scan) has new times, not new
    // bytes: code known by its digest is the same code while the bytes it holds keep that digest.
    const bool touched = !sameContent(now, image.status);
    if (touched && !(fs::sameFile(now, image.status) && now.st_size == image.status.st_size &&
                     observation.executableSHA256 && hashExecutable(image.fd.get(), now) == *observation.executableSHA256)) {
        return std::nullopt;
    }
    struct stat onDisk {};
    if (!image.deleted) {
        if (::lstat(image.path.c_str(), &onDisk) != 0 ||
            !(touched ? fs::sameFile(onDisk, now) && onDisk.st_size == now.st_size : sameContent(onDisk, image.status))) {
            return std::nullopt;
        }
    }
    const struct stat* imageOnDisk = touched ? &image.status : (image.deleted ? nullptr : &onDisk);
    if (executableIdentityOf(image.path, touched ? image.status : now, identityFiles, imageOnDisk) != executableIdentity) {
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
