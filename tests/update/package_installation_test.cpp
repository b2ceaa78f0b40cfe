// The update installation: the application starting the helper from the installed place, the helper
// re-verifying the request on its own, and a whole update run under a temporary root with the test
// broker answering the administrator prompt.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/codesign/signer.hpp"
#include "platform/packages/receipts.hpp"
#include "platform/privileged/privilege_broker.hpp"
#include "support/eventually.hpp"
#include "update/code_identity.hpp"
#include "update/package_installation.hpp"
#include "update/package_update_fixture.hpp"

namespace quenlith::testing::update {
namespace {

namespace U = quenlith::update::QuenlithPackageUpdate;
namespace privileged = platform::privileged;

// Shared by the channel, build and minimum system refusals, so the message alone does not tell
// which of the three checks failed.
constexpr const char* kNotEligible = "The update is no longer eligible for this installation.";

TEST(PackageUpdateVersionsTest, MinimumSystemVersionsCompareNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Components compare as numbers, so 26.10 is above 26.9.0 (10 over 9) and 6.01 equals 6.1.
    // When one version is a prefix of the other, the shorter one is lower: 26.9 sorts before
    // 26.9.0, not equal to it. A component with a letter, as in 26.a, still gets an order instead
    // of an error.
    for (const auto& c : std::vector<Case>{{"26.10", "26.9.0", 1},
                                           {"26.9", "26.9.0", -1},
                                           {"26.9.0", "26.9.0", 0},
                                           {"6.1", "6.1.0", -1},
                                           {"6.01", "6.1", 0},
                                           {"1.0", "6.1.0", -1},
                                           {"27", "26.9.0", 1},
                                           {"26.a", "26.9", 1}}) {
        EXPECT_EQ(U::compareNumerically(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must negate the result, so each row also covers the opposite
        // order.
        EXPECT_EQ(U::compareNumerically(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// The version lookup and the reopening are passed in as callbacks, so the decision between them is
// tested without an installed application.
TEST(PackageUpdateCompleteTest, ReopensOnlyTheVerifiedRelease) {
    storage::QuenlithSignedManifest manifest;
    manifest.version = "2.0";
    manifest.build = 200;
    struct Case {
        U::InstalledVersion installed;
        bool reopened;
    };
    // Version and build must both match the manifest: 2.0 with build 199 fails on the build alone,
    // and 2.0.1 with build 200 on the version alone.
    for (const auto& c : std::vector<Case>{{{"2.0", 200}, true}, {{"2.0", 199}, false}, {{"2.0.1", 200}, false}}) {
        bool reopened = false;
        const auto done = U::complete(
            manifest, [&] { return U::Result<U::InstalledVersion>(c.installed); },
            [&] {
                // Reopening reports success here, so an error from complete can only come from the
                // comparison.
                reopened = true;
                return U::Result<void>();
            });
        EXPECT_EQ(reopened, c.reopened) << c.installed.version << " " << c.installed.build;
        EXPECT_EQ(done.has_value(), c.reopened);
        if (!done) {
            EXPECT_EQ(done.error().message, "The installed app does not match the verified update.");
        }
    }
}

// GoogleTest builds a new object for each TEST_F, so every test gets its own fixture, while the
// cases inside one test share it.
class PackageInstallationTest : public ::testing::Test {
public:
    PackageUpdateFixture f;
};

// The code check: ownership and write bits of the entry itself first, then the signature.
TEST_F(PackageInstallationTest, CodeIsCheckedOnDiskThenBySignature) {
    // A Developer ID certificate of the same kind but for another team, so that case turns on the
    // team and not on the type of certificate.
    const auto otherTeam = f.packages.issue("Developer ID Application: Someone Else (OTHERTEAM1)", "OTHERTEAM1",
                                            cs::CertificateKind::developerIDApplication);
    const auto helper = f.root() / "check/QuenlithUpdateHelper";
    constexpr const char* kUnsafe = "The installed update code has unsafe metadata.";
    constexpr const char* kUnauthenticated = "The installed update code could not be authenticated.";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        uid_t owner;
        const char* expected; // null: accepted
    };
    // The order matters, because the cases work on one path and several reuse what the previous
    // one left. The first puts a signed helper there, and the next ones change only its mode or
    // the expected owner. The owner case first restores 0755, so the write bits can't be what
    // refuses it. After the file has been removed, later cases put a new one in place.
    const std::vector<Case> cases{
        {"the signed helper", [&] { f.signedHelper(helper); }, 0, nullptr},
        {"writable by its group", [&] { std::filesystem::permissions(helper, std::filesystem::perms(0775)); }, 0, kUnsafe},
        {"writable by others", [&] { std::filesystem::permissions(helper, std::filesystem::perms(0757)); }, 0, kUnsafe},
        {"another owner", [&] { std::filesystem::permissions(helper, std::filesystem::perms(0755)); }, applicationUser().uid(), kUnsafe},
        {"a link to the helper",
         [&] {
             // The link points to the helper that was accepted before, with mode 0755, so the
             // refusal is about the link itself and not about what it leads to.
             std::filesystem::rename(helper, helper.parent_path() / "real");
             std::filesystem::create_symlink(helper.parent_path() / "real", helper);
         },
         0, kUnsafe},
        {"missing", [&] { std::filesystem::remove(helper); }, 0, kUnsafe},
        {"another team", [&] { f.signedHelper(helper, &otherTeam); }, 0, kUnauthenticated},
        {"another identifier", [&] { f.signedHelper(helper, nullptr, "com.quenlith.app.other"); }, 0, kUnauthenticated},
        {"changed after signing",
         [&] {
             f.signedHelper(helper);
             // Appending leaves the owner and mode alone, so the file passes the check on disk and
             // fails only at the signature.
             std::ofstream(helper, std::ios::app) << "x";
         },
         0, kUnauthenticated},
        {"unsigned",
         [&] {
             // The expected message is the signature one, so the bare copy has to get past the
             // ownership and mode check first.
             std::filesystem::copy_file(UPDATE_TEST_HELPER, helper, std::filesystem::copy_options::overwrite_existing);
         },
         0, kUnauthenticated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // The owner is what the caller expects, not something read from the file: the "another
        // owner" case passes a different uid and leaves the file as it is.
        const auto checked = U::verifyCode(helper, "com.quenlith.app.update", c.owner, f.layout());
        if (c.expected == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message, c.expected);
        }
    }
}

TEST_F(PackageInstallationTest, TheInstalledVersionComesFromTheVerifiedApplication) {
    f.installApplication({"1.4.2", 142});
    EXPECT_EQ(U::installedVersion(f.layout()), (U::Result<U::InstalledVersion>(U::InstalledVersion{"1.4.2", 142})));

    // A build that is not a decimal integer: the bundle signed again with that property list.
    f.installApplication({"1.4.2", 142});
    auto plist = packages::readFile(f.application() / "Contents/Info.plist");
    // Both strings are 20 characters long, so the replacement covers exactly the old build element
    // and the property list stays well formed.
    plist.replace(plist.find("<string>142</string>"), 20, "<string>14a</string>");
    packages::writeFile(f.application() / "Contents/Info.plist", plist);
    // Editing Info.plist breaks the existing signature. Without signing again, the check would
    // stop at authentication and never reach the malformed build; force replaces the signature
    // that is already there.
    cs::SigningOptions options;
    options.identifier = "com.quenlith.app";
    options.force = true;
    ASSERT_TRUE(cs::signCode(f.application(), f.developer(), options).has_value());
    EXPECT_EQ(U::installedVersion(f.layout()).error().message, "The installed application identity is invalid.");

    // The build is still 14a, yet the error is now about metadata: ownership is checked before the
    // version is read. Only the bundle directory changes hands, which is enough to refuse it.
    ASSERT_EQ(::chown(f.application().c_str(), applicationUser().uid(), applicationUser().gid()), 0);
    EXPECT_EQ(U::installedVersion(f.layout()).error().message, "The installed update code has unsafe metadata.");
}

// The application program started from a copy elsewhere refuses before any helper runs.
TEST_F(PackageInstallationTest, StartRefusesACopyOutsideTheApplicationsFolder) {
    f.installApplication({});
    // The copy is built by the same fixture method as an application bundle, so what sets it apart
    // is its place outside the installed path.
    const auto copy = f.root() / "home/Quenlith.app";
    f.makeApplication(copy, {});
    const auto package = f.buildPackage("update.pkg", "com.quenlith.pkg.product", "#!/bin/sh\nexit 0\n");
    // The manifest is an unsigned empty object. Both refusals below come before its content could
    // matter, since neither message is about the manifest.
    const auto manifest = f.stageUpdate("{}", package);
    const auto run = f.runAsUser(copy / "Contents/MacOS/Quenlith", {"update", manifest.string(), "stable"});
    EXPECT_EQ(run.output, "error: Update the installed copy of Quenlith in Applications.\n");
    EXPECT_TRUE(f.helperRuns().empty());

    // A group-writable helper inside the installed application is not started either.
    std::filesystem::permissions(f.application() / U::helperInApplication, std::filesystem::perms(0775));
    const auto installed = f.runAsUser(f.application() / "Contents/MacOS/Quenlith", {"update", manifest.string(), "stable"});
    EXPECT_EQ(installed.output, "error: The installed update code has unsafe metadata.\n");
    EXPECT_TRUE(f.helperRuns().empty());
}

// The helper's own checks, each run as the user the helper runs as, with the application gone (so a
// failure is shown in the helper's alert).
TEST_F(PackageInstallationTest, TheHelperVerifiesTheRequestAgain) {
    // The cases need manifests that this build accepts as signed, which the fixture can only make
    // with the development key.
    if (!hasDevelopmentUpdateKey()) {
        GTEST_SKIP() << "this build carries no development update key (a release key was configured)";
    }
    f.installApplication({"1.0", 100});
    const auto helper = f.root() / "helper/QuenlithUpdateHelper";
    f.signedHelper(helper);
    const auto package = f.buildPackage("update.pkg", "com.quenlith.pkg.product", "#!/bin/sh\nexit 0\n");
    // The broker gets a single answer because just one case, the last, is eligible and reaches the
    // prompt. The others must fail before it.
    auto broker = privileged::PrivilegeBroker::start(f.layout(), applicationUser().uid(), {privileged::BrokerAnswer::dismiss});
    ASSERT_TRUE(broker.has_value()) << broker.error();

    // The defaults describe the common refusal: stable channel, exit status 1 and an alert the
    // user closes.
    struct Case {
        const char* name;
        std::function<std::filesystem::path()> request; // the manifest to pass
        std::string channel = "stable";
        int status = 1;
        std::string alert; // its text; empty: no alert
        bool open = false; // choose "Open Quenlith"
    };
    // The change is applied before signing, so an altered payload still carries a valid signature
    // and the case fails on its content, not on authentication. Unless changed, it offers version
    // 1.1 build 110 over the installed 1.0 build 100, which is eligible.
    const auto manifestFor = [&](const std::function<void(json&)>& change, const std::string& name = "manifest.json") {
        auto payload = f.manifestPayload("1.1", 110, package);
        change(payload);
        return f.stageUpdate(f.signedManifest(payload), package, name);
    };
    // Each refused case breaks one thing. Build 99 is below the installed 100, while build 100 is
    // accepted, so equal builds count as eligible. A minimum of 26.10 is above the 26.9.0 written
    // for every case, which again relies on comparing numerically.
    const std::vector<Case> cases{
        {"a manifest not named manifest.json",
         [&] { return manifestFor([](json&) {}, "update.json"); }, "stable", 1, "The update request is invalid."},
        {"a manifest signed by another key",
         [&] {
             // The signature is overwritten after signing, so the payload itself stays acceptable
             // and only the signature check can refuse it.
             auto path = manifestFor([](json&) {});
             auto wrapper = json::parse(packages::readFile(path));
             wrapper["signature"] = std::string(86, 'A');
             packages::writeFile(path, wrapper.dump());
             return path;
         },
         "stable", 1, "signed manifest signature is invalid"},
        {"an expired manifest",
         [&] { return manifestFor([](json& p) { p["expires_at"] = p["issued_at"].get<std::int64_t>() + 1; }); },
         "stable", 1,
         "Update metadata is stale or unavailable. Check your clock and retry when fresh signed metadata is available."},
        {"another channel", [&] { return manifestFor([](json&) {}); }, "beta", 1, kNotEligible},
        {"an older build, and the user opens the application",
         [&] { return manifestFor([](json& p) { p["build"] = 99; }); }, "stable", 1, kNotEligible, true},
        {"a system newer than this one",
         [&] { return manifestFor([](json& p) { p["minimum_os"] = "26.10"; }); }, "stable", 1, kNotEligible},
        {"the package changed after the download",
         [&] {
             // The manifest is signed for the original package first and the bytes change
             // afterwards. Flipping one bit in the middle keeps the size the same, so a length
             // comparison alone would miss it.
             auto path = manifestFor([](json&) {});
             auto bytes = packages::readFile(path.parent_path() / "Quenlith.pkg");
             bytes[bytes.size() / 2] ^= 1;
             packages::writeFile(path.parent_path() / "Quenlith.pkg", bytes);
             return path;
         },
         "stable", 1, "The downloaded update changed. Download it again."},
        // Reinstalling the installed build is eligible: it reaches the prompt, which is dismissed.
        {"the installed build again, cancelled at the prompt",
         [&] { return manifestFor([](json& p) { p["build"] = 100; p["version"] = "1.0"; }); }, "stable", U::cancelled,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so the alerts and the reopened marker read below
        // belong to this run. The control files are written after it for that reason.
        f.forgetHelperLogs();
        // The marker makes the helper take the application that started it as gone, which is what
        // leads it to show its own alert.
        packages::writeFile(f.helperFolder() / "parent-gone", "");
        // Stands in for the version of the running system, so the minimum_os case does not depend
        // on the machine the test runs on.
        packages::writeFile(f.helperFolder() / "system-version", "26.9.0\n");
        // The answer has to be queued before the helper runs. Without one, the alert is expected
        // to end with Close.
        if (c.open) {
            f.answerAlerts({"Open Quenlith"});
        }
        const auto manifest = c.request();
        const auto run = f.runAsUser(helper, {"--install-package", manifest.string(), c.channel});
        EXPECT_EQ(run.status, c.status) << run.output;
        const auto alerts = f.alerts();
        // Cancelling at the prompt was the user's own choice, so it gives the separate cancelled
        // status and no alert.
        if (c.alert.empty()) {
            EXPECT_TRUE(alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]["title"], "Quenlith could not finish updating");
        EXPECT_EQ(alerts[0]["text"], c.alert);
        EXPECT_EQ(alerts[0]["buttons"], (json{"Open Quenlith", "Close"}));
        EXPECT_EQ(alerts[0]["answer"], c.open ? "Open Quenlith" : "Close");
        if (c.open) {
            // The marker may appear after the helper has exited, hence the polling instead of a
            // single look.
            EXPECT_TRUE(eventually([&] { return std::filesystem::exists(f.helperFolder() / "reopened"); }));
        }
    }
    EXPECT_EQ((*broker)->served().size(), 1u) << "only the eligible request reached the prompt";

    // With the application still there, it reports the failure itself: no alert.
    f.forgetHelperLogs();
    // The same refusal as the older build case, with build 99 under 100, but without the
    // parent-gone marker. The status is still 1 and only the alert is missing.
    const auto older = manifestFor([](json& p) { p["build"] = 99; });
    EXPECT_EQ(f.runAsUser(helper, {"--install-package", older.string(), "stable"}).status, 1);
    EXPECT_TRUE(f.alerts().empty());

    // An installed application that cannot be read is not offered for opening; choosing the one button
    // does nothing more.
    f.forgetHelperLogs();
    packages::writeFile(f.helperFolder() / "parent-gone", "");
    // Mode 0664 adds group write to the property list, so the installed version can't be read. The
    // reader's error then comes up in place of the eligibility message that build 99 would
    // otherwise give.
    std::filesystem::permissions(f.application() / "Contents/Info.plist", std::filesystem::perms(0664));
    EXPECT_EQ(f.runAsUser(helper, {"--install-package", older.string(), "stable"}).status, 1);
    const auto alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["text"], "candidate protection component metadata is unsafe") << "the stable file reader's own error";
    EXPECT_EQ(alerts[0]["buttons"], (json{"Close"}));
}

// The whole update: the installed application starts its helper as the user; the helper verifies,
// the broker approves the prompt, the package installs a newer signed application, the helper checks
// it and reopens it.
TEST_F(PackageInstallationTest, AnUpdateInstallsChecksAndReopensTheNewRelease) {
    if (!hasDevelopmentUpdateKey()) {
        GTEST_SKIP() << "this build carries no development update key (a release key was configured)";
    }
    f.installApplication({"1.0", 100});
    const auto newer = f.root() / "release/Quenlith.app";
    f.makeApplication(newer, {"2.0", 200, false});
    // The script removes the old bundle before copying, because cp into an existing Quenlith.app
    // would merge the two and leave stale files beside the new ones. With set -e a failed step
    // ends the install as an error. QUENLITH_ROOT keeps both commands under the temporary root.
    const auto package = f.buildPackage(
        "update.pkg", "com.quenlith.pkg.product",
        "#!/bin/sh\nset -e\nrm -rf \"$QUENLITH_ROOT/opt/Quenlith.app\"\ncp -a Quenlith.app \"$QUENLITH_ROOT/opt/\"\n", newer);
    // The package has to be built first, since the manifest payload is made from it and would not
    // match a package built again later.
    const auto manifest = f.stageUpdate(f.signedManifest(f.manifestPayload("2.0", 200, package)), package);
    auto broker = privileged::PrivilegeBroker::start(f.layout(), applicationUser().uid(), {privileged::BrokerAnswer::approve});
    ASSERT_TRUE(broker.has_value()) << broker.error();

    // Unlike the helper test above, this starts at the application, so its own check of the
    // installed helper and the hand-over of arguments are covered too.
    const auto run = f.runAsUser(f.application() / "Contents/MacOS/Quenlith", {"update", manifest.string(), "stable"});
    EXPECT_EQ(run.output, "status 0\n");
    // One run with the manifest path and channel passed on unchanged; the helper repeats the
    // verification from these alone.
    EXPECT_EQ(f.helperRuns(), (std::vector<std::string>{"--install-package " + manifest.string() + " stable"}));
    ASSERT_EQ((*broker)->served().size(), 1u);
    EXPECT_EQ((*broker)->served()[0].request.prompt, "Quenlith needs permission to install its verified update.");
    // Read back from the installed bundle, so it shows that the new release is in place and passes
    // the same code check, not just that the script returned zero.
    EXPECT_EQ(U::installedVersion(f.layout()), (U::Result<U::InstalledVersion>(U::InstalledVersion{"2.0", 200})));
    // The lookup can fail or can succeed without finding a receipt, so both layers are tested.
    auto receipt = platform::packages::ReceiptStore(f.layout()).find("com.quenlith.pkg.product");
    EXPECT_TRUE(receipt && receipt->has_value());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(f.helperFolder() / "reopened"); }))
        << "the new release was opened";
    EXPECT_TRUE(f.alerts().empty());
}

} // namespace
} // namespace quenlith::testing::update
