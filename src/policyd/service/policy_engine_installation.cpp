// The installation checks of the runtime agent: its folders and files, its signature, and its job
// definition's exact content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/codesign/info_plist.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "policyd/service/system_policy_engine_service.hpp"
#include "policy_identity/policy_product_group.hpp"

namespace quenlith::policyd {
namespace {

std::unexpected<PolicyEngineServiceError> unsafe(std::string message) {
    return std::unexpected(PolicyEngineServiceError{std::move(message), PolicyEngineServiceFailure::unsafeInstallation});
}

// The entry at `path` (a link at it is not followed) is root's alone, by the one rule for code; `st` is
// what it is.
bool rootsAloneAt(const std::filesystem::path& path, platform::fs::RootsAloneKind kind, struct stat& st) {
    platform::fs::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::fstat(fd.get(), &st) == 0 && platform::fs::ownedByRootAlone(st, kind) &&
           platform::fs::onCodeFileSystem(fd.get());
}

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
        if (!rootsAloneAt(folder, platform::fs::RootsAloneKind::folder, st)) {
            return unsafe(folder.string() + " is not a root-owned folder that only root may change, on a file system "
                                            "root mounted for code");
        }
    }
    for (const auto& file : {executablePath, plistPath}) {
        struct stat st {};
        if (!rootsAloneAt(file, platform::fs::RootsAloneKind::file, st) || st.st_nlink != 1) {
            return unsafe(file.string() + " is not a root-owned file of one link that only root may change, on a file "
                                          "system root mounted for code");
        }
    }
    // The agent runs as the user: only an execute-only program is non-dumpable from its exec on, before
    // any process of the user could attach to it.
    const auto group = PolicyProductGroup::check(layout_);
    if (!group) {
        return unsafe("the runtime agent cannot prove itself ours: " + group.error());
    }
    if (struct stat st {}; ::lstat(executablePath.c_str(), &st) != 0 ||
                           !PolicyProductGroup::isInstalledProgram(st, *group)) {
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
    if (!st || st->st_nlink != 1 || !platform::fs::ownedByRootAlone(*st, platform::fs::RootsAloneKind::file) ||
        !platform::fs::onCodeFileSystem(fd->get()) || st->st_size < 1 ||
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
