/*
 * Checks, inside a temporary root, how native-messaging manifests are installed for browsers and
 * how files and processes of earlier installs are cleared away. The fixture lays out an
 * application bundle holding two manifest resources, and the tests build a fresh cleanup object
 * for a chosen bundle path and set of installed browsers. They then install, remove or run the
 * launch cleanup, and compare the files left under the home folder, the captured log or the
 * answers about locations. The last test uses live processes, so it needs root.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "browser/browser_json.hpp"
#include "browser/browser_product_code.hpp"
#include "browser/legacy_browser_artifact_cleanup.hpp"
#include "support/eventually.hpp"
#include "support/process_image.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace quenlith::browser {
namespace {

namespace ws = platform::workspace;

// Installed browsers are the bundle identifiers the test names.
class InstalledBrowsers final : public ws::Workspace {
public:
    explicit InstalledBrowsers(std::set<std::string> installed) : installed_(std::move(installed)) {}
    std::vector<ws::RunningApplication> runningApplications() const override { return {}; }
    // No event is ever delivered, so each observer can share token 0 and removal has nothing to
    // undo.
    ObserverToken addObserver(ws::WorkspaceEvent, Observer) override { return 0; }
    void removeObserver(ObserverToken) override {}
    // Having a value is the answer; the path itself is made up. With "org.mozilla.firefox" in the
    // set the result is "/opt/org.mozilla.firefox", which no test creates.
    std::optional<std::filesystem::path> urlForApplication(std::string_view id) const override {
        if (installed_.contains(std::string(id))) {
            return "/opt/" + std::string(id);
        }
        return std::nullopt;
    }
    bool open(std::string_view, const std::filesystem::path&) override { return false; }

private:
    std::set<std::string> installed_;
};

// A file that cannot be opened yields an empty string and no error, so a missing manifest shows up
// as a mismatch with the expected bytes.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Missing parent folders are made first. The stream is a temporary, so the file is flushed and
// closed before the function returns and can be read at once.
void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class LegacyCleanup : public ::testing::Test {
protected:
    // Declared first because the paths below are initialised from it, and members are initialised
    // in declaration order.
    quenlith::testing::TempRoot root;
    std::filesystem::path home = *root.layout().homeOf(::getuid());
    std::filesystem::path installedApp = root.path() / "opt/Quenlith.app";
    // Shared by every cleanup object a test makes, so messages add up over several calls and one
    // check at the end covers them all.
    std::shared_ptr<platform::log::CapturingSink> log = std::make_shared<platform::log::CapturingSink>();
    // The macro has to be a string literal, since it is joined to the file name by adjacency.
    const std::string chromiumBytes = read(QUENLITH_NATIVE_MESSAGING_RESOURCES "/com.quenlith.browser.chromium.json");
    const std::string firefoxBytes = read(QUENLITH_NATIVE_MESSAGING_RESOURCES "/com.quenlith.browser.firefox.json");

    // The bundle receives the same bytes the tests later compare with, so an installed manifest
    // must be an exact copy of its resource.
    void SetUp() override {
        std::filesystem::create_directories(home);
        write(installedApp / "Contents/Resources/com.quenlith.browser.chromium.json", chromiumBytes);
        write(installedApp / "Contents/Resources/com.quenlith.browser.firefox.json", firefoxBytes);
    }

    // Each call gives a new object, so whatever one call leaves for the next is on disk or in the
    // shared log. The bundle path need not exist; several tests pass a build folder that was never
    // made.
    LegacyBrowserArtifactCleanup cleanup(std::filesystem::path bundle,
                                         std::set<std::string> installed = {"com.google.Chrome", "org.mozilla.firefox"}) {
        LegacyBrowserArtifactCleanup::Environment environment;
        environment.layout = root.layout();
        environment.applicationBundle = std::move(bundle);
        environment.workspace = std::make_shared<InstalledBrowsers>(std::move(installed));
        environment.logSink = log;
        return LegacyBrowserArtifactCleanup(environment);
    }
};

// Looks at the resource files themselves, without a cleanup object. The host path is a fixed one
// under /opt, not under the temporary root, and each family has its own key for permitted callers
// and must lack the other's.
TEST_F(LegacyCleanup, GeneratedManifestsNameTheInstalledHostAndTheProductExtension) {
    const auto chromium = JSONValue::parse(chromiumBytes);
    const auto firefox = JSONValue::parse(firefoxBytes);
    EXPECT_EQ(chromium["name"], "com.quenlith.browser");
    EXPECT_EQ(chromium["type"], "stdio");
    EXPECT_EQ(chromium["path"], "/opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost");
    EXPECT_EQ(chromium["allowed_origins"], JSONValue::array({std::string(BrowserProductCode::chromiumExtensionOrigin)}));
    EXPECT_FALSE(chromium.contains("allowed_extensions"));
    EXPECT_EQ(firefox["path"], chromium["path"]);
    EXPECT_EQ(firefox["allowed_extensions"], JSONValue::array({std::string(BrowserProductCode::firefoxAddonIdentifier)}));
    EXPECT_FALSE(firefox.contains("allowed_origins"));
}

TEST_F(LegacyCleanup, InstallsForInstalledBrowsersOnly) {
    cleanup(installedApp).installCurrent();
    const auto chrome = home / ".config/google-chrome/NativeMessagingHosts/com.quenlith.browser.json";
    const auto firefox = home / ".mozilla/native-messaging-hosts/com.quenlith.browser.json";
    EXPECT_EQ(read(chrome), chromiumBytes);
    EXPECT_EQ(read(firefox), firefoxBytes);
    for (const auto& file : {chrome, firefox}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits as well as the permissions, so 0600 also
        // proves that none of those is set.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(home / ".config/chromium")) << "no folder for a browser not installed";
    EXPECT_FALSE(std::filesystem::exists(home / ".config/BraveSoftware"));

    // Rewritten at each activation: a manifest the user deleted comes back; plain Chromium gets the
    // Chromium-family manifest once it is installed.
    std::filesystem::remove(chrome);
    cleanup(installedApp, {"com.google.Chrome", "org.chromium.Chromium"}).installCurrent();
    EXPECT_EQ(read(chrome), chromiumBytes);
    EXPECT_EQ(read(home / ".config/chromium/NativeMessagingHosts/com.quenlith.browser.json"), chromiumBytes);
    EXPECT_TRUE(log->messages().empty());
}

TEST_F(LegacyCleanup, NothingIsWrittenFromAnotherLocation) {
    // The second place is a staging folder, which RecognisedLocations accepts as an application.
    // Being recognised is therefore not enough for manifests to be installed from there.
    for (const auto& elsewhere : {root.path() / "build/Quenlith.app", root.path() / "opt/.quenlith-stage-0e5d1c8b-6f2a-4b3c-9d4e-5f6a7b8c9d0e/Quenlith.app"}) {
        // Both resources are put in place, so a missing resource cannot be the reason that nothing
        // is written.
        write(elsewhere / "Contents/Resources/com.quenlith.browser.chromium.json", chromiumBytes);
        write(elsewhere / "Contents/Resources/com.quenlith.browser.firefox.json", firefoxBytes);
        cleanup(elsewhere).run();
        EXPECT_FALSE(std::filesystem::exists(home / ".config")) << elsewhere;
        EXPECT_FALSE(std::filesystem::exists(home / ".mozilla")) << elsewhere;
    }
    // A resource missing: nothing either.
    std::filesystem::remove(installedApp / "Contents/Resources/com.quenlith.browser.firefox.json");
    // The Chromium resource is still there, so the absent .config folder shows that one missing
    // resource holds back both manifests.
    cleanup(installedApp).installCurrent();
    EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST_F(LegacyCleanup, AFolderThatCannotBeMadeIsLoggedAndTheOthersStillServed) {
    // A regular file in the folder's place makes creating anything below it fail even for root,
    // which a folder without write permission would not.
    write(home / ".config/google-chrome", "a file where a folder belongs");
    cleanup(installedApp).installCurrent();
    // The whole list is compared, so this also shows that the Firefox install logged nothing.
    EXPECT_EQ(log->messages(), std::vector<std::string>{"[Quenlith] Could not install native-messaging manifest in " +
                                                        (home / ".config/google-chrome/NativeMessagingHosts").string()});
    EXPECT_EQ(read(home / ".mozilla/native-messaging-hosts/com.quenlith.browser.json"), firefoxBytes);
}

TEST_F(LegacyCleanup, LaunchCleanupRemovesOldArtefacts) {
    const auto agent = home / "Library/LaunchAgents/com.quenlith.engine.plist";
    write(agent, "<plist/>");
    std::vector<std::filesystem::path> oldManifests;
    // The rows come from the product's own table, so a browser added there is covered here without
    // a change.
    for (const auto& row : NativeMessagingHosts::folders()) {
        oldManifests.push_back(home / row.folder / "com.quenlith.browser_bridge.json");
        write(oldManifests.back(), "{}");
    }
    const auto support = home / ".local/share/Quenlith";
    write(support / "QuenlithEngine", "old program");
    write(support / "bin/QuenlithBrowserHost", "old program");
    std::filesystem::create_directories(support / "QuenlithBrowserHost");
    // The link's target does not exist. A check with exists() would follow the link and answer
    // false, hence is_symlink below.
    std::filesystem::create_symlink(support / "elsewhere", support / "bin/QuenlithEngine");

    // Run from a build folder, where no manifest is installed: removing old artefacts does not
    // depend on where the application lies.
    cleanup(root.path() / "build/Quenlith.app").run();
    EXPECT_FALSE(std::filesystem::exists(agent));
    for (const auto& manifest : oldManifests) {
        EXPECT_FALSE(std::filesystem::exists(manifest)) << manifest << " (even for browsers not installed)";
    }
    EXPECT_FALSE(std::filesystem::exists(support / "QuenlithEngine"));
    EXPECT_FALSE(std::filesystem::exists(support / "bin/QuenlithBrowserHost"));
    EXPECT_TRUE(std::filesystem::is_directory(support / "QuenlithBrowserHost")) << "a folder stays";
    EXPECT_TRUE(std::filesystem::is_symlink(support / "bin/QuenlithEngine")) << "a link stays";
}

TEST_F(LegacyCleanup, RemoveCurrent) {
    cleanup(installedApp).installCurrent();
    // A second object does the removal, so it has to find the manifests by their location and not
    // by memory of having installed them.
    cleanup(installedApp).removeCurrent();
    EXPECT_FALSE(std::filesystem::exists(home / ".config/google-chrome/NativeMessagingHosts/com.quenlith.browser.json"));
    EXPECT_FALSE(std::filesystem::exists(home / ".mozilla/native-messaging-hosts/com.quenlith.browser.json"));
}

TEST_F(LegacyCleanup, RecognisedLocations) {
    const auto c = cleanup(installedApp);
    const auto opt = root.path() / "opt";
    const std::string extension = "Contents/PlugIns/Quenlith Safari Web Extension.appex/Contents/MacOS/Quenlith Safari Web Extension";
    struct Case {
        std::filesystem::path path;
        bool application;
    };
    // The staging rows fix the accepted form: a lower-case identifier, nothing after it, and the
    // folder directly inside opt. Upper case, the suffix "-x" and the extra level "sub" each fail
    // by one difference.
    const Case applications[] = {
        {opt / "Quenlith.app", true},
        {opt / "Other.app", true},
        {opt / ".quenlith-stage-0e5d1c8b-6f2a-4b3c-9d4e-5f6a7b8c9d0e/Quenlith.app", true},
        {opt / ".quenlith-stage-0E5D1C8B-6F2A-4B3C-9D4E-5F6A7B8C9D0E/Quenlith.app", false},
        {opt / ".quenlith-stage-0e5d1c8b-6f2a-4b3c-9d4e-5f6a7b8c9d0e-x/Quenlith.app", false},
        {opt / "sub/.quenlith-stage-0e5d1c8b-6f2a-4b3c-9d4e-5f6a7b8c9d0e/Quenlith.app", false},
        {root.path() / "build/Quenlith.app", false},
    };
    for (const auto& a : applications) {
        EXPECT_EQ(c.isRecognizedApplication(a.path), a.application) << a.path;
    }
    EXPECT_TRUE(c.isRecognizedSafariExtension(opt / "Quenlith.app" / extension));
    EXPECT_TRUE(c.isRecognizedSafariExtension(opt / ".quenlith-stage-0e5d1c8b-6f2a-4b3c-9d4e-5f6a7b8c9d0e/Quenlith.app" / extension));
    // Stricter than for applications: Other.app is recognised as an application above, but an
    // extension inside it is not.
    EXPECT_FALSE(c.isRecognizedSafariExtension(opt / "Other.app" / extension));
    EXPECT_FALSE(c.isRecognizedSafariExtension(root.path() / "build/Quenlith.app" / extension));
    // The file name is right but it lies outside the extension's own bundle, so the name alone
    // does not count.
    EXPECT_FALSE(c.isRecognizedSafariExtension(opt / "Quenlith.app/Contents/MacOS/Quenlith Safari Web Extension"));
}

// A process running a copy of sleep at `program`, as `uid` (with its primary group).
pid_t startAs(const std::filesystem::path& program, uid_t uid) {
    // Looked up before the fork, so the child only has to switch user and start the program. A uid
    // without an account uses its own number as the group.
    const auto* account = ::getpwuid(uid);
    const gid_t gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first and the user last: once root has given up its uid it may no longer
        // change groups. For the current user the whole switch is skipped, so no privilege is
        // needed.
        if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        ::execl(program.c_str(), program.c_str(), "30", nullptr);
        ::_exit(127);
    }
    // The child may not have started the program yet, and the caller has to reap it.
    return pid;
}

TEST_F(LegacyCleanup, RetainedSafariExtensionOfThisUserIsEnded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a process of another user";
    }
    ::chmod(root.path().c_str(), 0755); // the other user must reach the program
    const auto program = installedApp / "Contents/PlugIns/Quenlith Safari Web Extension.appex/Contents/MacOS/Quenlith Safari Web Extension";
    const auto other = root.path() / "opt/Other.app/Contents/PlugIns/Quenlith Safari Web Extension.appex/Contents/MacOS/Quenlith Safari Web Extension";
    for (const auto& p : {program, other}) {
        std::filesystem::create_directories(p.parent_path());
        // A real copy and not a link, because a process started through a symbolic link would show
        // /usr/bin/sleep as its image.
        std::filesystem::copy_file("/usr/bin/sleep", p);
        ::chmod(p.c_str(), 0755);
    }
    const quenlith::testing::TestUser anotherUser;
    const pid_t mine = startAs(program, ::getuid());
    const pid_t theirs = startAs(program, anotherUser.uid());
    const pid_t elsewhere = startAs(other, ::getuid());
    // Until exec has happened a child still shows the test's own image, and the cleanup could miss
    // it.
    for (const auto& [pid, image] : {std::pair{mine, program}, std::pair{theirs, program}, std::pair{elsewhere, other}}) {
        ASSERT_TRUE(quenlith::testing::waitForImage(pid, image));
    }
    cleanup(root.path() / "build/Quenlith.app").run();
    int status = 0;
    // This blocks until the process ends. If the cleanup left it alone, sleep would finish by
    // itself after 30 seconds and the signal check below would fail, so the test does not hang.
    ASSERT_EQ(::waitpid(mine, &status, 0), mine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // With WNOHANG, 0 means the child exists and has not ended; an ended one would return its pid.
    EXPECT_EQ(::waitpid(theirs, &status, WNOHANG), 0) << "another user's process is left alone";
    EXPECT_EQ(::waitpid(elsewhere, &status, WNOHANG), 0) << "an unrecognised location is left alone";
    // The survivors are killed and reaped so that neither outlives the test.
    for (const pid_t pid : {theirs, elsewhere}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace
} // namespace quenlith::browser
