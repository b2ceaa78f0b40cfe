// The platform files of a product transaction (PolicyPlatformFiles): the tool stand-ins and the trust
// anchors, installed from the candidate application with the daemon, put back by a rollback, and
// removed last by a product removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/at.hpp"
#include "platform/launchservices/application_registration.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_platform_retirement.hpp"
#include "policy_lifecycle/policy_service_transaction.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;
namespace platformFiles = PolicyPlatformFiles;

namespace {

// An empty priorPlatform map still counts: it records a product that had none of these files, so
// an install goes ahead and a rollback removes every known name. Without a product or a map, the
// steps below return success and touch nothing.
bool handlesPlatform(const PolicyLifecycleJournal& journal) { return journal.product && journal.product->priorPlatform; }

// Dereferences the product and its map unchecked, so a caller has to pass handlesPlatform first.
// No value means the record has no such file, which restorePlatformFiles takes as an order to
// remove it.
std::optional<std::string> recorded(const PolicyLifecycleJournal& journal, const std::string& name) {
    const auto& prior = *journal.product->priorPlatform;
    const auto it = prior.find(name);
    return it == prior.end() ? std::nullopt : std::optional<std::string>(it->second);
}

} // namespace

// A file with no digest is left out of the map instead of being entered as empty, so the result
// compares directly with a manifest's platformFiles. A hash that fails with an error fails the
// whole call.
PolicyLifecycleResult<std::map<std::string, std::string>> PolicyServiceTransaction::installedPlatformFiles() const {
    return lifecycleCatching([&] {
        std::map<std::string, std::string> installed;
        for (const auto& name : platformFiles::names()) {
            if (const auto digest = require(hashIfSafe(platformFiles::installedPath(layout_, name),
                                                       platformFiles::installedMode(name)))) {
                installed.emplace(name, *digest);
            }
        }
        return installed;
    });
}

// Has to run before installPlatformFiles overwrites the installed files: the copies it puts in the
// transaction directory are the ones restorePlatformFiles later reads. Each is copied against its
// recorded digest.
PolicyLifecycleResult<void> PolicyServiceTransaction::savePriorPlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal)) {
        return {};
    }
    return lifecycleCatching([&] {
        for (const auto& [name, digest] : *journal.product->priorPlatform) {
            require(replaceFixed(platformFiles::installedPath(layout_, name),
                                 paths_.transactionDirectory / platformFiles::savedName(name),
                                 platformFiles::savedMode(name), digest));
        }
    });
}

PolicyLifecycleResult<void> PolicyServiceTransaction::installPlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal) || !productManifest_) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto candidate = resources_ / candidateApplicationResource / platformFiles::inApplication;
        const auto& files = productManifest_->platformFiles;
        const auto anchors = platformFiles::installedPath(layout_, platformFiles::trustAnchorsName);
        const auto tools = platformFiles::installedPath(layout_, "tools/launchctl").parent_path();
        // Outer folders come before inner ones: the tools folder's parent is ensured before the
        // tools folder itself, and both before a file is put there.
        require(ensureParent(anchors.parent_path(), 0755));
        require(ensureParent(tools.parent_path(), 0755));
        require(ensureParent(tools, 0755));
        for (const auto& [name, digest] : files) {
            require(replaceFixed(candidate / name, platformFiles::installedPath(layout_, name),
                                 platformFiles::installedMode(name), digest));
        }
        // What the prior product installed and the candidate no longer carries goes.
        for (const auto& [name, digest] : *journal.product->priorPlatform) {
            // With a prior record of A and B and a candidate carrying B and C, the loop above
            // writes B and C and this one removes A. A known file that is in neither list is not
            // touched here, but verifyPlatformFiles then fails on it.
            if (!files.contains(name)) {
                require(removeKnownFile(platformFiles::installedPath(layout_, name), platformFiles::installedMode(name)));
            }
        }
    });
}

PolicyLifecycleResult<void> PolicyServiceTransaction::verifyPlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal) || !productManifest_) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto installed = require(installedPlatformFiles());
        // Whole maps are compared, so a missing file, a wrong digest and a known file the
        // candidate does not carry each fail the check.
        if (installed != productManifest_->platformFiles) {
            raiseUnsafe("the installed platform files are not the candidate's");
        }
    });
}

// Brings every known name back to its recorded state, whatever the install got to: files without a
// record go, files already right stay, and the rest come from the saved copies. A rerun after an
// interruption therefore repeats no finished replacement.
PolicyLifecycleResult<void> PolicyServiceTransaction::restorePlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal)) {
        return {};
    }
    return lifecycleCatching([&] {
        bool priorTools = false;
        for (const auto& name : platformFiles::names()) {
            const auto path = platformFiles::installedPath(layout_, name);
            const auto mode = platformFiles::installedMode(name);
            const auto prior = recorded(journal, name);
            priorTools = priorTools || (prior && platformFiles::isTool(name));
            if (!prior) {
                require(removeKnownFile(path, mode));
                continue;
            }
            // This comes before the saved copy is looked at, so a rollback of files that were
            // never replaced does not need the copies to exist. A missing installed file yields no
            // digest, differs from the record and is restored below.
            if (require(hashIfSafe(path, mode)) == prior) {
                continue;
            }
            const auto saved = paths_.transactionDirectory / platformFiles::savedName(name);
            // The saved copy is checked before the installed file is touched, so a missing or
            // altered copy stops the rollback with that file still as it was.
            if (require(hashIfSafe(saved, platformFiles::savedMode(name))) != prior) {
                raiseUnsafe("the saved " + name + " is missing or differs from the recorded one");
            }
            require(replaceFixed(saved, path, mode, *prior));
        }
        // One recorded tool is enough to keep the folders, since it has just been put back into
        // them.
        if (!priorTools) {
            removeEmptyToolFolders();
        }
    });
}

PolicyLifecycleResult<void> PolicyServiceTransaction::removePlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal)) {
        return {};
    }
    return lifecycleCatching([&] {
        // The trust anchors: nothing of the removal checks code any more. Folders the product's files
        // leave empty go with them.
        const std::string anchors(platformFiles::trustAnchorsName);
        // Anchors that no longer match the recorded digest are left in place, as they are not the
        // file this product installed.
        if (const auto prior = recorded(journal, anchors)) {
            const auto path = platformFiles::installedPath(layout_, anchors);
            if (require(hashIfSafe(path, 0644)) == prior) {
                require(removeKnownFile(path, 0644));
            }
        }
        // rmdir refuses a folder that still holds something, so the second folder is tried only
        // once the first is gone. ENOENT counts as gone, which lets a rerun carry on from there.
        if (::rmdir(paths_.installedPlist.parent_path().c_str()) == 0 || errno == ENOENT) {
            ::rmdir(platformFiles::installedPath(layout_, anchors).parent_path().c_str());
        }
        // The application's desktop entry, which its registration wrote when it was installed.
        require(removeKnownFile(platform::launchservices::desktopEntryFolder(layout_) / "com.quenlith.app.desktop", 0644));

        // The tools, each only while it is the recorded one.
        PolicyPlatformRetirement::Plan plan;
        plan.toolFolder = platformFiles::installedPath(layout_, "tools/launchctl").parent_path();
        plan.installerFolder = layout_.resolve("/var/lib/quenlith-installer");
        plan.productPaths = {paths_.installedApplication, paths_.installedRuntime, paths_.installedDaemon,
                             paths_.installedPlist, paths_.supportDirectory};
        for (const auto& name : platformFiles::names()) {
            const auto prior = recorded(journal, name);
            if (!platformFiles::isTool(name) || !prior) {
                continue;
            }
            const auto path = platformFiles::installedPath(layout_, name);
            struct stat st {};
            // A tool that was changed, replaced or already removed is skipped and stays out of the
            // plan. The lstat then supplies the device, inode, size and modification time that go
            // into the plan beside the name.
            if (require(hashIfSafe(path, 0755)) != prior || ::lstat(path.c_str(), &st) != 0) {
                continue;
            }
            plan.tools.push_back({path.filename().string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim});
        }
        // The tools are not removed here directly: the finished plan is handed over whole, and
        // whether a caller is found decides between the two ways of retiring them.
        const auto caller = PolicyPlatformRetirement::installerCaller({layout_.toolDirectory(), plan.toolFolder});
        if (caller) {
            PolicyPlatformRetirement::retireAfter(*caller, plan);
            logger_.info("action=platform result=retiring");
        } else {
            PolicyPlatformRetirement::retireNow(plan);
        }
    });
}

void PolicyServiceTransaction::removeEmptyToolFolders() const {
    // Only empty folders go; one that holds anything stays.
    const auto tools = platformFiles::installedPath(layout_, "tools/launchctl").parent_path();
    // ENOENT passes too, so that a run which stopped after removing the inner folder still gets to
    // remove its parent.
    if (::rmdir(tools.c_str()) == 0 || errno == ENOENT) {
        ::rmdir(tools.parent_path().c_str());
    }
}

} // namespace quenlith::lifecycle
