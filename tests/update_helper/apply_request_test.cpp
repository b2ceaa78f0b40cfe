// The apply mode's first step on its own: the argument list and the user it names.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "update_helper/in_place_apply_steps.hpp"

namespace quenlith::update_helper {
namespace {

HelperContext contextAs(const platform::layout::Layout& layout, uid_t user) {
    return HelperContext{layout, user, HelperLimits{}, std::string()};
}

std::vector<std::string> argumentsOf(const std::string& target, const std::string& uid, const std::string& pid) {
    return {"QuenlithUpdateHelper", "--apply", "/tmp/update.zip", "/tmp/update.manifest", target, uid, pid};
}

TEST(ApplyRequest, BadFormsAndUsersAreRefusedBeforeAnythingIsOpened) {
    quenlith::testing::TempRoot root;
    const auto target = root.layout().resolve(installedApplication).string();
    const auto own = std::to_string(::getuid());
    const auto other = std::to_string(::getuid() + 1);
    const std::vector<std::vector<std::string>> refused = {
        {"QuenlithUpdateHelper", "--apply"},
        {"QuenlithUpdateHelper", "--watch-apply", "/tmp/a", "/tmp/m", target, own, "42"},
        argumentsOf(target, "0", "42"),       // root is never the application's user
        argumentsOf(target, other, "42"),     // another user than the one running the helper
        argumentsOf(target, "+" + own, "42"), // digits only
        argumentsOf(target, own, "1"),        // init is no application
        argumentsOf(target, own, "42x"),
        argumentsOf(target, own, "99999999999"),
    };
    for (const auto& arguments : refused) {
        const auto request = readApplyRequest(arguments, contextAs(root.layout(), ::getuid()));
        ASSERT_FALSE(request) << arguments.size();
        EXPECT_EQ(request.error().message, "update helper arguments or user identity are invalid");
    }
}

// The request of a user's run, read in a child that is that user (root's own uid is always refused):
// 0 when the installed application's path, however spelled, is accepted and another target is not.
int readAsUser(const platform::layout::Layout& layout, uid_t uid) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        return 10;
    }
    const auto target = layout.resolve(installedApplication);
    const auto context = contextAs(layout, uid);
    const auto request =
        readApplyRequest(argumentsOf(target.string() + "//", std::to_string(uid), "42"), context);
    if (!request || request->target != target || request->uid != uid || request->pid != 42 ||
        request->archive != "/tmp/update.zip") {
        return 11;
    }
    const auto elsewhere = readApplyRequest(argumentsOf(target.string() + "-other", std::to_string(uid), "42"), context);
    if (elsewhere || elsewhere.error().message != "update target is invalid") {
        return 12;
    }
    return 0;
}

TEST(ApplyRequest, TheUsersOwnRunNamesTheInstalledApplication) {
    quenlith::testing::TempRoot root;
    const auto uid = quenlith::testing::processTestUser().uid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(readAsUser(root.layout(), uid));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace quenlith::update_helper
