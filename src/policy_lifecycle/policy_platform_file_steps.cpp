// The platform files of a product transaction (PolicyPlatformFiles): the tool stand-ins and the trust
// anchors, installed from the candidate application with the daemon, put back by a rollback, and
// removed last by a product removal (or by a rerun of a removal stopped after its journal went).
#include "policy_lifecycle/policy_platform_file_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/at.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "platform/launchservices/application_registration.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_platform_retirement.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_staging.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;
namespace platformFiles = PolicyPlatformFiles;

namespace {

bool handlesPlatform(const PolicyLifecycleJournal& journal) { return journal.product && journal.product->priorPlatform; }

std::optional<std::string> recorded(const PolicyLifecycleJournal& journal, const std::string& name) {
    const auto& prior = *journal.product->priorPlatform;
    const auto it = prior.find(name);
    return it == prior.end() ? std::nullopt : std::optional<std::string>(it->second);
}

} // namespace

PolicyPlatformFileSteps::PolicyPlatformFileSteps(const PolicyServiceTransactionConfiguration& configuration,
                                                 const PolicyTransactionFiles& files, platform::log::Logger logger)
    : files_(files),
      layout_(files.layout()),
      paths_(files.paths()),
      expectedOwner_(files.expectedOwner()),
      resources_(configuration.resources.lexically_normal()),
      productManifest_(configuration.productManifest),
      removalDeclarationSHA256_(configuration.removalDeclarationSHA256),
      logger_(std::move(logger)) {}

PolicyLifecycleResult<std::map<std::string, std::string>> PolicyPlatformFileSteps::installedPlatformFiles() const {
    return lifecycleCatching([&] {
        std::map<std::string, std::string> installed;
        for (const auto& name : platformFiles::names()) {
            if (const auto digest = require(files_.hashIfSafe(platformFiles::installedPath(layout_, name),
                                                       platformFiles::installedMode(name)))) {
                installed.emplace(name, *digest);
            }
        }
        return installed;
    });
}

PolicyLifecycleResult<void> PolicyPlatformFileSteps::savePriorPlatformFiles(
    const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal)) {
        return {};
    }
    return lifecycleCatching([&] {
        for (const auto& [name, digest] : *journal.product->priorPlatform) {
            require(files_.replaceFixed(platformFiles::installedPath(layout_, name),
                                 paths_.transactionDirectory / platformFiles::savedName(name),
                                 platformFiles::savedMode(name), digest));
        }
    });
}

PolicyLifecycleResult<void> PolicyPlatformFileSteps::installPlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal) || !productManifest_) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto candidate =
            resources_ / PolicyProductStaging::candidateApplicationResource / platformFiles::inApplication;
        const auto& files = productManifest_->platformFiles;
        const auto anchors = platformFiles::installedPath(layout_, platformFiles::trustAnchorsName);
        const auto tools = platformFiles::installedPath(layout_, "tools/launchctl").parent_path();
        require(files_.ensureParent(anchors.parent_path(), 0755));
        require(files_.ensureParent(tools.parent_path(), 0755));
        require(files_.ensureParent(tools, 0755));
        for (const auto& [name, digest] : files) {
            require(files_.replaceFixed(candidate / name, platformFiles::installedPath(layout_, name),
                                 platformFiles::installedMode(name), digest));
        }
        // What the prior product installed and the candidate no longer carries goes.
        for (const auto& [name, digest] : *journal.product->priorPlatform) {
            if (!files.contains(name)) {
                require(files_.removeKnownFile(platformFiles::installedPath(layout_, name),
                                               platformFiles::installedMode(name)));
            }
        }
    });
}

PolicyLifecycleResult<void> PolicyPlatformFileSteps::verifyPlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal) || !productManifest_) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto installed = require(installedPlatformFiles());
        if (installed != productManifest_->platformFiles) {
            raiseUnsafe("the installed platform files are not the candidate's");
        }
    });
}

PolicyLifecycleResult<void> PolicyPlatformFileSteps::restorePlatformFiles(const PolicyLifecycleJournal& journal) const {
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
                // Trust anchors the transaction brought go last (removeAddedTrustAnchors): a rollback
                // stopped before its end leaves them to the next run, which checks code against them.
                if (platformFiles::isTool(name)) {
                    require(files_.removeKnownFile(path, mode));
                }
                continue;
            }
            if (require(files_.hashIfSafe(path, mode)) == prior) {
                continue;
            }
            const auto saved = paths_.transactionDirectory / platformFiles::savedName(name);
            if (require(files_.hashIfSafe(saved, platformFiles::savedMode(name))) != prior) {
                raiseUnsafe("the saved " + name + " is missing or differs from the recorded one");
            }
            require(files_.replaceFixed(saved, path, mode, *prior));
        }
        if (!priorTools) {
            removeEmptyToolFolders();
        }
    });
}

PolicyLifecycleResult<void> PolicyPlatformFileSteps::removeAddedTrustAnchors(
    const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal) || recorded(journal, std::string(platformFiles::trustAnchorsName))) {
        return {};
    }
    return lifecycleCatching([&] {
        const auto anchors = platformFiles::installedPath(layout_, platformFiles::trustAnchorsName);
        require(files_.removeKnownFile(anchors, platformFiles::installedMode(platformFiles::trustAnchorsName)));
        ::rmdir(anchors.parent_path().c_str()); // the folder the transaction made, when nothing else is in it
    });
}

PolicyLifecycleResult<void> PolicyPlatformFileSteps::removePlatformFiles(const PolicyLifecycleJournal& journal) const {
    if (!handlesPlatform(journal)) {
        return {};
    }
    // Each only while it is the recorded one.
    return retirePlatformFiles(
        [&](const std::string& name, const std::string& digest) { return recorded(journal, name) == digest; });
}

PolicyLifecycleResult<void> PolicyPlatformFileSteps::retirePlatformFiles(
    const std::function<bool(const std::string& name, const std::string& digest)>& isProducts) const {
    return lifecycleCatching([&] {
        // The daemon's definition folder, when the removal left it empty.
        ::rmdir(paths_.installedPlist.parent_path().c_str());
        // The application's desktop entry, which its registration wrote when it was installed.
        require(files_.removeKnownFile(
            platform::launchservices::desktopEntryFolder(layout_) / "com.quenlith.app.desktop", 0644));

        // The tools, then the trust anchors: a rerun of this removal checks its code against them, so
        // they are the last file of the product to go.
        PolicyPlatformRetirement::Plan plan;
        plan.toolFolder = platformFiles::installedPath(layout_, "tools/launchctl").parent_path();
        plan.installerFolder = layout_.resolve("/var/lib/quenlith-installer");
        plan.productPaths = {paths_.installedApplication, paths_.installedRuntime, paths_.installedDaemon,
                             paths_.installedPlist, paths_.supportDirectory};
        plan.anchorsFolder = platformFiles::installedPath(layout_, platformFiles::trustAnchorsName).parent_path();
        for (const auto& name : platformFiles::names()) {
            const auto path = platformFiles::installedPath(layout_, name);
            const auto digest = require(files_.hashIfSafe(path, platformFiles::installedMode(name)));
            struct stat st {};
            if (!digest || !isProducts(name, *digest) || ::lstat(path.c_str(), &st) != 0) {
                continue;
            }
            const PolicyPlatformRetirement::Tool file{path.filename().string(), st.st_dev, st.st_ino, st.st_size,
                                                      st.st_mtim};
            if (platformFiles::isTool(name)) {
                plan.tools.push_back(file);
            } else {
                plan.anchors = file;
            }
        }
        const auto caller = PolicyPlatformRetirement::installerCaller({layout_.toolDirectory(), plan.toolFolder});
        if (caller) {
            PolicyPlatformRetirement::retireAfter(*caller, plan);
            logger_.info("action=platform result=retiring");
        } else {
            PolicyPlatformRetirement::retireNow(plan);
        }
    });
}

PolicyLifecycleResult<bool> PolicyPlatformFileSteps::finishEndedProductRemoval() const {
    return lifecycleCatching([&]() -> bool {
        if (!removalDeclarationSHA256_) {
            return false;
        }
        for (const auto& path : {paths_.journalURL, paths_.transactionDirectory, paths_.installedDaemon,
                                 paths_.installedPlist, paths_.installedApplication, paths_.installedRuntime}) {
            if (detail::entryStatus(path) != ENOENT) {
                return false;
            }
        }
        // A removal stopped between emptying the state folder and removing it leaves it empty; one
        // that holds anything is not a removal's leftover.
        if (const int status = detail::entryStatus(paths_.supportDirectory); status != ENOENT) {
            require(files_.requireRootBoundary());
            auto parent = fs::openDirectory(paths_.supportDirectory.parent_path().string());
            if (!parent) {
                raiseUnsafe("the state folder's parent cannot be opened");
            }
            auto support = fs::openDirectory(paths_.supportDirectory.string());
            if (!support) {
                raiseUnsafe("the state folder cannot be opened");
            }
            const auto st = fs::statFd(support->get());
            if (!st || st->st_uid != expectedOwner_ ||
                !require(PolicyTransactionFiles::directoryNames(support->get())).empty()) {
                return false;
            }
            if (auto removed = fs::removeDirectoryAt(parent->get(), paths_.supportDirectory.filename().string());
                !removed && removed.error() != ENOENT) {
                raiseUnsafe("the state folder cannot be removed");
            }
        }
        // Nothing of the product is left but its group and files no journal is needed for: the group
        // goes when the record names it (an earlier build's, which kept none, recorded first while the
        // trust anchors still show the product was here), each file when it is a fixed file of its mode
        // at its fixed path.
        PolicyProductGroupSteps::recordEarlierBuildsGroup(layout_);
        PolicyProductGroupSteps::remove(layout_);
        require(retirePlatformFiles([](const std::string&, const std::string&) { return true; }));
        logger_.info("action=removal phase=committed result=finished");
        return true;
    });
}

void PolicyPlatformFileSteps::removeEmptyToolFolders() const {
    // Only empty folders go; one that holds anything stays.
    const auto tools = platformFiles::installedPath(layout_, "tools/launchctl").parent_path();
    if (::rmdir(tools.c_str()) == 0 || errno == ENOENT) {
        ::rmdir(tools.parent_path().c_str());
    }
}

} // namespace quenlith::lifecycle
