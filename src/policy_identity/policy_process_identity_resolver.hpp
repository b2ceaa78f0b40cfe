#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/file_digest_cache.hpp"
#include "platform/codesign/requirement.hpp"
#include "platform/layout/layout.hpp"
#include "policy_identity/policy_application_catalog.hpp"
#include "policy_identity/policy_display_connections.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_program_files.hpp"
#include "policy_identity/policy_user_code.hpp"
#include "policy_shared/domain/policy_process_eligibility.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policyd {

class PolicyProcessDirectory;
struct PolicyProcessRecord;
struct PolicyRunningImage;

enum class PolicyProcessIdentityResolverError {
    incompleteEnumeration, // the process table cannot be read
    unsafeExecutable,      // an executable cannot be hashed safely
};

// Uid and start identity of a process.
struct PolicyProcessMetadata {
    std::uint32_t uid = 0;
    std::uint64_t startIdentity = 0;
    friend bool operator==(const PolicyProcessMetadata&, const PolicyProcessMetadata&) = default;
};

// What is worth keeping while one group of processes is resolved: a bundle's own code (the "outer"
// code a helper may be attributed to) by the file identities of the bundle's files, the code of each
// running image already checked by the image's identity and path, and the application of each parent
// process seen (whether a process is its application's root). At most 2048 of each; new ones are
// added only while there is room. One cache belongs to one thread and lives for one scan.
class PolicyOuterCodeCache {
public:
    static constexpr std::size_t capacity = 2048;

    struct OuterCode {
        std::optional<platform::codesign::CodeInformation> code; // signature read, not validated
        std::optional<bool> validWithNestedCode;                 // checked once, when first needed
    };
    struct ImageCode {
        std::optional<platform::codesign::CodeInformation> code; // none: no code object at all
        bool valid = false;                                      // passed strict validation
    };

    std::map<std::string, OuterCode> outer;
    std::map<std::string, ImageCode> images;
    std::map<pid_t, std::optional<std::string>> parents;
};

// Turns a process id into observations, one for each program it runs (see openRunningImages): who runs
// it, when it started, which file it executes (for a program run as "ld.so PROGRAM", the program the
// system's ELF interpreter mapped; each program it maps executable beside its image as well),
// which application it belongs to, who signed it, which of the given code requirements it meets, and
// for code without a team and signing identifier the SHA-256 of its executable. Everything is read
// afresh from /proc, the file system and the code-signing stand-in, but for what files say that is kept
// by their file identities (digests, bundles' Info.plists); the process is held through its
// /proc directory, and the executable's path, file identities and "exe" link are read again at the
// end, so an observation never mixes two processes or two files.
//
// Holds no state of its own beyond what it is given: the Layout, a digest cache (unsigned executables
// are hashed once per file identity) and the application catalogue. Safe to use from several threads.
class PolicyProcessIdentityResolver {
public:
    explicit PolicyProcessIdentityResolver(
        platform::layout::Layout layout = platform::layout::Layout::fromEnvironment(),
        std::shared_ptr<platform::codesign::FileDigestCache> digests =
            std::make_shared<platform::codesign::FileDigestCache>());

    // With a fresh outer-code cache.
    std::optional<policy::PolicyProcessObservation> resolve(
        pid_t pid, const std::set<std::string>& requiredDesignatedRequirements) const;
    std::optional<policy::PolicyProcessObservation> resolve(
        pid_t pid, const std::set<std::string>& requiredDesignatedRequirements, PolicyOuterCodeCache& outerCodes) const;

    std::optional<std::uint64_t> startIdentity(pid_t pid) const;
    // The running image's path (without the kernel's " (deleted)").
    std::optional<std::string> executablePath(pid_t pid) const;
    std::optional<PolicyProcessMetadata> processMetadata(pid_t pid) const;

    // SHA-256 of the open executable `fd` whose status is `status`: a regular file of 1 byte to 1 GiB,
    // read in 64 KiB blocks (answered from the digest cache when the file's identity is known).
    std::expected<std::string, PolicyProcessIdentityResolverError> hashExecutable(int fd, const struct stat& status) const;
    // The same for a path, opened without following a link; it must have exactly one link.
    std::expected<std::string, PolicyProcessIdentityResolverError> hashExecutable(const std::string& path) const;

    const platform::layout::Layout& layout() const { return layout_; }
    const std::shared_ptr<platform::codesign::FileDigestCache>& digests() const { return digests_; }
    PolicyApplicationCatalog& applications() const { return *applications_; }
    PolicyProgramFiles& programFiles() const { return *programFiles_; }

    // What one scan shares between its resolutions: the parsed requirements and the application views
    // of the users seen.
    struct Context {
        std::vector<std::pair<std::string, platform::codesign::Requirement>> requirements;
        std::map<uid_t, PolicyApplicationCatalog::View> views;
        // The views are taken as the last scan left them (PolicyApplicationCatalog::keptView): a look
        // on the exec path reads nothing that grows with a user's folders.
        bool keptViews = false;
        // Set in an allowlist session's scan: the display connections, read once, that make a program
        // outside every application an application of its own.
        std::shared_ptr<const PolicyDisplayConnections> displayConnections;
        // With them, the processes the display servers name as their clients' (PolicyDisplayClients).
        std::set<pid_t> displayServerClients;
        // Whether process `pid` holds a display connection, as a display server or the socket tables
        // tell; false outside an allowlist session's scan.
        bool isDisplayClient(pid_t pid) const {
            return displayConnections && (displayServerClients.contains(pid) || displayConnections->isDisplayClient(pid));
        }
        // The installed browsers' programs, each with its size: a copy of one anywhere is that browser.
        std::vector<std::pair<std::string, off_t>> installedBrowsers;
        // What the scan's looks at the code a user could have written have found out (see
        // runsUserWritableCode); none: each resolution looks afresh.
        std::shared_ptr<PolicyUserCodeMemo> userCode;
        // /proc held open by the scan for as long as it uses this context (see openProcFolder); the
        // processes are looked up from there. AT_FDCWD: by full path.
        int procFolder = AT_FDCWD;
        // The product's group as the group and account databases say it (PolicyProductGroup::lookup),
        // asked at most once a scan, and only when a look needs it.
        std::shared_ptr<const PolicyProductGroup::Memo> productGroup;
    };
    std::optional<Context> makeContext(const std::set<std::string>& requiredDesignatedRequirements) const;
    // The application of a running image's path for `uid`: a bundle, else the catalogue's answer.
    std::optional<PolicyApplication> applicationOf(const std::string& path, const PolicyApplicationCatalog::View& view,
                                                   bool readBundle) const;
    // The application of process `pid`, whose program at `path` lies outside every application, when it
    // is a display client (see PolicyApplicationKind::displayClient): none for a process without a
    // display connection. When it started does not matter: what ran with a window before the session
    // armed is judged as what opened one since (the desktop catalogue's members are exempt however they
    // are found: see policy::PolicyProcessMatcher).
    static std::optional<PolicyApplication> displayClientApplication(pid_t pid, const std::string& path,
                                                                     const Context& context);
    // The application an allowlist session's scan makes of a program outside every application: its
    // executable alone.
    static PolicyApplication ownApplication(const std::string& path);
    // Resolution within a scan; `context.views` must hold the process's uid or it is looked up anew.
    std::optional<policy::PolicyProcessObservation> resolveInContext(pid_t pid, const Context& context,
                                                                     PolicyOuterCodeCache& outerCodes) const;
    // Every observation of the process: one for each image openRunningImages gives (several for an
    // interpreter that maps more than one program, the interpreter's own first); none when any of them
    // cannot be resolved. resolveInContext answers the first.
    std::optional<std::vector<policy::PolicyProcessObservation>> resolveAllInContext(
        pid_t pid, const Context& context, PolicyOuterCodeCache& outerCodes) const;
    // The same with a fresh context that takes the application views as the scans keep them
    // (PolicyApplicationCatalog::keptView), in an allowlist session's terms when `allowlistScan` is set
    // (the socket tables read anew). With `displayClient` as well, the process is one that session's scan
    // found holding a display connection: a display server knows connections that no table of the
    // process shows, and the scan asked it moments ago.
    std::optional<std::vector<policy::PolicyProcessObservation>> resolveAll(
        pid_t pid, const std::set<std::string>& requiredDesignatedRequirements, bool allowlistScan,
        bool displayClient = false) const;
    // The observation of the image the process was started from alone (openStartedImage), for a verdict
    // that cannot wait: nothing the process maps is read, so it never waits for the process's memory
    // lock. What is left unread (the programs mapped beside the image, a user's code run in it) only
    // ever makes a process more blocked, never less: a process this observation blocks, its whole
    // observations block as well. Only in a context without the display's clients (an early look's,
    // where no exemption reads the map): none in another, none for the system's interpreter (its
    // program is told only by what it maps), none when the image cannot be resolved.
    std::optional<policy::PolicyProcessObservation> resolveStartedImageInContext(pid_t pid, const Context& context,
                                                                                 PolicyOuterCodeCache& outerCodes) const;
    // The same with a fresh context, as resolveAll's outside an allowlist session's scan: the check before
    // a signal of a program judged by its started image.
    std::optional<policy::PolicyProcessObservation> resolveStartedImage(
        pid_t pid, const std::set<std::string>& requiredDesignatedRequirements) const;

private:
    // resolveAllInContext, or with `startedImageOnly` the started image's observation alone.
    std::optional<std::vector<policy::PolicyProcessObservation>> resolveImagesInContext(
        pid_t pid, const Context& context, PolicyOuterCodeCache& outerCodes, bool startedImageOnly) const;
    std::optional<policy::PolicyProcessObservation> observe(const PolicyProcessDirectory& process,
                                                            const PolicyProcessRecord& record, uid_t uid,
                                                            std::uint64_t startIdentity, PolicyRunningImage& image,
                                                            const PolicyApplicationCatalog::View& view,
                                                            const Context& context,
                                                            PolicyOuterCodeCache& outerCodes) const;

    platform::layout::Layout layout_;
    std::shared_ptr<platform::codesign::FileDigestCache> digests_;
    std::shared_ptr<PolicyApplicationCatalog> applications_;
    std::shared_ptr<PolicyProgramFiles> programFiles_;
    platform::codesign::CodeSigning signing_;
    policy::PolicyProcessEligibility eligibility_;
};

} // namespace quenlith::policyd
