/*
 * Builds a signed application bundle in a temporary root and checks when its product identity
 * loads and with which message it is refused. Bundle writes the files but leaves them unsigned;
 * each table row then changes and signs the bundle in an order of its own. A change made before
 * signing is covered by the signature, so a later check must refuse it, while new bytes written
 * after signing break the seal. An inotify watch around the load shows whether the resource files
 * were touched. The last test calls the parser directly, with no bundle or signature.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/sha256.hpp"
#include "storage/quenlith_product_identity.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"
#include "support/canonical_text.hpp"

using namespace quenlith::storage;
namespace cs = quenlith::platform::codesign;
namespace stdfs = std::filesystem;

namespace {

using quenlith::testing::canonicalText;

// The length (30 bytes) and digest of this text go into the identity document, so the document and
// the package file agree until a row changes one of them.
const std::string kPackage = "offline remover package bytes\n";

// Gives a document that loads as it stands, so a row can alter one member and know that member
// caused the refusal. Size and digest are computed from the argument; the other digests are 64
// repeated lower-case hex letters, a different letter for each so that mixed-up fields show.
JSONValue identityDocument(const std::string& package) {
    return JSONValue{
        {"schema", 2},
        {"service_build", 47},
        {"daemon_sha256", std::string(64, 'd')},
        {"launchd_plist_sha256", std::string(64, 'e')},
        {"removal_package",
         {{"bytes", static_cast<std::int64_t>(package.size())},
          {"sha256", quenlith::platform::crypto::sha256Hex(package)},
          {"resource", "Quenlith Maintenance.pkg"}}},
        {"removal_lifecycle_sha256", std::string(64, 'f')},
        {"removal_client_cdhash", std::string(64, 'c')},
        {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 2}}},
        {"accepted_policy_schemas", {1, 2}},
    };
}


// Replaces any earlier content, which lets rows rewrite files the Bundle constructor already made.
void writeFile(const stdfs::path& path, const std::string& bytes, mode_t mode = 0644) {
    stdfs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is set. The explicit chmod is needed because the umask would filter the mode given
    // at creation.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

using quenlith::testing::readText;

// An application bundle in a root with its own trust anchor, holding a product identity and its
// removal package, signed as the application.
struct Bundle {
    // Members are initialised in the order they are declared, and each path below is built from
    // the one before it, so root must stay first and the order must hold.
    quenlith::testing::TempRoot root;
    cs::AnchorKey anchor = cs::generateAnchorKey("Test Anchor");
    stdfs::path app = root.path() / "opt/Quenlith.app";
    stdfs::path folder = app / "Contents/Resources/ProductMaintenance";
    stdfs::path identityFile = folder / "ProductIdentity.json";
    stdfs::path packageFile = folder / "Quenlith Maintenance.pkg";

    // Leaves the bundle unsigned on purpose: a row has to call sign() itself, before or after its
    // change.
    Bundle() {
        // The anchor is installed in this root's own layout, the same layout load() hands to
        // CodeSigning. Identities issued by another anchor are therefore unknown here.
        EXPECT_TRUE(cs::installTrustAnchors(root.layout(), {anchor.trustAnchor()}));
        writeFile(app / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleExecutable</key><string>Quenlith</string>"
                  "<key>CFBundleIdentifier</key><string>com.quenlith.app</string></dict></plist>\n");
        // The path is resolved first because /bin/true may be a symbolic link. The bytes are
        // copied into a new file, which needs its own execute bits.
        writeFile(app / "Contents/MacOS/Quenlith", readText(stdfs::canonical("/bin/true")), 0755);
        writeFile(identityFile, canonicalText(identityDocument(kPackage)));
        writeFile(packageFile, kPackage);
    }

    // A null `by` means the bundle's own anchor. The team appears both in the certificate name and
    // as the team argument, so changing it gives an identity that differs from the default in the
    // team alone.
    cs::SigningIdentity identity(const std::string& team = "7QK2M5ZR9W", const cs::AnchorKey* by = nullptr) const {
        return *cs::issueSigningIdentity(by != nullptr ? *by : anchor, "Developer ID Application: Test (" + team + ")", team);
    }

    // The defaults give the signature that loads. A row passes another identifier or identity to
    // spoil one property at a time.
    void sign(const std::string& identifier = "com.quenlith.app", std::optional<cs::SigningIdentity> with = std::nullopt) {
        cs::SigningOptions options;
        options.identifier = identifier;
        options.force = true;
        // The argument of value_or is evaluated even when `with` is set, so a default identity is
        // issued on each call and then dropped.
        auto signedCode = cs::signCode(app, with.value_or(identity()), options);
        // A fatal assertion in a helper leaves only the helper. The failure is recorded, but the
        // calling row still goes on to load the bundle.
        ASSERT_TRUE(signedCode) << signedCode.error().message;
    }

    QuenlithProductIdentity::Result<QuenlithProductIdentity> load() const {
        return QuenlithProductIdentity::load(app, cs::CodeSigning(root.layout()));
    }
};

// Counts opens of the resource files while `action` runs.
int opensDuring(const std::vector<stdfs::path>& files, const std::function<void()>& action) {
    // Non-blocking, so the draining loop below ends with an error from read once the queue is
    // empty instead of waiting for more events.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& file : files) {
        // The mask takes reads as well as opens, and the kernel may merge identical neighbouring
        // events, so the result is good for telling zero from non-zero and not as an exact number
        // of opens.
        if (::inotify_add_watch(fd, file.c_str(), IN_OPEN | IN_ACCESS) < 0) {
            // A file without a watch would give no events and make a count of zero meaningless, so
            // this is a test failure.
            ADD_FAILURE() << "cannot watch " << file;
        }
    }
    action();
    int events = 0;
    // The events are read in place through inotify_event pointers, hence the alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        // Events vary in length: a fixed header followed by `len` bytes of name. Stepping by the
        // header alone would land inside a name whenever one is present.
        for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            ++events;
        }
    }
    ::close(fd);
    return events;
}

// One case of the table. A null message means the error must equal the one the strict JSON reader
// gives for the same file. A false resourcesUntouched makes no claim about opens.
struct Row {
    const char* name;
    std::function<void(Bundle&)> prepare; // changes the bundle, then signs it (or not)
    const char* message;                  // "ok" when the identity loads
    bool resourcesUntouched;              // nothing may open the identity or the package
};

TEST(QuenlithProductIdentity, FixtureTable) {
    // Bad signatures and broken seals share this text, so resourcesUntouched is what separates
    // them: a bad signature must be refused before the files are opened.
    const char* kUnverified = "the app's sealed maintenance resources could not be verified";
    const Row rows[] = {
        {"valid bundle", [](Bundle& b) { b.sign(); }, "ok", false},
        {"unsigned bundle", [](Bundle&) {}, kUnverified, true},
        {"valid signature made for another identifier", [](Bundle& b) { b.sign("com.quenlith.runtime"); },
         kUnverified, true},
        {"signed by another team", [](Bundle& b) { b.sign("com.quenlith.app", b.identity("AAAAAAAAAA")); },
         kUnverified, true},
        {"signed by an anchor outside the trust file",
         [](Bundle& b) {
             // Team and identifier are the accepted ones and the anchor is never installed, so
             // only the missing trust can cause the refusal.
             const auto stranger = cs::generateAnchorKey("Stranger");
             b.sign("com.quenlith.app", b.identity("7QK2M5ZR9W", &stranger));
         },
         kUnverified, true},
        {"identity changed after signing: never parsed",
         [](Bundle& b) {
             // Signed first, changed afterwards. The expected text is the seal's and not the
             // parser's, which shows that the seal is checked before the content is judged.
             b.sign();
             writeFile(b.identityFile, "{\"schema\": 1}");
         },
         kUnverified, false},
        {"package changed after signing",
         [](Bundle& b) {
             // The same bytes written before signing give a different message in a later row,
             // where the signature holds and the identity's own size check refuses them.
             b.sign();
             writeFile(b.packageFile, kPackage + "x");
         },
         kUnverified, false},
        {"group-writable Resources folder",
         [](Bundle& b) {
             // The added group write bit is reported as a directory fault and not as a broken
             // signature.
             b.sign();
             ::chmod((b.app / "Contents/Resources").c_str(), 0775);
         },
         "candidate protection component directory is unsafe", false},
        {"ProductMaintenance is a symbolic link to a folder (a link is never sealed)",
         [](Bundle& b) {
             b.sign();
             // The link target is relative to the link's own folder, so the old path still reaches
             // the same bytes and only the link itself differs from what was signed.
             stdfs::rename(b.folder, b.app / "Contents/Resources/Real");
             stdfs::create_directory_symlink("Real", b.folder);
         },
         kUnverified, false},
        {"schema 1",
         [](Bundle& b) {
             // From here on the rows change the content first and sign last, so the signature
             // holds and the refusal must come from a later check.
             auto d = identityDocument(kPackage);
             d["schema"] = 1;
             writeFile(b.identityFile, canonicalText(d));
             b.sign();
         },
         "product identity is invalid", false},
        {"removal package without resource",
         [](Bundle& b) {
             auto d = identityDocument(kPackage);
             d["removal_package"].erase("resource");
             writeFile(b.identityFile, canonicalText(d));
             b.sign();
         },
         "product identity is invalid", false},
        {"removal package naming another file",
         [](Bundle& b) {
             auto d = identityDocument(kPackage);
             d["removal_package"]["resource"] = "Other.pkg";
             writeFile(b.identityFile, canonicalText(d));
             b.sign();
         },
         "product identity is invalid", false},
        {"uppercase digest",
         [](Bundle& b) {
             auto d = identityDocument(kPackage);
             // 'D' is a valid hex digit and the length is right; only the letter case is wrong.
             d["daemon_sha256"] = std::string(64, 'D');
             writeFile(b.identityFile, canonicalText(d));
             b.sign();
         },
         "product identity is invalid", false},
        {"keys in another order",
         [](Bundle& b) {
             const std::string c = canonicalText(identityDocument(kPackage));
             // Move the first member to the end: same values, not the canonical text.
             const auto firstEnd = c.find(",\"");
             // Searching for a comma plus quote skips commas inside arrays such as [1,2]. For
             // {"a":1,"b":2} firstEnd is 6, the first substr gives "b":2, the second gives "a":1,
             // and the result is {"b":2,"a":1}.
             writeFile(b.identityFile, "{" + c.substr(firstEnd + 1, c.size() - firstEnd - 2) + "," +
                                           c.substr(1, firstEnd - 1) + "}");
             b.sign();
         },
         "product identity is invalid", false},
        {"identity file of 65537 bytes",
         [](Bundle& b) {
             // One byte over 64 KiB. The message differs from the parser's own size message, so
             // the loader refuses the file before parsing it.
             writeFile(b.identityFile, std::string(65537, ' '));
             b.sign();
         },
         "candidate protection component metadata is unsafe", false},
        {"removal package one byte longer than sealed",
         [](Bundle& b) {
             // The file is now 31 bytes while the identity still states 30.
             writeFile(b.packageFile, kPackage + "x");
             b.sign();
         },
         "the offline remover differs from its sealed identity", false},
        {"removal package of the sealed size with another digest",
         [](Bundle& b) {
             std::string other = kPackage;
             // Still 30 bytes, with only the case of the first letter changed, so the size check
             // passes and the digest has to catch it.
             other[0] = 'O';
             writeFile(b.packageFile, other);
             b.sign();
         },
         "the offline remover differs from its sealed identity", false},
        {"JSON syntax error",
         [](Bundle& b) {
             writeFile(b.identityFile, "{\"schema\":2,}");
             b.sign();
         },
         nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bundle bundle;
        row.prepare(bundle);
        // Starts as an error, so a load that never assigned its result could not pass for a
        // success.
        QuenlithProductIdentity::Result<QuenlithProductIdentity> loaded = std::unexpected(QuenlithUpdateSecurityError{});
        std::vector<stdfs::path> resources;
        for (const auto& file : {bundle.identityFile, bundle.packageFile}) {
            if (stdfs::exists(file)) {
                // Resolves the linked folder of the symbolic link row, so the watch is set on the
                // real file.
                resources.push_back(stdfs::canonical(file));
            }
        }
        // The watch starts only after prepare has run, so writing and signing the files are not
        // counted.
        const int opens = opensDuring(resources, [&] { loaded = bundle.load(); });
        if (row.resourcesUntouched) {
            EXPECT_EQ(opens, 0) << "a resource was read before the signature held";
        }
        if (row.message == nullptr) {
            // The strict reader's own message passes through unchanged.
            ASSERT_FALSE(loaded);
            // The file is parsed again here to get the expected error; this read comes after the
            // count was taken.
            EXPECT_EQ(loaded.error(), QuenlithStrictJSON::parse(readText(bundle.identityFile)).error());
            continue;
        }
        if (std::string(row.message) == "ok") {
            // Without this check a watch that never fires would let the rows expecting zero opens
            // pass for the wrong reason.
            EXPECT_GT(opens, 0) << "the watch sees the reads of a good load";
            ASSERT_TRUE(loaded) << loaded.error().message;
            EXPECT_EQ(loaded->serviceBuild, 47);
            EXPECT_EQ(loaded->removalPackage.bytes, static_cast<std::int64_t>(kPackage.size()));
            EXPECT_EQ(loaded->removalClientCDHash, std::string(64, 'c'));
            EXPECT_EQ(loaded->policyProtocol, (QuenlithProtectionProtocolDescriptor{1, 0, 2}));
            EXPECT_EQ(loaded->acceptedPolicySchemas, (std::vector<std::int64_t>{1, 2}));
            continue;
        }
        // error() may be read only on a failed result. A fatal failure here also ends the whole
        // test, so later rows do not run.
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, row.message);
    }
}

// Calls parse on text alone, so the refusals below are the parser's own and owe nothing to
// signatures or file checks.
TEST(QuenlithProductIdentity, ParseKeepsItsOwnSizeRule) {
    const std::string valid = canonicalText(identityDocument(kPackage));
    auto parsed = QuenlithProductIdentity::parse(valid);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->daemonSHA256, std::string(64, 'd'));
    EXPECT_EQ(parsed->removalPackage.sha256, quenlith::platform::crypto::sha256Hex(kPackage));
    // Too long by one byte and empty give the same size message, not a syntax error, so length is
    // judged before content.
    EXPECT_EQ(QuenlithProductIdentity::parse(std::string(65537, ' ')).error().message, "product identity size is invalid");
    EXPECT_EQ(QuenlithProductIdentity::parse("").error().message, "product identity size is invalid");
    auto extra = identityDocument(kPackage);
    // The text is still canonical, so it is the unknown key that is refused.
    extra["extra"] = 1;
    EXPECT_EQ(QuenlithProductIdentity::parse(canonicalText(extra)).error().message, "product identity is invalid");
    auto floating = identityDocument(kPackage);
    // Equal in value to the accepted 47, but a floating-point number where an integer is required.
    floating["service_build"] = 47.0;
    EXPECT_EQ(QuenlithProductIdentity::parse(canonicalText(floating)).error().message, "product identity is invalid");
    // The team and identifier here are the defaults of Bundle::identity and Bundle::sign; changing
    // one side alone would make the valid row fail.
    EXPECT_EQ(QuenlithProductIdentity::applicationRequirement(),
              R"(anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "com.quenlith.app")");
}

} // namespace
