/*
 * Answers two questions about the installed service from the disk: whether it is surely gone, and
 * whether what is there is the genuine installation. They are not opposites: a partly installed
 * service gives false to both. The full check runs from file metadata through the program's code
 * signature to the definition's content and stops at the first failure.
 */
#include "policy_clients/policy_service_footprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/info_plist.hpp"
#include "platform/fs/io.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"

namespace quenlith::clients::PolicyServiceFootprint {
namespace {

constexpr std::size_t kMaximumDefinitionBytes = 65536;

bool metadata(const std::filesystem::path& path, mode_t type, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    // The link count is tested for regular files only, because a directory's count can exceed one
    // through its subfolders. For a file, a second link would mean that the same content is
    // reachable under another name.
    return (st.st_mode & S_IFMT) == type && st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 0777) == mode &&
           (type != S_IFREG || st.st_nlink == 1);
}

bool isText(const platform::json::Value& object, const char* key, std::string_view expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

} // namespace

std::vector<std::filesystem::path> installedPaths(const platform::layout::Layout& layout) {
    return {layout.resolve(daemonExecutable), layout.resolve(launchdDefinition), layout.resolve(stateFolder)};
}

bool isDefinitelyAbsent(std::span<const std::filesystem::path> paths) {
    if (paths.empty()) {
        // Without this test the loop would run zero times and report an empty list as absent.
        return false;
    }
    for (const auto& path : paths) {
        struct stat st {};
        errno = 0;
        // One doubtful path settles the answer: ENOENT for two paths and EACCES for the third
        // gives false.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
            return false;
        }
    }
    return true;
}

bool validLaunchdDefinition(const std::filesystem::path& path) {
    auto bytes = platform::fs::readFileAt(AT_FDCWD, path.string(), kMaximumDefinitionBytes);
    if (!bytes) {
        return false;
    }
    const auto plist = platform::codesign::parseInfoPlist(*bytes);
    if (!plist || !plist->is_object()) {
        return false;
    }
    const auto& definition = *plist;
    const auto arguments = definition.find("ProgramArguments");
    const auto services = definition.find("MachServices");
    const std::string serviceName(policy::PolicyXPCService::machServiceName);
    // Presence and type are tested before each value is read, so a malformed definition gives
    // false. The size tests refuse an added program argument or a second service. The program is
    // compared with the fixed constant, not with the path resolved through the layout, and the
    // service name must serve both as the label and as the sole service, set to true.
    return isText(definition, "Label", serviceName) && arguments != definition.end() && arguments->is_array() &&
           arguments->size() == 1 && (*arguments)[0].is_string() &&
           (*arguments)[0].get_ref<const std::string&>() == daemonExecutable && isText(definition, "UserName", "root") &&
           isText(definition, "GroupName", "wheel") && services != definition.end() && services->is_object() &&
           services->size() == 1 && services->contains(serviceName) && (*services)[serviceName].is_boolean() &&
           (*services)[serviceName].get<bool>();
}

bool hasAuthenticatedInstalledService(const platform::layout::Layout& layout) {
    const auto executable = layout.resolve(daemonExecutable);
    const auto definition = layout.resolve(launchdDefinition);
    // All three paths must pass before the signature is examined, so a missing file ends the check
    // early.
    if (!metadata(executable, S_IFREG, 0755) || !metadata(definition, S_IFREG, 0644) ||
        !metadata(layout.resolve(stateFolder), S_IFDIR, 0700)) {
        return false;
    }
    const platform::codesign::CodeSigning signing(layout);
    if (!signing.checkStaticCode(executable, policy::PolicyXPCService::serviceCodeSigningRequirement,
                                 platform::codesign::Validation::strict)) {
        return false;
    }
    return validLaunchdDefinition(definition);
}

} // namespace quenlith::clients::PolicyServiceFootprint
