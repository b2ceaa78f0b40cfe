/*
 * Checks how a candidate application's protection packages and their JSON descriptor are verified
 * before use. A fixture writes an application folder whose descriptor matches its packages; tests
 * then load it as it is, or damage one thing and expect a particular message. Loading ends in a
 * payload check supplied by the caller, which must run once for a good candidate and not at all
 * for a damaged one. Further tests go below that level, to the file reader that notices changes
 * after opening and to the rules for the descriptor text alone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "platform/crypto/sha256.hpp"
#include "safe_storage_fixtures.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "support/temp_root.hpp"
#include "support/canonical_text.hpp"

using namespace quenlith::storage;
using namespace quenlith::storage::testing;
using Verifier = QuenlithProtectionComponentsVerifier;
using quenlith::testing::TempRoot;
namespace stdfs = std::filesystem;

namespace {

using quenlith::testing::canonicalText;

// Both placeholders have the form of a SHA-256 digest, 64 lowercase hex digits. The uppercase and
// 63-digit variants further down are refused.
const std::string kDaemon(64, 'd');
const std::string kPlist(64, 'e');

// Builds a valid descriptor for two package contents. Sizes and digests are computed from the
// arguments, so the descriptor matches as long as the same strings are written to disk; a test
// that changes one side alone creates a mismatch.
JSONValue descriptorFor(const std::string& install, const std::string& removal) {
    return JSONValue{
        {"schema", 1},
        {"component_set", 3},
        {"service_build", 47},
        {"daemon_sha256", kDaemon},
        {"launchd_plist_sha256", kPlist},
        {"install_package",
         {{"bytes", static_cast<std::int64_t>(install.size())}, {"sha256", quenlith::platform::crypto::sha256Hex(install)}}},
        {"removal_package",
         {{"bytes", static_cast<std::int64_t>(removal.size())}, {"sha256", quenlith::platform::crypto::sha256Hex(removal)}}},
        {"protocol", {{"major", 1}, {"minimum_minor", 0}, {"maximum_minor", 2}}},
        {"accepted_policy_schemas", {1, 2}},
    };
}


// Reduces a result to one string, "ok" or the error message, so a single comparison covers success
// and failure, and a mismatch prints the actual reason.
std::string message(const Verifier::Result<QuenlithProtectionComponentsCandidate>& r) {
    return r ? std::string("ok") : r.error().message;
}
std::string message(const Verifier::Result<QuenlithProtectionComponentsDescriptor>& r) {
    return r ? std::string("ok") : r.error().message;
}

// A candidate application with a valid PolicyMaintenance folder.
struct Candidate {
    TempRoot root;
    // app is built from root and folder from app, so the declaration order has to stay.
    stdfs::path app = root.path() / "Quenlith.app";
    stdfs::path folder = app / "Contents/Resources/PolicyMaintenance";
    std::string install = std::string(300000, 'i') + "install";
    std::string removal = "removal package";

    Candidate() {
        makeDirectory(root.path(), 0755);
        // Each level is set to 0755 explicitly, from the innermost folder outwards, because loose
        // modes on the folder or on the application make the load fail.
        makeDirectory(folder, 0755);
        makeDirectory(app / "Contents/Resources", 0755);
        makeDirectory(app / "Contents", 0755);
        makeDirectory(app, 0755);
        makeFile(folder / "Install Quenlith Protection.pkg", install, 0644);
        makeFile(folder / "Remove Quenlith Protection.pkg", removal, 0644);
        // Written from the same strings as the two packages, so sizes and digests agree: 300007
        // bytes for install and 15 for removal.
        makeFile(folder / "ProtectionComponents.json", canonicalText(descriptorFor(install, removal)), 0644);
    }
};

} // namespace

TEST(ProtectionComponents, LoadsAValidCandidate) {
    Candidate c;
    int calls = 0;
    // The trailing slash is deliberate: the paths handed to the callback and stored in the result
    // must still equal those built from the plain application path.
    auto loaded = Verifier::load(c.app.string() + "/", [&](const auto& descriptor, const stdfs::path& install,
                                                          const stdfs::path& removal) -> Verifier::Result<void> {
        ++calls;
        EXPECT_EQ(descriptor.serviceBuild, 47);
        EXPECT_EQ(install, c.folder / "Install Quenlith Protection.pkg");
        EXPECT_EQ(removal, c.folder / "Remove Quenlith Protection.pkg");
        return {};
    });
    // The message is evaluated only if the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(calls, 1);
    // Loading must yield the same descriptor as verifying the same text directly.
    EXPECT_EQ(loaded->descriptor, *Verifier::verify(canonicalText(descriptorFor(c.install, c.removal))));
    EXPECT_EQ(loaded->descriptor.componentSet, 3);
    EXPECT_EQ(loaded->descriptor.installPackage.bytes, static_cast<std::int64_t>(c.install.size()));
    // The order is major, minimum minor, maximum minor.
    EXPECT_EQ(loaded->descriptor.policyProtocol, (QuenlithProtectionProtocolDescriptor{1, 0, 2}));
    EXPECT_EQ(loaded->descriptor.acceptedPolicySchemas, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(loaded->descriptorURL, c.folder / "ProtectionComponents.json");
    // The payload check's own error passes through.
    auto refused = Verifier::load(c.app, [](const auto&, const auto&, const auto&) -> Verifier::Result<void> {
        // A refusal by the caller's check must reach the caller of load with its own wording.
        return std::unexpected(QuenlithUpdateSecurityError::invalid("payload signature refused"));
    });
    EXPECT_EQ(message(refused), "payload signature refused");
}

TEST(ProtectionComponents, CandidateFaults) {
    using Spoil = std::function<void(Candidate&)>;
    struct Case {
        std::string name;
        Spoil spoil;
        std::string message;
    };
    // Each message belongs to one kind of check, so comparing the text shows which check refused,
    // not merely that loading failed. A missing package, for instance, reports the inventory and
    // not a failed open, so the folder listing is judged before the files are opened.
    const std::string inventory = "candidate protection component inventory is invalid";
    const std::string directory = "candidate protection component directory is unsafe";
    const std::string openFailure = "candidate protection component could not be opened safely";
    // Covers link count, emptiness, write permission, owner and the upper size limit. An empty or
    // oversized package also differs from its descriptor, yet it must be reported here, so these
    // checks come ahead of that comparison.
    const std::string metadata = "candidate protection component metadata is unsafe";
    const std::string packages = "candidate protection packages differ from their descriptor";
    const std::vector<Case> cases = {
        {"hidden file", [](Candidate& c) { makeFile(c.folder / ".DS_Store", "x"); }, inventory},
        {"missing package", [](Candidate& c) { stdfs::remove(c.folder / "Remove Quenlith Protection.pkg"); }, inventory},
        {"package is a symbolic link",
         [](Candidate& c) {
             // The package moves out of the folder and a link takes its name. The listing is
             // unchanged, so the inventory check passes and opening the link is what fails.
             stdfs::rename(c.folder / "Install Quenlith Protection.pkg", c.app / "elsewhere.pkg");
             stdfs::create_symlink(c.app / "elsewhere.pkg", c.folder / "Install Quenlith Protection.pkg");
         },
         openFailure},
        {"hard-linked package",
         [](Candidate& c) { stdfs::create_hard_link(c.folder / "Remove Quenlith Protection.pkg", c.app / "copy"); },
         metadata},
        {"empty package", [](Candidate& c) { makeFile(c.folder / "Remove Quenlith Protection.pkg", "", 0644); }, metadata},
        {"group-writable package",
         [](Candidate& c) { ::chmod((c.folder / "Remove Quenlith Protection.pkg").c_str(), 0664); }, metadata},
        {"package of another owner",
         [](Candidate& c) { ::chown((c.folder / "Remove Quenlith Protection.pkg").c_str(), unprivilegedUser(), unprivilegedGroup()); }, metadata},
        {"package over 256 MiB",
         [](Candidate& c) {
             ::truncate((c.folder / "Remove Quenlith Protection.pkg").c_str(), Verifier::maximumPackageBytes + 1);
         },
         metadata},
        {"group-writable folder", [](Candidate& c) { ::chmod(c.folder.c_str(), 0775); }, directory},
        {"folder of another owner", [](Candidate& c) { ::chown(c.folder.c_str(), unprivilegedUser(), unprivilegedGroup()); }, directory},
        {"folder is a link",
         [](Candidate& c) {
             // The real folder keeps its contents and modes under another name, so the link in its
             // place is the only fault.
             stdfs::rename(c.folder, c.app / "PM");
             stdfs::create_directory_symlink(c.app / "PM", c.folder);
         },
         directory},
        {"world-writable application", [](Candidate& c) { ::chmod(c.app.c_str(), 0777); }, directory},
        {"package one byte longer",
         [](Candidate& c) { makeFile(c.folder / "Install Quenlith Protection.pkg", c.install + "x", 0644); }, packages},
        {"package with another digest",
         [](Candidate& c) {
             // The copy keeps its 15 bytes and changes the first letter, so the size still agrees
             // and the digest alone differs.
             std::string other = c.removal;
             other[0] = 'R';
             makeFile(c.folder / "Remove Quenlith Protection.pkg", other, 0644);
         },
         packages},
        {"descriptor not canonical",
         [](Candidate& c) {
             std::string text = canonicalText(descriptorFor(c.install, c.removal));
             // One space after the first colon leaves the JSON value the same but not its
             // canonical text, and that is enough to refuse it.
             text.insert(text.find(':') + 1, " ");
             makeFile(c.folder / "ProtectionComponents.json", text, 0644);
         },
         "protection component descriptor is invalid"},
    };
    for (const auto& testCase : cases) {
        Candidate c;
        testCase.spoil(c);
        // Stays false in every case: the payload check must not see packages that failed an
        // earlier check.
        bool called = false;
        auto loaded = Verifier::load(c.app, [&](const auto&, const auto&, const auto&) -> Verifier::Result<void> {
            called = true;
            return {};
        });
        EXPECT_EQ(message(loaded), testCase.message) << testCase.name;
        EXPECT_FALSE(called) << testCase.name;
    }
}

TEST(ProtectionComponents, StableRegularFileNoticesChangesWhileRead) {
    TempRoot root;
    const auto path = root.path() / "package.pkg";
    // 3145745 bytes, 17 more than three MiB, so the size is no multiple of a MiB.
    const std::string content(3 * 1048576 + 17, 'p');
    makeFile(path, content, 0644);
    const uid_t owner = ::geteuid();

    // The file is opened before each change below, since the reader compares what it reads with
    // what it found on opening.
    auto file = Verifier::StableRegularFile::open(path, owner, 1 << 30);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file->read(), content);
    EXPECT_EQ(*file->read(), content); // every read starts over
    EXPECT_EQ(file->byteDescriptor()->sha256, quenlith::platform::crypto::sha256Hex(content));

    {
        // The temporary stream closes at the end of this statement, so the four extra bytes are on
        // disk before the read.
        std::ofstream(path, std::ios::app) << "more";
        EXPECT_EQ(file->read().error().message, "candidate protection component grew while read");
    }
    // Restores the content; a new reader is opened for each kind of change, because an earlier one
    // still holds the state of its own opening.
    makeFile(path, content, 0644);
    auto truncated = Verifier::StableRegularFile::open(path, owner, 1 << 30);
    ASSERT_TRUE(truncated.has_value());
    ::truncate(path.c_str(), 1000);
    // Only 1000 of the 3145745 bytes are left, and computing the digest has to notice this just as
    // read does.
    EXPECT_EQ(truncated->byteDescriptor().error().message, "candidate protection component changed while read");

    makeFile(path, content, 0644);
    auto rewritten = Verifier::StableRegularFile::open(path, owner, 1 << 30);
    ASSERT_TRUE(rewritten.has_value());
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Overwrites one byte at offset 5 and keeps the length, so a comparison of sizes would not
        // see this change.
        ASSERT_EQ(::pwrite(fd, "q", 1, 5), 1);
        // Sets the modification time to a fixed old value and leaves the access time alone.
        // Without this, a write right after opening could fall on the same clock tick and leave
        // the recorded time unchanged.
        const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890}};
        ::futimens(fd, times);
        ::close(fd);
    }
    EXPECT_EQ(rewritten->read().error().message, "candidate protection component changed while read");

    // The limit is inclusive.
    EXPECT_TRUE(Verifier::StableRegularFile::open(path, owner, static_cast<std::int64_t>(content.size())).has_value());
    // With a limit of 3145744, one below the file's size, the refusal comes on opening, before any
    // read.
    EXPECT_EQ(Verifier::StableRegularFile::open(path, owner, static_cast<std::int64_t>(content.size()) - 1).error().message,
              "candidate protection component metadata is unsafe");
    EXPECT_EQ(Verifier::StableRegularFile::open(root.path() / "missing", owner, 10).error().message,
              "candidate protection component could not be opened safely");
    // A folder can be opened but is not a regular file, so the message is about metadata and not
    // about opening.
    EXPECT_EQ(Verifier::StableRegularFile::open(root.path(), owner, 10).error().message,
              "candidate protection component metadata is unsafe");
    ::truncate(path.c_str(), Verifier::maximumPackageBytes);
    // The file was extended to exactly 256 MiB without writing data, which makes the largest
    // accepted size cheap to test.
    EXPECT_TRUE(Verifier::StableRegularFile::open(path, owner, Verifier::maximumPackageBytes).has_value());
}

TEST(ProtectionComponents, DescriptorRules) {
    using Edit = std::function<void(JSONValue&)>;
    struct Case {
        std::string name;
        Edit edit;
        bool valid;
    };
    // Both lists ascend without repeats, 1 to 33 and 1 to 32, so their length is the only
    // difference and 32 is shown to be the limit.
    std::vector<std::int64_t> thirtyThree;
    for (int i = 1; i <= 33; ++i) {
        thirtyThree.push_back(i);
    }
    std::vector<std::int64_t> thirtyTwo(thirtyThree.begin(), thirtyThree.end() - 1);
    // Cases come in pairs around a limit where possible: service_build 2147483647 passes and
    // 2147483648 does not, and a minor range of 5 to 5 passes while 5 to 4 does not. Types count
    // as well as values, so true is no substitute for schema 1, nor 1.0 for an integer. Accepted
    // schemas must strictly ascend, which rules out both 2, 2 and 3, 1.
    const std::vector<Case> cases = {
        {"valid", [](JSONValue&) {}, true},
        {"schema 2", [](JSONValue& d) { d["schema"] = 2; }, false},
        {"schema true", [](JSONValue& d) { d["schema"] = true; }, false},
        {"service_build 0", [](JSONValue& d) { d["service_build"] = 0; }, false},
        {"service_build 2^31", [](JSONValue& d) { d["service_build"] = 2147483648LL; }, false},
        {"service_build 2^31-1", [](JSONValue& d) { d["service_build"] = 2147483647LL; }, true},
        {"component_set 1.0", [](JSONValue& d) { d["component_set"] = 1.0; }, false},
        {"uppercase daemon digest", [](JSONValue& d) { d["daemon_sha256"] = std::string(64, 'D'); }, false},
        {"short plist digest", [](JSONValue& d) { d["launchd_plist_sha256"] = std::string(63, 'e'); }, false},
        {"schemas 2, 2", [](JSONValue& d) { d["accepted_policy_schemas"] = {2, 2}; }, false},
        {"schemas 3, 1", [](JSONValue& d) { d["accepted_policy_schemas"] = {3, 1}; }, false},
        {"no schemas", [](JSONValue& d) { d["accepted_policy_schemas"] = JSONValue::array(); }, false},
        {"33 schemas", [&](JSONValue& d) { d["accepted_policy_schemas"] = thirtyThree; }, false},
        {"32 schemas", [&](JSONValue& d) { d["accepted_policy_schemas"] = thirtyTwo; }, true},
        {"minimum_minor 5, maximum_minor 4",
         [](JSONValue& d) { d["protocol"] = {{"major", 1}, {"minimum_minor", 5}, {"maximum_minor", 4}}; }, false},
        {"minimum_minor 5, maximum_minor 5",
         [](JSONValue& d) { d["protocol"] = {{"major", 1}, {"minimum_minor", 5}, {"maximum_minor", 5}}; }, true},
        {"major 0", [](JSONValue& d) { d["protocol"]["major"] = 0; }, false},
        {"major 65536", [](JSONValue& d) { d["protocol"]["major"] = 65536; }, false},
        {"package bytes 0", [](JSONValue& d) { d["install_package"]["bytes"] = 0; }, false},
        {"package bytes 256 MiB + 1", [](JSONValue& d) { d["removal_package"]["bytes"] = 268435457; }, false},
        {"package extra key", [](JSONValue& d) { d["removal_package"]["resource"] = "x"; }, false},
        {"extra key", [](JSONValue& d) { d["extra"] = 1; }, false},
        {"missing key", [](JSONValue& d) { d.erase("protocol"); }, false},
    };
    for (const auto& c : cases) {
        // One-byte contents are enough, because verify receives only the descriptor text and has
        // no packages to compare. A fresh descriptor for each case keeps the edits apart.
        JSONValue d = descriptorFor("a", "b");
        c.edit(d);
        // The text is made canonical after the edit, so a refusal comes from the edited value and
        // not from its formatting.
        EXPECT_EQ(message(Verifier::verify(canonicalText(d))), c.valid ? "ok" : "protection component descriptor is invalid")
            << c.name;
    }
    EXPECT_EQ(message(Verifier::verify("")), "protection component descriptor size is invalid");
    // One byte above 64 KiB. Blanks are not a JSON document either, so the size message shows that
    // the length is checked before parsing.
    EXPECT_EQ(message(Verifier::verify(std::string(65537, ' '))), "protection component descriptor size is invalid");
    // Parser errors pass through unchanged. Bytes count from 0, so the bracket after the trailing
    // comma is byte 3.
    EXPECT_EQ(message(Verifier::verify("[1,]")), "unexpected JSON token at byte 3");
    // Well-formed JSON of the wrong type gets past the parser and fails as a descriptor.
    EXPECT_EQ(message(Verifier::verify("[]")), "protection component descriptor is invalid");
}
