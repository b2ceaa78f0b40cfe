// The command an administrator script runs as root names the fixed locations, whatever root prefix
// and tool folder its unprivileged caller's environment names: a value never crosses from a process
// that is not root into one that is.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/privileged/administrator_runner.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "update/package_update_services.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::testing::update {
namespace {

namespace U = quenlith::update::QuenlithPackageUpdate;
using policy::PolicyProductScope;
using storage::QuenlithManifestArtifact;

const QuenlithManifestArtifact kLayoutArtifact{123456789, "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"};

// Both administrator scripts, update and product removal, built for a caller on `caller` through
// `runner`, one after the other.
std::string scriptsFor(const platform::privileged::AdministratorRunner& runner, const platform::layout::Layout& caller) {
    const auto layout = runner.commandLayout(caller);
    const auto update = U::authorizationScript(caller.root() / "home/u/Quenlith.pkg", kLayoutArtifact, 1000, layout);
    const auto removal = U::removalAuthorizationScript(caller.root() / "tmp/Quenlith-removal-x/Quenlith Maintenance.pkg",
                                                       kLayoutArtifact, PolicyProductScope::productErase, layout, 1000);
    return (update ? *update : "update: " + update.error().description()) + "\n" +
           (removal ? *removal : "removal: " + removal.error().description());
}

// What the command may name of tools and places: the fixed ones, and nothing of the caller's folders
// but the two packages it hands over (which the script itself checks before anything else).
void expectFixedLocations(std::string scripts, const platform::layout::Layout& caller, const std::string& callerFolder) {
    for (const auto& package : {caller.root() / "home/u/Quenlith.pkg",
                                caller.root() / "tmp/Quenlith-removal-x/Quenlith Maintenance.pkg"}) {
        for (auto at = scripts.find(package.string()); at != std::string::npos; at = scripts.find(package.string())) {
            scripts.replace(at, package.string().size(), "<package>");
        }
    }
    EXPECT_EQ(scripts.find("QUENLITH_"), std::string::npos) << scripts;
    EXPECT_EQ(scripts.find(callerFolder), std::string::npos) << scripts;
    for (const char* tool : {"pkgutil", "installer", "xar", "launchctl"}) {
        EXPECT_NE(scripts.find(std::string("/usr/lib/quenlith/tools/") + tool), std::string::npos) << tool;
    }
    EXPECT_NE(scripts.find("/tmp/Quenlith-pkg.XXXXXXXX"), std::string::npos);
    EXPECT_NE(scripts.find("/opt/Quenlith.app"), std::string::npos);
    EXPECT_NE(scripts.find("/usr/libexec/com.quenlith.policyd"), std::string::npos);
}

TEST(AdministratorCommandLayout, ACommandThatGainsRootNamesOnlyTheFixedLocations) {
    const platform::layout::Layout caller("/home/u/evil-root", "/home/u/evil-tools");
    expectFixedLocations(scriptsFor(platform::privileged::PkexecRunner(), caller), caller, "/home/u/evil");
    // A caller that is root already runs the command itself, on its own Layout.
    const auto direct = scriptsFor(platform::privileged::DirectRunner(), caller);
    EXPECT_NE(direct.find("/home/u/evil-tools/pkgutil"), std::string::npos);
    EXPECT_NE(direct.find("QUENLITH_ROOT=/home/u/evil-root"), std::string::npos);
}

// The update helper's own composition, run by an unprivileged user whose environment names folders of
// its own: the user's side keeps them for its own files, the command for root names none of them.
TEST(AdministratorCommandLayout, AnUnprivilegedCallersEnvironmentNeverReachesTheRootCommand) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "becoming an unprivileged caller needs root";
    }
    TempRoot folder;
    const std::string evilRoot = (folder.path() / "evil-root").string();
    const std::string evilTools = (folder.path() / "evil-tools").string();
    const auto& caller = quenlith::testing::processTestUser();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string answer = "could not become the user";
        if (caller.become()) {
            // A caller's Layout of the user's naming (a start that is not set-ID takes its variables; a
            // process that changed its ids without an exec could not tell its start from its variables).
            const auto services = U::PackageUpdateServices::standard(platform::layout::Layout(evilRoot, evilTools));
            answer = services.layout.root().string() + "\n" + services.layout.toolDirectory().string() + "\n" +
                     scriptsFor(*services.administrator, services.layout);
        }
        const auto written = ::write(pipeFds[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer;
    // The caller's own Layout is the one the user named ...
    ASSERT_TRUE(answer.starts_with(evilRoot + "\n" + evilTools + "\n")) << answer;
    // ... and the command for root names none of it.
    expectFixedLocations(answer.substr(evilRoot.size() + evilTools.size() + 2),
                         platform::layout::Layout(evilRoot, evilTools), folder.path().string());
}

} // namespace
} // namespace quenlith::testing::update
