// The installation checks of the runtime agent: its folders and files, its signature, and its job
// definition's exact content.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/codesign/info_plist.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "policyd/service/system_policy_engine_service.hpp"
#include "policy_identity/policy_product_group.hpp"

namespace quenlith::policyd {
namespace {

std::unexpected<PolicyEngineServiceError> unsafe(std::string message) {
    return std::unexpected(PolicyEngineServiceError{std::move(message), PolicyEngineServiceFailure::unsafeInstallation});
}

// Owned by root and not writable by group or others.
bool rootOwnedAndClosed(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

} // namespace

std::expected<void, PolicyEngineServiceError> SystemPolicyEngineService::validateInstallation() const {
    namespace stdfs = std::filesystem;
    // 1. Every folder from the root down to the agent's files, and the files themselves, checked
    // without following links.
    const stdfs::path root = layout_.root();
    const stdfs::path runtimeFolder = layout_.resolve(PolicyProductLocations::runtimeFolder);
    const stdfs::path bundlePath = layout_.resolve(bundle);
    const stdfs::path executablePath = layout_.resolve(executable);
    const stdfs::path plistPath = layout_.resolve(plist);
    std::vector<stdfs::path> folders{root};
    stdfs::path walked = root;
    for (const auto& part : runtimeFolder.lexically_relative(root)) {
        walked /= part;
        folders.push_back(walked);
    }
    for (const char* inner : {"", "Contents", "Contents/MacOS", "Contents/Library", "Contents/Library/LaunchAgents"}) {
        folders.push_back(*inner ? bundlePath / inner : bundlePath);
    }
    for (const auto& folder : folders) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !rootOwnedAndClosed(st)) {
            return unsafe(folder.string() + " is not a root-owned folder that only root may change");
        }
    }
    for (const auto& file : {executablePath, plistPath}) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !rootOwnedAndClosed(st)) {
            return unsafe(file.string() + " is not a root-owned file of one link that only root may change");
        }
    }
    // The agent runs as the user: only an execute-only program is non-dumpable from its exec on, before
    // any process of the user could attach to it.
    if (struct stat st {}; ::lstat(executablePath.c_str(), &st) != 0 ||
                           !PolicyProductGroup::isInstalledProgram(st, PolicyProductGroup::lookup(layout_))) {
        return unsafe(executablePath.string() +
                      " is not set-group-ID in the product's group and of mode 2711: its user could read it and "
                      "write into it as it starts, or it would not prove itself ours");
    }
    // 2. The bundle is the validly signed agent, nested code included.
    const auto signature =
        signing_.checkStaticCode(bundlePath, requirement(), platform::codesign::Validation::strictWithNestedCode);
    if (!signature) {
        return unsafe("the runtime agent's signature is not valid: " + signature.error().message);
    }
    // 3. The job definition, read through one descriptor.
    auto fd = platform::fs::openAt(AT_FDCWD, plistPath.string(), O_RDONLY);
    if (!fd) {
        return unsafe("the runtime agent's job definition cannot be opened");
    }
    const auto st = platform::fs::statFd(fd->get());
    if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1 || !rootOwnedAndClosed(*st) || st->st_size < 1 ||
        st->st_size > static_cast<off_t>(maximumPlistBytes)) {
        return unsafe("the runtime agent's job definition is not a small root-owned file");
    }
    const auto bytes = platform::fs::readAll(fd->get(), maximumPlistBytes, static_cast<std::size_t>(st->st_size), 4096);
    if (!bytes) {
        return unsafe("the runtime agent's job definition cannot be read");
    }
    // 4. Exactly the expected content.
    const auto document = platform::codesign::parseInfoPlist(*bytes);
    if (!document || !document->is_object()) {
        return unsafe("the runtime agent's job definition is not a property list dictionary");
    }
    const platform::json::Value expected{
        {"AssociatedBundleIdentifiers", platform::json::Value::array({"com.quenlith.app"})},
        {"Label", std::string(label)},
        {"MachServices", {{std::string(label), true}}},
        {"ProcessType", "Interactive"},
        {"ProgramArguments", platform::json::Value::array({std::string(executable)})},
        {"ThrottleInterval", 10},
    };
    // Compared as values, where 10 and 10.0 are equal: the interval must be an integer as written.
    const auto interval = document->find("ThrottleInterval");
    if (*document != expected || interval == document->end() || !interval->is_number_integer()) {
        return unsafe("the runtime agent's job definition differs from the expected one");
    }
    return {};
}

} // namespace quenlith::policyd
