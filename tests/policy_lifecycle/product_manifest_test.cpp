/*
 * Checks that a lifecycle build takes a product manifest only when its bytes match the digest
 * sealed into that build and the package beside it matches what the manifest says. Each case makes
 * a fresh package, changes it, seals a build and runs that build as a program, whose JSON answer
 * is reduced to "ok" or an error code. The moment of the change decides what is tested: made
 * before sealing, the digest still matches and only the manifest's contents can be refused; made
 * after it, the files on disk no longer fit. One test also loads the manifest inside the test
 * program itself, which has no seal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::testing::lifecycle {
namespace {

using quenlith::lifecycle::PolicyProductManifest;
using quenlith::lifecycle::PolicyProductTree::canonical;
using quenlith::lifecycle::PolicyProductTree::digest;

// A product package and a lifecycle build sealed with its manifest's digest.
struct SealedPackage {
    // Members are initialized in the order they are declared: the fixture must come first because
    // the paths below start at its root, and the manifest last because making it needs the
    // resources path.
    LifecycleFixture fixture;
    fs::path resources = fixture.root() / "pkg/Resources";
    fs::path build = fixture.root() / "pkg/QuenlithProductLifecycle";
    Value manifest = fixture.makeProductResources(resources);

    // Writes the manifest's bytes and seals the build with their digest.
    void seal(const std::string& bytes) {
        writeFile(resources / "ProductManifest.json", bytes);
        // The digest is taken from the very bytes written above, so file and seal agree even where
        // the text is not canonical or not JSON.
        fixture.installTestBuild(build, digest(bytes));
    }
    // Editing the manifest member alone changes nothing on disk; a test has to seal again for the
    // build to see the edit.
    void seal(const Value& value) { seal(canonicalLine(value)); }
    Value load() const { return fixture.runTestBuild(build, {"manifest", resources.string()}); }
};

// A refusal must carry a code: at() throws if it is missing, so a malformed answer fails the test
// and does not pass for an outcome.
std::string manifestOutcome(const Value& result) { return result.at("ok").get<bool>() ? "ok" : result.at("code").get<std::string>(); }

TEST(ProductManifest, ASealedBuildAcceptsItsManifest) {
    SealedPackage p;
    // Kept as one string, so the digest and byte count expected below are those of the exact file,
    // its final line feed included.
    const std::string bytes = canonicalLine(p.manifest);
    p.seal(bytes);
    const auto result = p.load();
    ASSERT_EQ(manifestOutcome(result), "ok") << result.dump();
    const auto& m = result.at("manifest");
    EXPECT_EQ(m.at("digest"), digest(bytes));
    EXPECT_EQ(m.at("dataBytes"), bytes.size());
    EXPECT_EQ(m.at("serviceBuild"), 47);
    EXPECT_EQ(m.at("applicationBuild"), 12);
    EXPECT_EQ(m.at("daemonSHA256"), p.manifest["daemon"]["sha256"]);
    EXPECT_EQ(m.at("plistSHA256"), p.manifest["launchd_plist"]["sha256"]);
    // Tree digests are taken over the canonical text without the line feed that ends the manifest
    // file; canonicalLine here would give another digest.
    EXPECT_EQ(m.at("applicationTreeSHA256"), digest(*canonical(p.manifest["application_tree"])));
    EXPECT_EQ(m.at("runtimeTreeSHA256"), digest(*canonical(p.manifest["runtime"]["tree"])));
    std::uint64_t applicationBytes = 0;
    for (const auto& entry : p.manifest["application_tree"]) {
        // Entries without a byte count add 0. The default's type is also the type read, so sizes
        // are summed as 64-bit numbers.
        applicationBytes += entry.value("bytes", std::uint64_t{0});
    }
    EXPECT_EQ(m.at("applicationBytes"), applicationBytes);
    EXPECT_GT(m.at("runtimeBytes").get<std::uint64_t>(), 0u);
    EXPECT_LT(m.at("runtimeBytes").get<std::uint64_t>(), applicationBytes);
}

TEST(ProductManifest, ValuesItDoesNotExamineMayBeAnything) {
    const std::vector<std::pair<const char*, std::function<void(Value&)>>> cases = {
        {"protocol", [](Value& m) { m["protocol"] = "anything"; }},
        {"application_version", [](Value& m) { m["application_version"] = nullptr; }},
        {"accepted_policy_schemas", [](Value& m) { m["accepted_policy_schemas"] = Value::object(); }},
        {"an extra daemon member", [](Value& m) { m["daemon"]["note"] = "extra"; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        SealedPackage p;
        change(p.manifest);
        // Sealed after the change, so the digest matches and a refusal could come only from a
        // check on the changed value.
        p.seal(p.manifest);
        EXPECT_EQ(manifestOutcome(p.load()), "ok");
    }
}

TEST(ProductManifest, RefusesEvenWithAMatchingSeal) {
    using Change = std::function<void(SealedPackage&)>;
    // The returned function outlives this call, so it holds its own copy of f; a reference would
    // dangle by the time the case runs.
    auto edit = [](std::function<void(Value&)> f) -> Change {
        return [f](SealedPackage& p) {
            f(p.manifest);
            p.seal(p.manifest);
        };
    };
    // Seals text as given, for cases where the JSON value is right and only its spelling differs
    // from the canonical form.
    auto bytes = [](std::function<std::string(const Value&)> f) -> Change {
        return [f](SealedPackage& p) { p.seal(f(p.manifest)); };
    };
    // The file or the package changes after the build was sealed with the right digest.
    auto afterSealing = [](std::function<void(SealedPackage&)> f) -> Change {
        return [f](SealedPackage& p) {
            p.seal(p.manifest);
            f(p);
        };
    };
    // Modes are decimal in JSON: 0644 is 6*64 + 4*8 + 4 = 420.
    const std::vector<std::pair<const char*, Change>> cases = {
        {"pretty-printed", bytes([](const Value& m) { return m.dump(2) + "\n"; })},
        {"two line feeds", bytes([](const Value& m) { return canonicalLine(m) + "\n"; })},
        {"no line feed", bytes([](const Value& m) { return *canonical(m); })},
        {"escaped slashes",
         bytes([](const Value& m) {
             std::string text = canonicalLine(m);
             // The replacement puts the slash at at + 1, so the search goes on from at + 2; from
             // at + 1 it would find the same slash forever. "a/b" has its slash at 1, becomes
             // "a\/b", and the next search starts at 3, on the b.
             for (auto at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) {
                 text.replace(at, 1, "\\/");
             }
             return text;
         })},
        {"a sixteenth key", edit([](Value& m) { m["notes"] = "extra"; })},
        {"no protocol", edit([](Value& m) { m.erase("protocol"); })},
        {"a third runtime member", edit([](Value& m) { m["runtime"]["extra"] = 1; })},
        {"schema 2", edit([](Value& m) { m["schema"] = 2; })},
        {"schema 4", edit([](Value& m) { m["schema"] = 4; })},
        {"schema 3.0", edit([](Value& m) { m["schema"] = 3.0; })},
        {"service build 0", edit([](Value& m) { m["service_build"] = 0; })},
        {"another destination", edit([](Value& m) { m["application_destination"] = "/opt/Quenlith.app"; })},
        {"daemon mode 0644", edit([](Value& m) { m["daemon"]["mode"] = 420; })},
        {"upper-case daemon digest",
         edit([](Value& m) {
             std::string sha = m["daemon"]["sha256"];
             for (auto& c : sha) {
                 // Digits stay as they are and a to f become capitals: the same number, but no
                 // longer the same text.
                 c = static_cast<char>(std::toupper(c));
             }
             m["daemon"]["sha256"] = sha;
         })},
        {"legacy declaration digest off", edit([](Value& m) { m["legacy_service_declaration_sha256"] = std::string(64, '0'); })},
        {"owned by another user", afterSealing([](SealedPackage& p) {
             // Giving a file to another user takes root. A failed ASSERT here leaves only this
             // lambda, and the case still goes on to load.
             ASSERT_EQ(::chown((p.resources / "ProductManifest.json").c_str(), kNobody, 0), 0);
         })},
        {"mode 0664", afterSealing([](SealedPackage& p) { ::chmod((p.resources / "ProductManifest.json").c_str(), 0664); })},
        {"a candidate file one byte off", afterSealing([](SealedPackage& p) {
             writeFile(p.resources / "Candidate/Quenlith.app/Contents/Resources/greeting.txt", "hellO\n");
         })},
        {"a candidate with an added empty folder", afterSealing([](SealedPackage& p) {
             // No file's contents change, so comparing files alone would miss this; the folders of
             // the tree have to be compared too.
             makeDirectory(p.resources / "Candidate/Quenlith.app/Contents/Resources/Empty");
         })},
        {"a candidate file in mode 0755", afterSealing([](SealedPackage& p) {
             ::chmod((p.resources / "Candidate/Quenlith.app/Contents/Resources/greeting.txt").c_str(), 0755);
         })},
        {"the plist resource off", afterSealing([](SealedPackage& p) {
             appendTo(p.resources / "com.quenlith.policyd.plist", "\n");
         })},
        {"a daemon signed by another team", [](SealedPackage& p) {
             p.fixture.sign(p.resources / "com.quenlith.policyd", "com.quenlith.policyd", p.fixture.otherTeam());
             // Read after signing, so the manifest names the daemon as now signed and the seal
             // covers that manifest. Only the signing team is left to refuse.
             p.manifest["daemon"]["sha256"] = digest(readText(p.resources / "com.quenlith.policyd"));
             p.seal(p.manifest);
         }},
        {"sealed with another digest", [](SealedPackage& p) {
             // Written directly because seal() would install the matching digest. The one below
             // has a digest's length but belongs to other bytes.
             writeFile(p.resources / "ProductManifest.json", canonicalLine(p.manifest));
             p.fixture.installTestBuild(p.build, std::string(64, 'a'));
         }},
        {"the unsealed placeholder", [](SealedPackage& p) {
             writeFile(p.resources / "ProductManifest.json", canonicalLine(p.manifest));
             p.fixture.installTestBuild(p.build, std::nullopt);
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        SealedPackage p;
        change(p);
        const auto result = p.load();
        EXPECT_EQ(manifestOutcome(result), "unsafeState") << result.dump();
    }
}

TEST(ProductManifest, ACandidateSignedByAnotherTeamIsRefused) {
    SealedPackage p;
    const auto candidate = p.resources / "Candidate/Quenlith.app";
    // Re-signing changes only the signature file, which the manifest's tree then names.
    p.fixture.sign(candidate, "com.quenlith.app", p.fixture.otherTeam());
    // The tree is listed again after signing, so the candidate matches its manifest and the
    // refusal has to come from the signer.
    p.manifest["application_tree"] =
        quenlith::lifecycle::PolicyProductTree::inventoryJSON(*quenlith::lifecycle::PolicyProductTree::inventory(candidate));
    p.seal(p.manifest);
    EXPECT_EQ(manifestOutcome(p.load()), "unsafeState");
}

TEST(ProductManifest, ABuildWithoutASealRefusesEveryManifest) {
    SealedPackage p;
    p.seal(p.manifest);
    EXPECT_EQ(PolicyProductManifest::sealedDigest(), std::nullopt); // this test program carries no seal
    // Loaded in this process, not through the sealed build: the same package that build was sealed
    // for is refused here for want of a seal.
    EXPECT_EQ(codeOf(PolicyProductManifest::load(p.resources, p.fixture.signing())), "unsafeState");

    p.fixture.installTestBuild(p.build, std::nullopt);
    EXPECT_EQ(p.fixture.runTestBuild(p.build, {"seal"}).at("seal"), std::string(128, '0'));
}

TEST(ProductManifest, NotJSONAtAllIsTheReadersError) {
    SealedPackage p;
    // The closing brace is missing, but the seal matches these bytes. The failure is therefore one
    // of parsing, reported as "unexpected" where a broken rule gives "unsafeState".
    p.seal(std::string("{\"schema\":3\n"));
    EXPECT_EQ(manifestOutcome(p.load()), "unexpected");
}

} // namespace
} // namespace quenlith::testing::lifecycle
