// The removal driver: the request record, the stage and its checks (as the unprivileged user the
// helper runs as), and whole removals under a temporary root with the supervisor holding the daemon's
// job and the test broker answering the administrator prompt.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/sha256.hpp"
#include "support/product_group.hpp"
#include "platform/packages/receipts.hpp"
#include "platform/privileged/privilege_broker.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "update/package_update_fixture.hpp"
#include "update/product_removal.hpp"
#include "update/removal_request.hpp"
#include "update/removal_stage.hpp"
#include "support/canonical_text.hpp"

namespace quenlith::testing::update {
namespace {

using quenlith::testing::canonicalText;

namespace U = quenlith::update::QuenlithPackageUpdate;
namespace privileged = platform::privileged;
using policy::PolicyProductScope;

// The tests compare these messages in full, so a change of wording in the driver has to be made
// here as well.
constexpr const char* kRecordInvalid = "The removal recovery record is invalid.";
constexpr const char* kFilesChanged = "The removal recovery files changed.";
constexpr const char* kNotFinished = "Removal did not finish. Saved recovery resources remain available.";

// 20 bytes that stand for a package in the tests of the record and the stage, where nothing is
// installed; the whole removals further down build a real one.
const std::string kPackageBytes = "the removal package\n";

// Length and hash are computed from kPackageBytes, so a stage holding exactly those bytes
// satisfies this identity and one changed byte breaks it. The hashes of repeated letters merely
// have the right length. The fixture writes a document of the same shape into application bundles,
// but for the real package.
json identityDocument() {
    return json{
        {"schema", 2},
        {"service_build", 47},
        {"daemon_sha256", std::string(64, 'd')},
        {"launchd_plist_sha256", std::string(64, 'e')},
        {"removal_package",
         {{"bytes", static_cast<std::int64_t>(kPackageBytes.size())},
          {"sha256", platform::crypto::sha256Hex(kPackageBytes)},
          {"resource", "Quenlith Maintenance.pkg"}}},
        {"removal_lifecycle_sha256", std::string(64, 'f')},
        {"removal_client_cdhash", std::string(64, 'c')},
        {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 2}}},
        {"accepted_policy_schemas", {1, 2}},
    };
}


// Starts from a valid record and applies `changes` key by key: null removes a key, anything else
// replaces or adds it. {"scope", nullptr} thus leaves a record of two keys, and a key holding null
// cannot be made this way. The result is canonical text, so a refusal comes from the change and
// not from the formatting.
std::string requestBytes(const json& changes = json::object()) {
    json request{{"product_identity", identityDocument()}, {"schema", 1}, {"scope", "guardian_remove"}};
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            request.erase(key);
        } else {
            request[key] = value;
        }
    }
    return canonicalText(request);
}

// Flattens success and failure into one text, which lets a table of cases compare a single string
// and print it when it differs.
std::string outcome(const U::Result<U::RemovalRequest>& result) { return result ? "ok" : result.error().message; }

// The valid record comes first, to show that the cases below fail for their one change. Writing
// and reading are then held to the same form: removalRequestData must produce the very bytes that
// parse accepted, and must refuse the update scope as the parser does.
TEST(RemovalRequestTest, OnlyTheExactRecordParses) {
    const auto parsed = U::RemovalRequest::parse(requestBytes());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->scope, PolicyProductScope::guardianRemove);
    EXPECT_EQ(parsed->identity.removalPackage.bytes, static_cast<std::int64_t>(kPackageBytes.size()));
    EXPECT_EQ(U::removalRequestData(PolicyProductScope::guardianRemove, identityDocument()),
              (U::Result<std::string>(requestBytes())));
    EXPECT_EQ(U::removalRequestData(PolicyProductScope::productUpdate, identityDocument()).error().message, kRecordInvalid);

    // Edits the text directly, because the spelling 1.0 is what matters and a JSON writer might
    // not keep it. The search text is 10 characters long and finds the outer schema: the
    // identity's own reads "schema":2 and does not match.
    std::string fractional = requestBytes();
    fractional.replace(fractional.find("\"schema\":1"), 10, "\"schema\":1.0");
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Nearly all cases end in the same general message. The exception is an object the identity
    // parser refuses, where that parser's own message is passed on. In the last case the scope
    // alone has 131072 characters, which is 128 KiB, so the rest of the record takes it over the
    // limit.
    for (const auto& c : std::vector<Case>{
             {"schema true", requestBytes({{"schema", true}}), kRecordInvalid},
             {"schema 1.0", fractional, kRecordInvalid},
             {"schema 2", requestBytes({{"schema", 2}}), kRecordInvalid},
             {"schema as text", requestBytes({{"schema", "1"}}), kRecordInvalid},
             {"an extra key", requestBytes({{"stage", "x"}}), kRecordInvalid},
             {"no scope", requestBytes({{"scope", nullptr}}), kRecordInvalid},
             {"the update scope", requestBytes({{"scope", "product_update"}}), kRecordInvalid},
             {"an unknown scope", requestBytes({{"scope", "everything"}}), kRecordInvalid},
             {"an identity that is no object", requestBytes({{"product_identity", "x"}}), kRecordInvalid},
             {"an identity the identity parser refuses",
              requestBytes({{"product_identity", json{{"schema", 2}}}}), "product identity is invalid"},
             {"not JSON", "{", kRecordInvalid},
             {"beyond 128 KiB", requestBytes({{"scope", std::string(131072, 'x')}}), kRecordInvalid},
         }) {
        EXPECT_EQ(outcome(U::RemovalRequest::parse(c.bytes)), c.expected) << c.name;
    }
}

// Both paths contain an apostrophe, because the command is meant to be pasted into a shell. Inside
// single quotes an apostrophe has to close the quote, be written escaped and open the quote again,
// so it's becomes it'\''s.
TEST(RemovalRecoveryTest, InstructionsNameTheSettingsOrTheTerminalCommand) {
    const std::filesystem::path stage = "/tmp/it's here/Quenlith-removal-0f8fad5b-d9cb-469f-a165-70867728950e";
    // The helper's place follows from the layout and the user ID alone, here 1000, and not from
    // the stage. Each user therefore has one helper folder, shared by all of that user's stages.
    const auto helper = U::stagedHelper(platform::layout::Layout("/root's"), 1000);
    EXPECT_EQ(helper, "/root's/var/lib/Quenlith Removal Helpers/1000/QuenlithUpdateHelper");
    EXPECT_EQ(U::removalRecoveryInstructions(stage, helper, true),
              "Retry now, or close this window and start removal again in Quenlith Settings to renew its authorization.");
    // The last argument decides the text: true sends the user back to the application's settings,
    // false gives the full command for use without the application.
    EXPECT_EQ(U::removalRecoveryInstructions(stage, helper, false),
              "Retry now, or keep the recovery files and resume the existing removal transaction in a terminal:\n\n"
              "'/root'\\''s/var/lib/Quenlith Removal Helpers/1000/QuenlithUpdateHelper' "
              "--resume-removal '/tmp/it'\\''s here/Quenlith-removal-0f8fad5b-d9cb-469f-a165-70867728950e'");
}

// Guardian's part of a stage as the test (root) writes it: the helper's bytes, root's, mode 02711, in
// root's folder of the user (made root's, 0711). Its path.
std::filesystem::path placeHelperAsGuardian(const platform::layout::Layout& layout) {
    const auto helper = U::stagedHelper(layout, applicationUser().uid());
    // Goes from the outer folder to the inner. Mode 0711 lets the user pass through to a known
    // path but neither list the folders nor create anything in them.
    for (const auto& folder : {helper.parent_path().parent_path(), helper.parent_path()}) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0711));
    }
    // Starts from a new file, so neither mode, owner nor an extra link left by an earlier case
    // carries over. It is written as 0711, without the set-group-ID bit, and shipAsProductProgram
    // comes last to make it a product program.
    std::filesystem::remove(helper);
    packages::writeFile(helper, "the staged helper\n", 0711);
    quenlith::testing::shipAsProductProgram(helper);
    return helper;
}

// Every part of a stage is checked, as the user the helper runs as; each case starts from a new, valid
// stage: the user's request and package, root's helper. A change is made as the user unless `asRoot`.
TEST(RemovalStageTest, EveryPartOfTheStageIsChecked) {
    PackageUpdateFixture f;
    const auto layout = f.layout();
    // This call runs in the test process, which is root, with a well-formed name. The same kind of
    // path passes below when the user asks.
    ASSERT_EQ(U::validateRemovalStage(layout.resolve(U::removalStagePrefix).string() + "0f8fad5b-d9cb-469f-a165-70867728950e",
                                      layout)
                  .error()
                  .message,
              "Invalid removal recovery location.")
        << "root never passes";

    // Parsed once from the bytes put into each stage; validation has to return a request equal to
    // this one, not merely succeed.
    const auto request = U::RemovalRequest::parse(requestBytes());
    const U::RemovalStageContents contents{requestBytes(), kPackageBytes};
    const auto helper = U::stagedHelper(layout, applicationUser().uid());
    // A stage of the user's whose helper step is left to the test.
    const auto newStage = [&]() -> std::filesystem::path {
        // The stage is made in a child that has become the user, so folder and files belong to
        // that user from the start. The callback stands where Guardian would be asked for the
        // helper and reports success without doing anything; the loop below places the helper
        // itself. An empty path means the stage could not be made.
        return f.inUserProcess([&]() -> std::string {
            auto stage = U::createRemovalStage(layout);
            if (!stage || !U::writeRemovalStage(*stage, contents, [] { return U::Result<void>(); })) {
                return "";
            }
            return stage->string();
        });
    };
    // `change` returns the path to validate, because some cases rename the stage or spell its path
    // differently; the others return the path they were given.
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const std::filesystem::path&)> change; // the stage to check
        bool asRoot = false;
    };
    // Replaces the file and keeps mode 0600, so that a case built on it differs in content alone.
    const auto rewrite = [](const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::remove(file);
        packages::writeFile(file, bytes, 0600);
    };
    // Each case breaks one rule and leaves the others intact where it can. The results are joined
    // in this order and compared as one text, so a new case also needs its line at the same
    // position in the expected text at the end of the test.
    const std::vector<Case> cases{
        {"valid", [](const auto& s) { return s; }},
        {"an uppercase UUID",
         [](const auto& s) {
             // Skips the 17 characters of the prefix and changes only what follows; digits and
             // hyphens come through toupper unchanged. The folder is renamed as well, so the path
             // exists and is refused for its spelling.
             std::string name = s.filename().string();
             for (std::size_t i = std::string("Quenlith-removal-").size(); i < name.size(); ++i) {
                 name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
             }
             std::filesystem::rename(s, s.parent_path() / name);
             return s.parent_path() / name;
         }},
        {"another prefix",
         [](const auto& s) {
             const auto other = s.parent_path() / ("Other" + s.filename().string());
             std::filesystem::rename(s, other);
             return other;
         }},
        {"a trailing slash", [](const auto& s) { return std::filesystem::path(s.string() + "/"); }},
        {"a link to the stage",
         [](const auto& s) {
             // The name is still well formed, so the location passes and the folder check refuses
             // it, as the different message shows. The target is a genuine stage, which means that
             // following the link would have hidden the change.
             const auto moved = s.parent_path() / "moved";
             std::filesystem::rename(s, moved);
             std::filesystem::create_symlink(moved, s);
             return s;
         }},
        {"a folder of mode 0750",
         [](const auto& s) {
             // The stage is made with 0700; this opens it to the group and changes nothing else.
             std::filesystem::permissions(s, std::filesystem::perms(0750));
             return s;
         }},
        {"an extra file",
         [](const auto& s) {
             // The added file is empty and has the mode of the user's own files, so it can be
             // refused only for being there.
             packages::writeFile(s / "extra", "", 0600);
             return s;
         }},
        {"a missing file",
         [](const auto& s) {
             std::filesystem::remove(s / "request.json");
             return s;
         }},
        {"request.json with mode 0644",
         [](const auto& s) {
             std::filesystem::permissions(s / "request.json", std::filesystem::perms(0644));
             return s;
         }},
        {"the helper with mode 0755",
         [&](const auto& s) {
             // The helper lies outside the stage and belongs to root, so this case and the next
             // ones need `asRoot`. They return the stage's path unchanged, although it is the
             // helper that differs.
             std::filesystem::permissions(helper, std::filesystem::perms(0755));
             return s;
         },
         true},
        {"the helper root's but not set-group-ID, mode 0711",
         [&](const auto& s) {
             // permissions() replaces the whole mode, which clears the set-group-ID bit of 02711
             // while owner and bytes stay the same.
             std::filesystem::permissions(helper, std::filesystem::perms(0711));
             return s;
         },
         true},
        {"the helper the user's own, mode 0711",
         [&](const auto& s) {
             // Changing the owner can clear special mode bits, so the mode is set explicitly
             // afterwards. Since root's cases run in the test process itself, a failed EXPECT_EQ
             // here is recorded.
             EXPECT_EQ(::chown(helper.c_str(), applicationUser().uid(), applicationUser().gid()), 0);
             std::filesystem::permissions(helper, std::filesystem::perms(0711));
             return s;
         },
         true},
        {"a second hard link to the helper",
         [&](const auto& s) {
             // Owner, mode and bytes remain right; only the link count goes from 1 to 2. A second
             // name would let the same file be reached from another place.
             std::filesystem::create_hard_link(helper, helper.parent_path() / "second-link");
             return s;
         },
         true},
        {"no helper",
         [&](const auto& s) {
             std::filesystem::remove(helper);
             return s;
         },
         true},
        {"the helper in the stage, not in root's folder",
         [&](const auto& s) {
             // Changes two things at once: the stage gains a file it should not hold, and root's
             // folder loses the one it should.
             std::filesystem::rename(helper, s / "QuenlithUpdateHelper");
             return s;
         },
         true},
        {"a link in place of a file",
         [](const auto& s) {
             // Through the link the same bytes can still be read, so the refusal rests on the kind
             // of file and not on its content. The original moves to the parent folder, where the
             // sweep after the case removes it.
             std::filesystem::rename(s / "request.json", s.parent_path() / "request.json");
             std::filesystem::create_symlink(s.parent_path() / "request.json", s / "request.json");
             return s;
         }},
        {"schema 2",
         [&](const auto& s) {
             // File list, modes and owners are in order here, so the check gets as far as the
             // record's text and gives the record's own message.
             rewrite(s / "request.json", requestBytes({{"schema", 2}}));
             return s;
         }},
        {"an extra key",
         [&](const auto& s) {
             rewrite(s / "request.json", requestBytes({{"extra", 1}}));
             return s;
         }},
        {"the package one byte off",
         [&](const auto& s) {
             // Flipping the lowest bit turns the first letter "t" into "u". The length stays at 20
             // bytes, so the hash alone gives it away.
             std::string bytes = kPackageBytes;
             bytes[0] ^= 1;
             rewrite(s / "Quenlith Maintenance.pkg", bytes);
             return s;
         }},
        {"the package one byte longer",
         [&](const auto& s) {
             // 21 bytes where the saved descriptor says 20. Both package cases get the message
             // about the descriptor, not the one about changed files.
             rewrite(s / "Quenlith Maintenance.pkg", kPackageBytes + "x");
             return s;
         }},
    };
    std::string out;
    for (const auto& c : cases) {
        const std::filesystem::path stage = newStage();
        ASSERT_FALSE(stage.empty()) << "the stage could not be made";
        // Root's helper folder outlives a stage, and some cases damage it, so it is thrown away
        // and rebuilt for each case before the change is applied.
        std::filesystem::remove_all(helper.parent_path());
        placeHelperAsGuardian(layout);
        std::filesystem::path checked;
        if (c.asRoot) {
            checked = c.change(stage);
        } else {
            checked = f.inUserProcess([&] { return c.change(stage).string(); });
        }
        // Validation runs as the user, since root is refused outright. "another request" would
        // mean a stage that was accepted but gave back something other than what was written into
        // it.
        out += std::string(c.name) + ": " + f.inUserProcess([&]() -> std::string {
            const auto valid = U::validateRemovalStage(checked, layout);
            return valid ? (*valid == *request ? "ok" : "another request") : valid.error().message;
        }) + "\n";
        // Empties the whole folder rather than removing the stage by name, because cases also
        // leave renamed stages, a link's target and a moved request.json beside it.
        for (const auto& name : packages::listFolder(layout.root() / "tmp")) {
            std::filesystem::remove_all(layout.root() / "tmp" / name);
        }
    }
    // Cleanup removes a valid stage and refuses, keeping everything, a stage that changed. Root's helper
    // is not the stage's to take away: cleanup needs it no longer (the removal may have taken it).
    const std::filesystem::path stage = newStage();
    std::filesystem::remove_all(helper.parent_path());
    // Both cleanups run in one child on one stage. The first meets an added file and must delete
    // nothing, so three files are counted: the request, the package and the extra one. Taking the
    // extra file away makes the same stage acceptable again, and the second cleanup removes it.
    out += f.inUserProcess([&] {
        std::string text;
        packages::writeFile(stage / "extra", "", 0600);
        const auto refused = U::cleanupRemovalStage(stage, layout);
        text += "cleanup of a changed stage: " + (refused ? std::string("ok") : refused.error().message) + ", " +
                std::to_string(packages::listFolder(stage).size()) + " files kept\n";
        std::filesystem::remove(stage / "extra");
        const auto cleaned = U::cleanupRemovalStage(stage, layout);
        text += "cleanup: " + (cleaned ? std::string("ok") : cleaned.error().message) + ", " +
                (std::filesystem::exists(stage) ? "kept" : "gone") + "\n";
        return text;
    });
    // The test's own root folder for stages: the user's tmp, writable by everyone.
    EXPECT_EQ(out, std::string("valid: ok\n") +
                       "an uppercase UUID: Invalid removal recovery location.\n"
                       "another prefix: Invalid removal recovery location.\n"
                       "a trailing slash: Invalid removal recovery location.\n"
                       "a link to the stage: The removal recovery directory changed.\n"
                       "a folder of mode 0750: The removal recovery directory changed.\n"
                       "an extra file: " + kFilesChanged + "\n"
                       "a missing file: " + kFilesChanged + "\n"
                       "request.json with mode 0644: " + kFilesChanged + "\n"
                       "the helper with mode 0755: " + kFilesChanged + "\n"
                       "the helper root's but not set-group-ID, mode 0711: " + kFilesChanged + "\n"
                       "the helper the user's own, mode 0711: " + kFilesChanged + "\n"
                       "a second hard link to the helper: " + kFilesChanged + "\n"
                       "no helper: " + kFilesChanged + "\n"
                       "the helper in the stage, not in root's folder: " + kFilesChanged + "\n"
                       "a link in place of a file: " + kFilesChanged + "\n"
                       "schema 2: " + kRecordInvalid + "\n"
                       "an extra key: " + kRecordInvalid + "\n"
                       "the package one byte off: The preserved remover differs from its saved descriptor.\n"
                       "the package one byte longer: The preserved remover differs from its saved descriptor.\n"
                       "cleanup of a changed stage: " + kFilesChanged + ", 3 files kept\n"
                       "cleanup: ok, gone\n");
}

// A stage whose helper Guardian could not write is never filled further: the package is not written
// and the failure is passed on.
TEST(RemovalStageTest, AHelperThatCouldNotBeStagedStopsTheStage) {
    PackageUpdateFixture f;
    const auto layout = f.layout();
    const auto out = f.inUserProcess([&]() -> std::string {
        auto stage = U::createRemovalStage(layout);
        if (!stage) {
            return "no stage";
        }
        // Stays empty unless the callback runs, so the expected text also proves that Guardian was
        // asked.
        std::string asked;
        const auto written = U::writeRemovalStage(*stage, U::RemovalStageContents{requestBytes(), kPackageBytes}, [&] {
            // Records the name by which Guardian is asked about the stage. It begins with
            // /private/tmp even though the folder lies under the test's temporary root, so the
            // root does not show in it.
            asked = U::canonicalRemovalStage(*stage, layout);
            return U::Result<void>(std::unexpected(U::Error::invalid("Guardian refused.")));
        });
        // One file is there when the callback fails, which shows the order of writing: the request
        // first, then the helper step, and the package last.
        const auto files = packages::listFolder(*stage);
        std::string text = (written ? std::string("written") : written.error().message) + ", " +
                           std::to_string(files.size()) + " file, asked about " + asked + "\n";
        // discardRemovalStage must accept a stage that is only partly filled, as this one has no
        // package and no helper.
        text += U::discardRemovalStage(*stage) ? "discarded" : "kept";
        return text;
    });
    const std::string prefix = "Guardian refused., 1 file, asked about /private/tmp/Quenlith-removal-";
    EXPECT_TRUE(out.starts_with(prefix)) << out;
    // The identifier is random, so its form is checked instead of its value: the 36 characters
    // after the prefix, followed by the line end and the last word.
    EXPECT_TRUE(policy::PolicyValidation::isCanonicalUUID(out.substr(prefix.size(), 36))) << out;
    EXPECT_TRUE(out.ends_with("\ndiscarded")) << out;
}

// A machine with Guardian installed: the daemon's job loaded in the supervisor, its files and its
// receipt, and the application carrying a removal package whose postinstall takes all of it away
// (but `keep`).
class ProductRemovalTest : public ::testing::Test {
public:
    PackageUpdateFixture f;

    // `keep` is one of the three paths in the list below, spelled exactly the same, and is left
    // out of the removal; the empty default removes them all. The method returns void because
    // ASSERT_TRUE can only be used in such a function.
    void installGuardian(const std::string& keep = "") {
        f.startSupervisorWithDaemon();
        packages::writeFile(f.root() / "var/lib/Quenlith/Policy.json", "{}");
        ASSERT_TRUE(platform::packages::ReceiptStore(f.layout())
                        .record(platform::packages::PackageReceipt{"com.quenlith.pkg.policy-service", "1.0", "/", 1}));
        // The job is unloaded before its files are deleted, and set -e stops at the first command
        // that fails, so a job that cannot be unloaded keeps its files. The variables are left for
        // the shell to expand when the package runs.
        std::string postinstall = "#!/bin/sh\nset -e\n\"$QUENLITH_TOOL_DIR/launchctl\" bootout system/com.quenlith.policyd\n";
        for (const char* path : {"usr/libexec/com.quenlith.policyd", "etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist",
                                 "var/lib/Quenlith"}) {
            if (keep != path) {
                postinstall += "rm -rf \"$QUENLITH_ROOT/" + std::string(path) + "\"\n";
            }
        }
        // The package has to exist before the application is installed, because the bundle stores
        // a copy of it along with its length and hash.
        const auto package = f.buildPackage("removal.pkg", "com.quenlith.pkg.policy-removal", postinstall);
        // The values follow the order of ApplicationSpec's fields: version, build, with the
        // helper, the removal package, execute-only. A field inserted there would shift them.
        f.installApplication({"1.0", 100, true, package, true});
        f.installGuardianStandIn();
    }

    // Looks at the folder on disk instead of trusting what the programs report, so a stage left
    // behind by mistake shows up as well.
    std::vector<std::filesystem::path> stages() const {
        std::vector<std::filesystem::path> out;
        for (const auto& name : packages::listFolder(f.root() / "tmp")) {
            if (name.starts_with("Quenlith-removal-")) {
                out.push_back(f.root() / "tmp" / name);
            }
        }
        return out;
    }

    // One broker per test: it answers the prompts in the order given (the last answer repeats). A
    // broker that has just been destroyed may still hold its socket for a moment, so a test never
    // starts a second one.
    std::unique_ptr<privileged::PrivilegeBroker> broker(std::vector<privileged::BrokerAnswer> answers) {
        // A failed start is recorded as a failure and gives null, which each test checks before it
        // goes on, since the prompts would have nobody to answer them.
        auto started = privileged::PrivilegeBroker::start(f.layout(), applicationUser().uid(), std::move(answers));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        return started ? std::move(*started) : nullptr;
    }

    RunResult removeFromApplication(const std::string& scope) {
        return f.runAsUser(f.application() / "Contents/MacOS/Quenlith", {"remove", scope});
    }
};

// Takes one stage through its life on a single machine: cancelled, refused, resumed by the wrong
// program, resumed and dismissed twice, and finally approved. The steps depend on each other, as
// each starts from the files the one before has left.
TEST_F(ProductRemovalTest, TheStageIsKeptUntilARemovalIsProven) {
    installGuardian();
    using enum privileged::BrokerAnswer;
    // One answer for each prompt, in order: the cancelled start, the refused start, the two
    // dismissals around Retry, and the approval. served() keeps counting through the test and goes
    // 1, 2, 2, 4, 5; an unexpected prompt would shift all later answers.
    const auto prompts = broker({dismiss, deny, dismiss, dismiss, approve});
    ASSERT_NE(prompts, nullptr);

    // Dismissed at the first prompt: the stage goes, the helper ends with the cancelled status.
    EXPECT_EQ(removeFromApplication("guardian_remove").output, "status 2\n");
    const auto runs = f.helperRuns();
    ASSERT_EQ(runs.size(), 1u);
    // Only the beginning is compared, because the stage's name ends in a new identifier each time.
    EXPECT_TRUE(runs[0].starts_with("--remove-package " + (f.root() / "tmp/Quenlith-removal-").string())) << runs[0];
    EXPECT_TRUE(stages().empty());
    EXPECT_TRUE(f.alerts().empty());
    ASSERT_EQ(prompts->served().size(), 1u);
    EXPECT_EQ(prompts->served()[0].request.prompt, "Quenlith needs permission to complete the removal you selected.");
    EXPECT_EQ(f.launchctl({"print", "system/com.quenlith.policyd"}), 0) << "nothing was removed";

    // Refused: the removal did not finish; the stage is kept with the user's two files, Guardian's copy
    // of the helper in root's folder of the user, and recovery is offered.
    f.forgetHelperLogs();
    EXPECT_EQ(removeFromApplication("guardian_remove").output, "status 1\n");
    EXPECT_EQ(prompts->served().size(), 2u);
    ASSERT_EQ(stages().size(), 1u);
    const auto stage = stages()[0];
    const auto helper = U::stagedHelper(f.layout(), applicationUser().uid());
    struct stat status {};
    ASSERT_EQ(::stat(stage.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, applicationUser().uid());
    // The helper is absent from this list on purpose: it belongs to root and lies in root's
    // folder, where the user cannot replace it.
    EXPECT_EQ(packages::listFolder(stage), (std::vector<std::string>{"Quenlith Maintenance.pkg", "request.json"}));
    // The helper is Guardian's copy, root's and execute-only, in root's folders.
    for (const auto& [path, mode, owner] : std::vector<std::tuple<std::filesystem::path, unsigned, uid_t>>{
             {stage / "Quenlith Maintenance.pkg", 0600, applicationUser().uid()},
             {stage / "request.json", 0600, applicationUser().uid()},
             {helper, 02711, 0},
             {helper.parent_path(), 0711, 0},
             {helper.parent_path().parent_path(), 0711, 0}}) {
        // The mask drops the file type and keeps the permissions together with the set-ID and
        // sticky bits, so 02711 is distinguished from 0711.
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
        EXPECT_EQ(status.st_uid, owner) << path;
    }
    // The mode keeps the user from reading the helper; the comparison works because the test
    // process is root.
    EXPECT_EQ(packages::readFile(helper),
              packages::readFile(f.application() / "Contents/Library/LaunchServices/QuenlithUpdateHelper"));
    auto alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["title"], "Quenlith removal is incomplete");
    // The application is still installed, so the instructions point to its settings and not to a
    // terminal command.
    EXPECT_EQ(alerts[0]["text"], std::string(kNotFinished) + "\n\n" +
                                     U::removalRecoveryInstructions(stage, helper, true));
    EXPECT_EQ(alerts[0]["buttons"], (json{"Retry", "Close"}));

    // Resumed by a copy of the helper that is not the staged one: refused before any prompt.
    f.forgetHelperLogs();
    // The copy has the same bytes as the staged helper and differs in place and owner, so
    // comparing contents would not be enough to refuse it.
    const auto copy = f.root() / "home/elsewhere/QuenlithUpdateHelper";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(helper, copy);
    ASSERT_EQ(::chown(copy.c_str(), applicationUser().uid(), applicationUser().gid()), 0);
    EXPECT_EQ(f.runAsUser(copy, {"--resume-removal", stage.string()}).status, 1);
    EXPECT_EQ(prompts->served().size(), 2u) << "no prompt for a copy of the helper";
    alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["text"], "The running remover does not match the saved recovery helper.\n\n" +
                                     U::removalRecoveryInstructions(stage, helper, true));
    EXPECT_EQ(alerts[0]["buttons"], (json{"Retry", "Close"}));

    // Dismissed on a resumed attempt, with the application gone: the stage stays, the dialog shows the
    // terminal command, and Retry asks again.
    f.forgetHelperLogs();
    // The first alert is answered with Retry and leads to the second prompt, the next with Close
    // and ends the run. The answers are written after the logs are cleared, as clearing removes
    // them too.
    f.answerAlerts({"Retry", "Close"});
    // With the bundle gone from its installed place, the advice has to switch to the terminal
    // command. It is put back right after the run, because the last check of this test expects to
    // find it.
    std::filesystem::rename(f.application(), f.root() / "opt/Quenlith.app.away");
    EXPECT_EQ(f.runAsUser(helper, {"--resume-removal", stage.string()}).status, 1);
    EXPECT_EQ(prompts->served().size(), 4u) << "asked, then asked again after Retry";
    std::filesystem::rename(f.root() / "opt/Quenlith.app.away", f.application());
    EXPECT_EQ(stages(), (std::vector<std::filesystem::path>{stage}));
    alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1]["text"], std::string(kNotFinished) + "\n\n" +
                                     "Retry now, or keep the recovery files and resume the existing removal transaction "
                                     "in a terminal:\n\n'" + helper.string() +
                                     "' --resume-removal '" + stage.string() + "'");
    EXPECT_EQ(alerts[1]["answer"], "Close");

    // Approved: the package removes Guardian, the script proves it, the stage goes.
    f.forgetHelperLogs();
    // The same stage and helper that were refused and dismissed before are used again, which shows
    // that those attempts left them fit for use.
    EXPECT_EQ(f.runAsUser(helper, {"--resume-removal", stage.string()}).status, 0);
    EXPECT_EQ(prompts->served().size(), 5u);
    EXPECT_TRUE(stages().empty());
    alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    // The whole alert is compared, including the answer: with the answers file deleted, the helper
    // takes Close.
    EXPECT_EQ(alerts[0], (json{{"title", "Removal completed"},
                               {"text", "Guardian was removed. Quenlith and your saved data were kept."},
                               {"buttons", {"Close"}},
                               {"answer", "Close"}}));
    EXPECT_NE(f.launchctl({"print", "system/com.quenlith.policyd"}), 0);
    EXPECT_FALSE(std::filesystem::exists(f.root() / "var/lib/Quenlith"));
    EXPECT_FALSE(std::filesystem::exists(f.root() / "usr/libexec/com.quenlith.policyd"));
    // Both the service's receipt and the one of the removal package itself must be gone. The
    // lookup has to succeed and find nothing; a lookup that fails does not count as an absent
    // receipt.
    for (const char* receipt : {"com.quenlith.pkg.policy-service", "com.quenlith.pkg.policy-removal"}) {
        auto found = platform::packages::ReceiptStore(f.layout()).find(receipt);
        EXPECT_TRUE(found && !found->has_value()) << receipt;
    }
    EXPECT_TRUE(std::filesystem::exists(f.application())) << "Guardian's removal keeps the application";
}

// The direct path, without any recovery: one approval, and the stage is gone by the time the
// application reports status 0. The refusals that follow run on the same machine, so the empty
// stage list at the end covers them too.
TEST_F(ProductRemovalTest, ARemovalStartedByTheApplicationEndsProven) {
    installGuardian();
    const auto approving = broker({privileged::BrokerAnswer::approve});
    ASSERT_NE(approving, nullptr);
    EXPECT_EQ(removeFromApplication("guardian_remove").output, "status 0\n");
    EXPECT_TRUE(stages().empty());
    const auto alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["title"], "Removal completed");
    EXPECT_NE(f.launchctl({"print", "system/com.quenlith.policyd"}), 0);

    // The update scope and a copy of the application outside the installed place never stage anything.
    EXPECT_EQ(removeFromApplication("product_update").output,
              "error: Remove the installed copy of Quenlith in Applications.\n");
    // Copied by root it stays set-group-ID, and its start ends at once: no place the product installs
    // the application gives it a root.
    const auto copy = f.root() / "home/Quenlith.app";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy(f.application(), copy, std::filesystem::copy_options::recursive);
    const auto program = copy / "Contents/MacOS/Quenlith";
    const auto setGroupID = f.runAsUser(program, {"remove", "guardian_remove"});
    // Looks for the message inside the output instead of comparing all of it; the path in it is
    // that of the copy, not of the installed program.
    EXPECT_NE(setGroupID.output.find(program.string() + " is not where the product installs a program"),
              std::string::npos)
        << setGroupID.output;
    EXPECT_TRUE(stages().empty());
}

// A removal whose package ran but whose proof failed must not be run again: the script's own status,
// the verification alert naming the stage, which is kept.
TEST_F(ProductRemovalTest, AnUnprovenRemovalShowsTheVerificationAlert) {
    // The package leaves the data folder in place but otherwise runs to its end, so the
    // installation succeeds and the proof afterwards finds something that should be gone.
    installGuardian("var/lib/Quenlith");
    const auto approving = broker({privileged::BrokerAnswer::approve});
    ASSERT_NE(approving, nullptr);
    EXPECT_EQ(removeFromApplication("guardian_remove").output, "status 1\n");
    ASSERT_EQ(stages().size(), 1u);
    const auto stage = stages()[0];
    const auto alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["title"], "Removal verification is incomplete");
    EXPECT_EQ(alerts[0]["text"],
              "Installer finished, but receipt verification or temporary cleanup failed. Do not rerun the remover: its "
              "authority may already be retired. Inspect the remaining receipts and temporary files, including " +
                  stage.string() + ".\n\n" + kNotFinished);
    // Unlike the alert for an unfinished removal, this one offers no Retry, in keeping with its
    // text.
    EXPECT_EQ(alerts[0]["buttons"], (json{"Close"}));
    ASSERT_EQ(approving->served().size(), 1u);
    // The broker's record keeps the script's own status, 76, while the helper ends with 1. It is
    // this status that separates a removal that ran without proof from one that was refused, which
    // also ends with 1 but gets the other alert.
    EXPECT_EQ(approving->served()[0].outcome.status, 76);
}

} // namespace
} // namespace quenlith::testing::update
