// The candidate checks on generated, signed bundles staged as zip archives.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "helper_fixture.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "support/runnable_copy.hpp"

namespace quenlith::update_helper {
namespace {

using testing::update_helper::BundleSpec;
using testing::update_helper::HelperFixture;
namespace cs = platform::codesign;
using ZipEntries = std::vector<testing::archive::ZipEntry>;

// Makes signed Quenlith.app bundles, packs them as zip archives and compares the outcome of
// verifyCandidate with an expected text. A BundleSpec goes through bundleEntries to zip entries,
// stage writes those to an archive, and verify opens that archive and returns "ok" or the
// refusal's message. Unless a test passes its own manifest, verify derives one from the archive as
// it stands, so size and digest agree and a refusal comes from what the test altered. Bundles and
// archives share one fixture root and one counter.
class Candidate : public ::testing::Test {
protected:
    // Must stay the first member: installed is initialised from fixture.root(), and members are
    // initialised in declaration order.
    HelperFixture fixture;
    // Handed to verifyCandidate as the installed application; verify expects the staging folder to
    // appear in its parent, opt.
    std::filesystem::path installed = fixture.root() / "opt/Quenlith.app";
    // Shared by bundleEntries and stage and raised before use, so a first stage(bundleEntries())
    // writes bundles/1 and then staged/2.zip, and later calls reuse neither.
    int serial = 0;

    ZipEntries bundleEntries(const BundleSpec& spec = {}) {
        // The number goes into the parent folder, because the bundle itself has to keep the name
        // Quenlith.app that the archive check asks for.
        const auto bundle = fixture.root() / ("bundles/" + std::to_string(++serial)) / "Quenlith.app";
        fixture.makeBundle(bundle, spec);
        return HelperFixture::zipEntries(bundle);
    }
    std::filesystem::path stage(const ZipEntries& entries) {
        const auto archive = fixture.root() / ("staged/" + std::to_string(++serial) + ".zip");
        HelperFixture::write(archive, testing::archive::zipArchive(entries));
        return archive;
    }
    // Reads size and digest from the file on disk, so it has to run after stage, and before any
    // change that a test wants noticed. The default version and build are the ones verify expects
    // in the resulting identity.
    static storage::QuenlithSignedManifest manifestFor(const std::filesystem::path& archive, std::string version = "2.0",
                                                       std::int64_t build = 200) {
        storage::QuenlithSignedManifest manifest;
        manifest.version = std::move(version);
        manifest.build = build;
        const auto bytes = HelperFixture::read(archive);
        manifest.update = {static_cast<std::int64_t>(bytes.size()), platform::crypto::sha256Hex(bytes)};
        return manifest;
    }
    // The verification's outcome: "ok" or its message; the staging folder is removed afterwards.
    std::string verify(const std::filesystem::path& archive, const HelperContext& context,
                       std::optional<storage::QuenlithSignedManifest> manifest = std::nullopt) {
        // A file that can't be opened yields its message in the same way as a refused candidate,
        // so a test compares a single string in both cases.
        auto file = StableFile::open(archive.string(), ::getuid(), 4294967296);
        if (!file) {
            return file.error().message;
        }
        // Owned here and filled by verifyCandidate, which lets the checks below look at the folder
        // after a refusal too.
        StagingFolder staging;
        auto verified = verifyCandidate(*file, manifest ? *manifest : manifestFor(archive), installed, context, staging);
        std::string outcome = verified ? "ok" : verified.error().message;
        if (verified) {
            EXPECT_EQ(verified->application, staging.path() / "Quenlith.app");
            // Fixed values: a test that gets "ok" through this helper must therefore use a bundle
            // that reads as version 2.0, build 200.
            EXPECT_EQ(verified->identity, (BundleIdentity{"com.quenlith.app", "2.0", 200}));
            // Only the candidate is left: the private copy and extracted certificates are gone.
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(staging.path())) {
                names.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(names, std::vector<std::string>{"Quenlith.app"});
            // Compares the whole permission set, so one bit for group or others is enough to fail.
            EXPECT_EQ(std::filesystem::status(staging.path()).permissions(), std::filesystem::perms(0700));
        }
        // Runs after success and refusal alike. The folder may be absent when the candidate was
        // refused before it was created.
        if (staging.exists()) {
            EXPECT_EQ(staging.path().parent_path(), installed.parent_path());
            EXPECT_TRUE(isStagingFolderName(staging.path().filename().string()));
        }
        return outcome;
    }
    std::string verify(const std::filesystem::path& archive) { return verify(archive, fixture.context()); }
};

// Recomputes the pin from the fixture's developer identity, so changing the built-in pin or that
// identity alone fails here.
TEST_F(Candidate, TheBuiltInPinIsTheDevelopmentSigningLeaf) {
    EXPECT_EQ(builtInCertificatePin(), HelperFixture::pinOf(fixture.developer()));
}

// The baseline for the refusals below: the default BundleSpec has to pass before a single
// departure from it can prove anything.
TEST_F(Candidate, ASignedNotarisedCandidateOfTheManifestPasses) {
    EXPECT_EQ(verify(stage(bundleEntries())), "ok");
}

TEST_F(Candidate, ArchiveAndTreeRefusals) {
    auto extra = bundleEntries();
    // One empty folder beside the bundle is enough for a refusal, since the archive may hold a
    // single top-level item.
    extra.push_back({"__MACOSX/", S_IFDIR | 0755, ""});
    auto link = bundleEntries();
    // Seen from Contents/Resources the link leads to Contents/Info.plist, still inside the bundle,
    // so it is refused for being a link and not for pointing outside.
    link.push_back({"Quenlith.app/Contents/Resources/link", S_IFLNK | 0777, "../Info.plist"});
    auto writable = bundleEntries();
    // Mode 0666 lets group and others write.
    writable.push_back({"Quenlith.app/Contents/Resources/shared", S_IFREG | 0666, "x"});
    const struct {
        const char* name;
        ZipEntries entries;
        std::string expected;
    } cases[] = {
        {"extra top-level item", extra, "archive must contain one Quenlith.app"},
        {"symbolic link inside", link, "candidate contains an unsafe entry"},
        {"writable by others", writable, "candidate contains an unsafe entry"},
        {"no bundle", {{"Other.app/", S_IFDIR | 0755, ""}}, "archive must contain one Quenlith.app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(stage(c.entries)), c.expected) << c.name;
    }
}

TEST_F(Candidate, AnArchiveChangedAfterItsChecksIsRefusedEvenAtTheSameSize) {
    const auto archive = stage(bundleEntries());
    // Taken before the rewrite; computed later, it would describe the new bytes and the change
    // would go unnoticed.
    const auto manifest = manifestFor(archive);
    auto file = StableFile::open(archive.string(), ::getuid(), 4294967296);
    ASSERT_TRUE(file);
    // Rewritten in place: same file, same size, other bytes.
    auto bytes = HelperFixture::read(archive);
    // XOR with a value other than zero always alters the byte and leaves the length as it was.
    bytes[bytes.size() / 2] ^= 0x5a;
    // Opened without O_TRUNC, so the file that StableFile already holds open keeps its identity
    // and size while pwrite replaces its content from offset 0.
    const int fd = ::open(archive.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    StagingFolder staging;
    auto verified = verifyCandidate(*file, manifest, installed, fixture.context(), staging);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "staged archive changed after verification");
}

TEST_F(Candidate, TheEntryCountMayReachTheLimitButNotPassIt) {
    const auto entries = bundleEntries();
    const auto archive = stage(entries);
    auto context = fixture.context();
    // The candidate's entries below its root, the stapled ticket included.
    context.maximumTreeEntries = static_cast<std::int64_t>(entries.size()) - 1;
    EXPECT_EQ(verify(archive, context), "ok");
    context.maximumTreeEntries -= 1;
    EXPECT_EQ(verify(archive, context), "candidate contains too many entries");
}

// The manifest stays at 2.0 and 200 throughout. Builds "0" and "x" are refused as values, before
// any comparison; "+200" passes because it reads as 200. The last two bundles are well formed and
// differ only from what is expected, and a foreign identifier gets the same message as a foreign
// version.
TEST_F(Candidate, IdentityAndVersionMustBeTheManifests) {
    const struct {
        BundleSpec spec;
        std::string expected;
    } cases[] = {
        {BundleSpec{.build = "0"}, "candidate bundle identity is invalid"},
        {BundleSpec{.build = "x"}, "candidate bundle identity is invalid"},
        {BundleSpec{.build = "+200"}, "ok"},
        {BundleSpec{.version = "2.1"}, "candidate version differs from the signed manifest"},
        {BundleSpec{.identifier = "com.quenlith.other"}, "candidate version differs from the signed manifest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(stage(bundleEntries(c.spec))), c.expected) << c.spec.build << " " << c.spec.version;
    }
}

// Each identity refusal says which check refused.
constexpr const char* kAnotherIdentity =
    "the candidate is signed by another identity than this product's (its team, certificate kind or timestamp is "
    "not this product's)";
constexpr const char* kAssessment = "the candidate is refused by the code assessment";
// Appears when the assessment passes and the ticket's own validation fails, which the xcrun script
// below brings about; a bundle built without a ticket stops earlier, at kAssessment.
constexpr const char* kNoTicket = "the candidate's stapled ticket does not validate";

TEST_F(Candidate, SignatureTicketAndAssessmentRefusals) {
    // Carries the same team identifier as the accepted signer, so only the pinned certificate
    // digest can tell the two apart.
    const auto otherLeaf = fixture.issue("Developer ID Application: Quenlith Development (7QK2M5ZR9W)");
    const auto development = fixture.issue("Developer ID Application: Quenlith Test (7QK2M5ZR9W)", cs::CertificateKind::development);
    // Another leaf of the same anchor and team is told apart from a damaged or unchecked candidate, and
    // both identities are named: the candidate's by its signer and certificate, the accepted one by its
    // certificate.
    EXPECT_EQ(verify(stage(bundleEntries(BundleSpec{.identity = &otherLeaf}))),
              "the candidate is signed by another identity than the one this build accepts for updates: it is "
              "signed by \"Developer ID Application: Quenlith Development (7QK2M5ZR9W)\" (certificate SHA-256 " +
                  HelperFixture::pinOf(otherLeaf) + "), and this build accepts only the certificate with SHA-256 " +
                  fixture.context().certificatePin)
        << "another leaf of the team";
    EXPECT_EQ(verify(stage(bundleEntries(BundleSpec{.signingTime = false}))), kAnotherIdentity) << "no signing time";
    // The assessment, which runs first, takes no code without its ticket.
    EXPECT_EQ(verify(stage(bundleEntries(BundleSpec{.ticket = false}))), kAssessment) << "no ticket";
    // Everything but the assessment passes: a development certificate pinned on purpose, which the
    // assessment does not take for distributed code.
    auto context = fixture.context();
    context.certificatePin = HelperFixture::pinOf(development);
    EXPECT_EQ(verify(stage(bundleEntries(BundleSpec{.identity = &development})), context), kAssessment) << "assessment";
}

// Each identity check refuses a sound candidate on its own: a script in front of one of the build's
// tools fails just that check (or drops just that line of the signature display) and passes every
// other call through.
TEST_F(Candidate, EachIdentityCheckRefusesOnItsOwn) {
    // Private copies, because the cases rename and replace these tools; the build's own folder
    // stays untouched.
    const auto tools = fixture.root() / "tools";
    for (const char* tool : {"ditto", "codesign", "spctl", "xcrun"}) {
        testing::runnableCopy(testing::packages::buildToolFolder() / tool, tools);
    }
    auto context = fixture.context();
    context.layout = platform::layout::Layout(fixture.root(), tools);
    // Moves the tool aside as <tool>.real and puts a shell script in its place: first the case's
    // snippet, then an exec of the real tool with the same arguments. A snippet that doesn't exit
    // therefore changes nothing, and each one must end in a line feed to stay apart from the exec.
    // Returns the function that undoes the swap.
    const auto interpose = [&](const std::string& tool, const std::string& script) {
        const auto real = tools / (tool + ".real");
        std::filesystem::rename(tools / tool, real);
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(tools / tool) << "#!/bin/sh\nREAL='" << real.string() << "'\n" << script << "exec \"$REAL\" \"$@\"\n";
        std::filesystem::permissions(tools / tool, std::filesystem::perms(0755));
        // Captures by copy, since real and the tool argument are gone once interpose has returned.
        return [=] {
            std::filesystem::remove(tools / tool);
            std::filesystem::rename(real, tools / tool);
        };
    };
    // Acts only when the first argument is -d. Standard error is merged in so that grep sees lines
    // from both streams, and exit 0 reports success and keeps the real tool from running a second
    // time.
    const auto withoutDisplayLine = [](const std::string& prefix) {
        return "if [ \"$1\" = -d ]; then \"$REAL\" \"$@\" 2>&1 | grep -v '^" + prefix + "'; exit 0; fi\n";
    };
    const auto archive = stage(bundleEntries());
    // Shows that the copied tools accept this archive untouched, so a refusal below is due to the
    // script in place.
    ASSERT_EQ(verify(archive, context), "ok");
    const struct {
        const char* name;
        std::string tool;
        std::string script;
        const char* refused;
    } cases[] = {
        {"strict verification", "codesign", "if [ \"$1\" = --verify ]; then exit 1; fi\n",
         "the candidate's code signature does not verify"},
        {"team identifier", "codesign", withoutDisplayLine("TeamIdentifier="), kAnotherIdentity},
        {"Developer ID authority", "codesign", withoutDisplayLine("Authority=Developer ID Application:"), kAnotherIdentity},
        {"signing time", "codesign", withoutDisplayLine("Timestamp="), kAnotherIdentity},
        {"assessment", "spctl", "exit 3\n", kAssessment},
        {"stapled ticket", "xcrun", "if [ \"$1\" = stapler ] && [ \"$2\" = validate ]; then exit 1; fi\n", kNoTicket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto restore = interpose(c.tool, c.script);
        // EXPECT rather than ASSERT: a mismatch must not skip restore(), or the next case would
        // run with this script still in place.
        EXPECT_EQ(verify(archive, context), c.refused);
        restore();
        // Proves that the swap was undone and that the same archive is still accepted.
        EXPECT_EQ(verify(archive, context), "ok");
    }
}

TEST_F(Candidate, CompatibilityDeclarationRefusals) {
    using Keys = std::map<std::string, std::string>;
    const auto keys = [](std::string minimum, std::string maximum, std::string schema) {
        return Keys{{"QuenlithPolicyProtocolMajor", "1"},
                    {"QuenlithPolicyProtocolMinimumMinor", std::move(minimum)},
                    {"QuenlithPolicyProtocolMaximumMinor", std::move(maximum)},
                    {"QuenlithPolicyCompatibilitySchema", std::move(schema)}};
    };
    const std::string invalid = "candidate protection-service compatibility declaration is invalid";
    // The first row has a minimum above its maximum, the second a schema of zero, the third lacks
    // three keys. Schema 2 is a valid declaration, so it gets the separate message about the
    // installed schema. The range 0 to 3 passes because it includes what is needed.
    const struct {
        Keys compatibility;
        std::string expected;
    } cases[] = {
        {keys("1", "0", "1"), invalid},
        {keys("0", "0", "0"), invalid},
        {Keys{{"QuenlithPolicyProtocolMajor", "1"}}, invalid},
        {keys("0", "0", "2"), "candidate does not support the installed protection policy schema"},
        {keys("0", "3", "1"), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(stage(bundleEntries(BundleSpec{.compatibility = c.compatibility}))), c.expected);
    }
}

TEST(CodeDirectoryHash, AHashOfAnotherLengthIsDigested) {
    // Twenty bytes are not the length of a SHA-256 digest, so the expected result is the digest of
    // those bytes and not their plain hex form.
    const std::string twenty(20, '\x42');
    EXPECT_EQ(cs::normalizedCDHash(twenty), platform::crypto::sha256Hex(twenty));
    std::string hex;
    // Byte 0x42 written 32 times gives the 64 hex digits expected when a hash of full length is
    // passed through undigested.
    for (int i = 0; i < 32; ++i) {
        hex += "42";
    }
    EXPECT_EQ(cs::normalizedCDHash(std::string(32, '\x42')), hex);
}

} // namespace
} // namespace quenlith::update_helper
