/*
 * Finds a user's live processes that run out of an app bundle with a given identifier. Each pid
 * goes through a chain of lookups, from process status to running image, to the enclosing bundle,
 * to its Info.plist, and a miss at any step drops that pid without ending the scan. The function
 * keeps no state between calls.
 */
#include "platform/proc/process_list.hpp"
#include "platform/workspace/bundle_copies.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/bundle/running_bundle.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/workspace/running_program.hpp"

namespace quenlith::platform::workspace {
namespace {


} // namespace

std::vector<RunningApplication> runningCopiesOfBundle(std::string_view bundleIdentifier, uid_t uid,
                                                      const SealedImage& sealedImage) {
    std::vector<RunningApplication> out;
    const auto root = layout::Layout::fromEnvironment().root();
    for (const pid_t pid : proc::processIDs()) {
        const auto stat = proc::readProcessStat(pid);
        // A process may end between the listing and this read, so a missing status is an ordinary
        // case.
        if (!stat || stat->realUID != uid || stat->isZombie()) {
            continue;
        }
        std::optional<std::filesystem::path> image;
        if (const auto program = runningProgram(pid, root)) {
            image = program->path;
        } else if (const auto start = proc::startIdentityFromTicks(stat->startTicks); sealedImage && start) {
            // The start identity goes along with the pid, because a pid alone may by now belong to
            // a later process.
            image = sealedImage(pid, *start);
        }
        if (!image) {
            continue;
        }
        const auto bundle = bundle::bundleOfExecutable(*image);
        if (!bundle) {
            continue;
        }
        const auto info = bundle::readInfoPlist(*bundle);
        if (!info || !info->is_object()) {
            continue;
        }
        const auto identifier = info->find("CFBundleIdentifier");
        // The type is tested before the value is taken as a string, so a number or list under this
        // key is a mismatch.
        if (identifier == info->end() || !identifier->is_string() || identifier->get<std::string>() != bundleIdentifier) {
            continue;
        }
        RunningApplication application;
        application.pid = pid;
        application.bundleIdentifier = std::string(bundleIdentifier);
        application.bundleURL = *bundle;
        if (const auto identity = proc::startIdentity(pid)) {
            application.startIdentity = *identity;
        }
        out.push_back(std::move(application));
    }
    return out;
}

} // namespace quenlith::platform::workspace
