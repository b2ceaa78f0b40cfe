/*
 * Checks how lifecycle declarations and package resources become a lifecycle descriptor, and that
 * near misses are refused. The first group of tests calls the client functions directly with
 * bytes, JSON values, files and code identities. The descriptor tests fill a temporary package
 * directory, install a signed test build into it, run that build and compare the JSON it reports.
 * The last test turns a descriptor into a maintenance claim in process. Resources and build must
 * be in place before the build is run, and the seal given to the build must match the bytes on
 * disk for a product package to be accepted.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "lifecycle_fixture.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::testing::lifecycle {
namespace {

namespace Client = quenlith::lifecycle::PolicyLifecycleClient;
using quenlith::lifecycle::PolicyDeclarationIdentity;
using quenlith::lifecycle::PolicyLifecycleDescriptor;
using quenlith::lifecycle::PolicyProductTree::canonical;
using quenlith::lifecycle::PolicyProductTree::digest;
using Operation = quenlith::lifecycle::PolicyLifecycleOperation;

// Changes the first occurrence only. Text that is not found throws, so a case whose pattern no
// longer matches the declaration stops the test instead of quietly checking unedited bytes.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) {
        throw std::runtime_error("no \"" + from + "\" in the declaration");
    }
    return text.replace(at, from.size(), to);
}

TEST(LifecycleDeclarations, ServiceAndRemovalDeclarationsAreExact) {
    const std::string service = canonicalLine(serviceDeclaration());
    const std::string removal = canonicalLine(removalDeclaration());
    // Takes the declaration by value and serialises it canonically again, so a refusal comes from
    // the changed key and not from spacing or key order.
    auto edited = [](Value declaration, const std::function<void(Value&)>& change) {
        change(declaration);
        return canonicalLine(declaration);
    };
    Value reversedInventory = removalDeclaration();
    std::reverse(reversedInventory["removal_inventory"].begin(), reversedInventory["removal_inventory"].end());
    Value sixPaths = removalDeclaration();
    // Index 6 is the seventh path; erasing it leaves indices 0 to 5, an inventory that is short by
    // one but otherwise in the declared order.
    sixPaths["removal_inventory"].erase(6);

    // Holds raw bytes and not a parsed value, because many cases differ only in spelling: a space,
    // the key order or the final line feed would be lost by parsing. The expected text is "ok" or
    // the error code that codeOf gives.
    struct Case {
        const char* name;
        std::string bytes;
        Operation operation;
        std::string expected;
    };
    // Most cases alter one detail of a good declaration. For the key order, the schema pair is cut
    // out and inserted at index 1, just after the opening brace, so the content is equal but the
    // bytes are not. The "\\n" in the version case is a JSON escape, so the line feed is inside
    // the string value and the document still has one real line feed. The oversized case pads with
    // 65537 minus the current size, one byte over 65536. Text that does not parse yields
    // "unexpected", while parsed but wrong content yields "unsafeState".
    const std::vector<Case> cases = {
        {"service", service, Operation::update, "ok"},
        {"service for a repair", service, Operation::corruptStateRepair, "ok"},
        {"removal", removal, Operation::remove, "ok"},
        {"service for a removal", service, Operation::remove, "unsafeState"},
        {"keys in another order", replaced(service, "\"lifecycle_schema\":1,", "") .insert(1, "\"lifecycle_schema\":1,"),
         Operation::update, "unsafeState"},
        {"no final line feed", service.substr(0, service.size() - 1), Operation::update, "unsafeState"},
        {"two line feeds", service + "\n", Operation::update, "unsafeState"},
        {"a space", replaced(service, "\"service_build\":47", "\"service_build\": 47"), Operation::update, "unsafeState"},
        {"an extra key", edited(serviceDeclaration(), [](Value& d) { d["extra"] = 1; }), Operation::update, "unsafeState"},
        {"a missing key", edited(serviceDeclaration(), [](Value& d) { d.erase("launchd_label"); }), Operation::update,
         "unsafeState"},
        {"service_build 47.5", replaced(service, "\"service_build\":47", "\"service_build\":47.5"), Operation::update,
         "unsafeState"},
        {"service_build 47.0", replaced(service, "\"service_build\":47", "\"service_build\":47.0"), Operation::update,
         "unsafeState"},
        {"service_build true", replaced(service, "\"service_build\":47", "\"service_build\":true"), Operation::update,
         "unsafeState"},
        {"service_build 48", replaced(service, "\"service_build\":47", "\"service_build\":48"), Operation::update,
         "unsafeState"},
        {"lifecycle_schema 1.0", replaced(service, "\"lifecycle_schema\":1", "\"lifecycle_schema\":1.0"),
         Operation::update, "unsafeState"},
        {"service_version 1", replaced(service, "\"1.1\"", "\"1\""), Operation::update, "unsafeState"},
        {"service_version 1.2.3.4", replaced(service, "\"1.1\"", "\"1.2.3.4\""), Operation::update, "ok"},
        {"service_version 1.2.3.4.5", replaced(service, "\"1.1\"", "\"1.2.3.4.5\""), Operation::update, "unsafeState"},
        {"service_version 1..2", replaced(service, "\"1.1\"", "\"1..2\""), Operation::update, "unsafeState"},
        {"service_version with a line feed", replaced(service, "\"1.1\"", "\"1.1\\n\""), Operation::update, "unsafeState"},
        {"accepted schemas [1,1]", replaced(service, "[1]", "[1,1]"), Operation::update, "unsafeState"},
        {"accepted schemas [1.0]", replaced(service, "[1]", "[1.0]"), Operation::update, "unsafeState"},
        {"protocol maximum minor 1", replaced(service, "\"maximum_minor\":0", "\"maximum_minor\":1"), Operation::update,
         "unsafeState"},
        {"protocol with an extra key", edited(serviceDeclaration(), [](Value& d) { d["protocol"]["patch"] = 0; }),
         Operation::update, "unsafeState"},
        {"candidate mode 755", replaced(service, "\"0755\"", "\"755\""), Operation::update, "unsafeState"},
        {"another team", replaced(service, "7QK2M5ZR9W", "A1B2C3D4E5"), Operation::update, "unsafeState"},
        {"removal inventory in another order", canonicalLine(reversedInventory), Operation::remove, "unsafeState"},
        {"removal inventory of six paths", canonicalLine(sixPaths), Operation::remove, "unsafeState"},
        {"removal declaring the service package",
         replaced(removal, "com.quenlith.pkg.policy-removal", "com.quenlith.pkg.policy-service"), Operation::remove,
         "unsafeState"},
        {"over 65536 bytes", service + std::string(65537 - service.size(), ' '), Operation::update, "unsafeState"},
        {"an array", "[1]\n", Operation::update, "unsafeState"},
        {"not JSON", "{\"service_build\":", Operation::update, "unexpected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = Client::validateDeclarationData(c.bytes, c.operation);
        EXPECT_EQ(codeOf(identity), c.expected);
        // Refused cases hold an error and have no identity to read. Accepted ones report build 47,
        // and a repair shares the service package identifier with an update; only a removal has
        // its own.
        if (identity) {
            EXPECT_EQ(identity->serviceBuild, 47);
            EXPECT_EQ(identity->packageIdentifier, c.operation == Operation::remove ? "com.quenlith.pkg.policy-removal"
                                                                                     : "com.quenlith.pkg.policy-service");
        }
    }
}

TEST(LifecycleDeclarations, IntegersAreJSONIntegersOnly) {
    // The JSON type decides, not the numeric value: 47.0 equals 47 but is stored as a
    // floating-point number and gives nothing. The unsigned pair marks the upper bound, where
    // 9223372036854775807 is the largest std::int64_t and one more is refused instead of wrapping
    // to a negative number.
    const std::vector<std::pair<Value, std::optional<std::int64_t>>> cases = {
        {Value(47), 47},
        {Value(-1), -1},
        {Value(47.0), std::nullopt},
        {Value(47.5), std::nullopt},
        {Value(true), std::nullopt},
        {Value("47"), std::nullopt},
        {Value(nullptr), std::nullopt},
        {Value(std::uint64_t{9223372036854775807u}), 9223372036854775807},
        {Value(std::uint64_t{9223372036854775808u}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(Client::integer(&value), expected);
    }
    // A null pointer is accepted as input and gives the same empty result as a JSON null.
    EXPECT_EQ(Client::integer(nullptr), std::nullopt);
}

TEST(LifecycleDeclarations, RootResourcesAreRootOwnedSingleFilesOfTheirModeAndSize) {
    // Each entry spoils one property of a file that was acceptable before. The mode must match
    // exactly, so the stricter 0600 is refused as well as 0664. Changing the owner needs root
    // privilege; without it chown leaves the file as it was and the expected refusal does not
    // come. The "(void)!" form discards the result where a plain cast may still draw an
    // unused-result warning.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"mode 0664", [](const fs::path& f) { ::chmod(f.c_str(), 0664); }},
        {"mode 0600", [](const fs::path& f) { ::chmod(f.c_str(), 0600); }},
        {"owned by another user", [](const fs::path& f) { (void)!::chown(f.c_str(), kNobody, 0); }},
        {"another group", [](const fs::path& f) { (void)!::chown(f.c_str(), 0, kNogroup); }},
        {"linked twice", [](const fs::path& f) { fs::create_hard_link(f, f.parent_path() / "second"); }},
        {"empty", [](const fs::path& f) { writeFile(f, ""); }},
        {"65537 bytes", [](const fs::path& f) { writeFile(f, std::string(65537, ' ')); }},
        {"a link", [](const fs::path& f) {
             // The original file is moved, not altered, so the link leads to a file with good
             // owner, mode and size, and the refusal is due to the link alone.
             fs::rename(f, f.parent_path() / "target");
             fs::create_symlink(f.parent_path() / "target", f);
         }},
        {"missing", [](const fs::path& f) { fs::remove(f); }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        // A new directory for each case keeps leftovers such as "second" or "target" from reaching
        // the next one.
        TempRoot root;
        const auto file = root.path() / "PolicyServiceLifecycle.json";
        writeFile(file, "{}\n");
        // Must run before the spoiling step: it proves that the file is accepted as written, so
        // the later refusal can only come from the change.
        ASSERT_EQ(Client::readBoundedRootResource(file, 65536, 0644), std::string("{}\n"));
        spoil(file);
        EXPECT_EQ(codeOf(Client::readBoundedRootResource(file, 65536, 0644)), "unsafeState");
    }
}

TEST(LifecycleDeclarations, CodeIdentityIsTheNormalisedDirectoryHashOfTheMakersCode) {
    platform::codesign::CodeInformation code;
    code.format = platform::codesign::CodeFormat::executable;
    code.identifier = "com.quenlith.product-lifecycle";
    code.teamIdentifier = "7QK2M5ZR9W";
    code.cdhash = std::string(20, '\x07');
    const std::initializer_list<std::string_view> ids = {"com.quenlith.policyd", "com.quenlith.product-lifecycle"};
    // A 20-byte directory hash is put through SHA-256, which gives 64 hex digits.
    EXPECT_EQ(Client::codeCDHash(code, ids), platform::crypto::sha256Hex(std::string(20, '\x07')));
    // A 32-byte directory hash is already 64 hex digits long once encoded, so it is used as it is.
    // Both lengths therefore end in the same form and can be compared as text.
    code.cdhash = std::string(32, '\x07');
    EXPECT_EQ(Client::codeCDHash(code, ids), platform::crypto::hexLower(std::string(32, '\x07')));

    // Copies the accepted identity and changes the team, leaving an identifier that is on the
    // list: a matching identifier is not enough without the matching team. The path is set because
    // the message starts with it.
    auto other = code;
    other.teamIdentifier = "A1B2C3D4E5";
    other.path = "/tmp/pkg/Resources/QuenlithProductLifecycle";
    EXPECT_EQ(codeOf(Client::codeCDHash(other, ids)), "unsafeState");
    // The refusal names the code, the identity it carries and the one expected, and what to do.
    EXPECT_EQ(Client::codeCDHash(other, ids).error().message,
              "/tmp/pkg/Resources/QuenlithProductLifecycle is signed with another identity: it carries "
              "\"com.quenlith.product-lifecycle\" of team A1B2C3D4E5, where this package's own code carries "
              "\"com.quenlith.policyd\" or \"com.quenlith.product-lifecycle\" of team 7QK2M5ZR9W. It is not this "
              "package's code: get the package again and run it again.");
    other.path.clear();
    other = code;
    other.identifier.reset(); // counts as ""
    EXPECT_EQ(codeOf(Client::codeCDHash(other, ids)), "unsafeState");
    other = code;
    other.identifier = "com.quenlith.app";
    EXPECT_EQ(codeOf(Client::codeCDHash(other, ids)), "unsafeState");
    // A default-constructed value carries no signing details and is refused like a foreign
    // identity.
    EXPECT_EQ(codeOf(Client::codeCDHash(platform::codesign::CodeInformation{}, ids)), "unsafeState");

    LifecycleFixture fixture;
    const auto program = fixture.root() / "pkg/com.quenlith.policyd";
    writeFile(program, readText("/bin/true"), 0755);
    fixture.sign(program, "com.quenlith.policyd");
    // Reads the hash through the signing interface on its own, to have an independent value to
    // compare with what the path overload of codeCDHash returns.
    const auto signedCode = fixture.signing().staticCode(program, platform::codesign::Validation::strict);
    ASSERT_TRUE(signedCode);
    EXPECT_EQ(Client::codeCDHash(fixture.signing(), program, {"com.quenlith.policyd"}), signedCode->cdhashHex());
    // The signature is intact here; the refusal comes only from the list of identifiers, which
    // does not contain the one the program was signed with.
    EXPECT_EQ(codeOf(Client::codeCDHash(fixture.signing(), program, {"com.quenlith.product-lifecycle"})), "unsafeState");
    appendTo(program, "x"); // no longer what was signed
    EXPECT_EQ(codeOf(Client::codeCDHash(fixture.signing(), program, {"com.quenlith.policyd"})), "unsafeState");
}

// A lifecycle build and the resources beside it.
struct Package {
    // Members are initialised in declaration order, and build is derived from resources, which is
    // derived from fixture. Moving fixture below them would make the paths read an object that
    // does not exist yet.
    LifecycleFixture fixture;
    fs::path resources = fixture.root() / "pkg/Resources";
    fs::path build = resources / "QuenlithProductLifecycle";

    // Creates only the directory. The tests install the build themselves, because they differ in
    // the seal and the signing identifier they need.
    Package() { makeDirectory(resources); }
    // The daemon and plist are short literals, so a test can state the expected hash as
    // digest("daemon") or digest("plist") without reading the files back.
    void serviceResources() const {
        writeFile(resources / "PolicyServiceLifecycle.json", canonicalLine(serviceDeclaration()));
        writeFile(resources / "com.quenlith.policyd", "daemon", 0755);
        writeFile(resources / "com.quenlith.policyd.plist", "plist");
    }
    void removalResources() const { writeFile(resources / "PolicyRemovalLifecycle.json", canonicalLine(removalDeclaration())); }
    // Runs the installed build as a program with the "descriptor" command, so installTestBuild
    // must have been called first. The returned JSON has "ok" and then either the descriptor's
    // fields or a "code". The legacy flag is passed as "1" or "0".
    Value load(bool legacy = false) const {
        return fixture.runTestBuild(build, {"descriptor", resources.string(), legacy ? "1" : "0"});
    }
    // Dereferences the result without a check, so it suits only a build signed as
    // com.quenlith.product-lifecycle, not the one signed as com.quenlith.policyd.
    std::string buildCDHash() const {
        return *Client::codeCDHash(fixture.signing(), build, {"com.quenlith.product-lifecycle"});
    }
};

// Reduces a reported result to the same words codeOf gives, so descriptor tests and direct calls
// share their expected strings.
std::string outcome(const Value& result) { return result.at("ok").get<bool>() ? "ok" : result.at("code").get<std::string>(); }

TEST(LifecycleDescriptor, ServiceAndRemovalPackages) {
    {
        Package p;
        p.serviceResources();
        p.fixture.installTestBuild(p.build, std::nullopt);
        const auto d = p.load();
        // An assertion and not an expectation, because the fields read below are present only in a
        // successful result; the dump shows the error otherwise.
        ASSERT_EQ(outcome(d), "ok") << d.dump();
        EXPECT_EQ(d["operation"], "update");
        EXPECT_EQ(d["packageIdentifier"], "com.quenlith.pkg.policy-service");
        EXPECT_EQ(d["build"], 47);
        // The hash covers the exact bytes written to disk, final line feed included.
        EXPECT_EQ(d["declarationSHA256"], digest(canonicalLine(serviceDeclaration())));
        EXPECT_EQ(d["daemonSHA256"], digest("daemon"));
        EXPECT_EQ(d["plistSHA256"], digest("plist"));
        EXPECT_EQ(d["clientCDHash"], p.buildCDHash());
        EXPECT_TRUE(d["productManifest"].is_null());
        EXPECT_EQ(d["productRemoval"], false);
    }
    {
        Package p;
        p.removalResources();
        p.fixture.installTestBuild(p.build, std::nullopt, "com.quenlith.policyd"); // the daemon as lifecycle client
        const auto d = p.load();
        ASSERT_EQ(outcome(d), "ok") << d.dump();
        EXPECT_EQ(d["operation"], "remove");
        EXPECT_EQ(d["packageIdentifier"], "com.quenlith.pkg.policy-removal");
        EXPECT_EQ(d["declarationSHA256"], digest(canonicalLine(removalDeclaration())));
        // A removal installs nothing, so the daemon and plist hashes are null rather than the hash
        // of empty content.
        EXPECT_TRUE(d["daemonSHA256"].is_null());
        EXPECT_TRUE(d["plistSHA256"].is_null());
    }
}

TEST(LifecycleDescriptor, RefusedResources) {
    const std::vector<std::pair<const char*, std::function<void(Package&)>>> cases = {
        {"both declarations", [](Package& p) { p.serviceResources(), p.removalResources(); }},
        {"no declaration", [](Package&) {}},
        {"a declaration of mode 0664",
         [](Package& p) { p.serviceResources(), ::chmod((p.resources / "PolicyServiceLifecycle.json").c_str(), 0664); }},
        {"a link in place of the declaration",
         [](Package& p) {
             p.serviceResources();
             // Moves the valid declaration out and links back to it, so its content still passes
             // and only the link can cause the refusal.
             fs::rename(p.resources / "PolicyServiceLifecycle.json", p.fixture.root() / "elsewhere.json");
             fs::create_symlink(p.fixture.root() / "elsewhere.json", p.resources / "PolicyServiceLifecycle.json");
         }},
        {"a daemon resource linked twice",
         [](Package& p) {
             p.serviceResources();
             // The extra name lies outside the resources directory, yet it raises the file's link
             // count, which is enough for a refusal. The single-link rule thus covers the daemon
             // as well as the declarations.
             fs::create_hard_link(p.resources / "com.quenlith.policyd", p.fixture.root() / "second");
         }},
        {"a build signed as another program",
         [](Package& p) {
             p.serviceResources();
             p.fixture.installTestBuild(p.build, std::nullopt, "com.quenlith.app");
         }},
    };
    for (const auto& [name, setUp] : cases) {
        SCOPED_TRACE(name);
        Package p;
        // Installed before setUp so that the last case can replace it with a build signed under
        // another identifier, while the other cases keep a good build.
        p.fixture.installTestBuild(p.build, std::nullopt);
        setUp(p);
        const auto d = p.load();
        EXPECT_EQ(outcome(d), "unsafeState") << d.dump();
    }
}

TEST(LifecycleDescriptor, AProductManifestDecidesAndTheDeclarationsBesideItAreIgnored) {
    Package p;
    const auto manifest = p.fixture.makeProductResources(p.resources);
    // Declarations beside the manifest are not read.
    writeFile(p.resources / "PolicyServiceLifecycle.json", "not a declaration");
    // A second declaration is added on purpose: without a manifest, a service and a removal
    // declaration together are refused, so success here shows that neither took part in the
    // decision.
    p.removalResources();
    const std::string bytes = canonicalLine(manifest);
    // The build is sealed with the digest of the manifest's canonical line, the same value the
    // descriptor later reports as declaration hash and manifest digest.
    p.fixture.installTestBuild(p.build, digest(bytes));

    const auto d = p.load();
    ASSERT_EQ(outcome(d), "ok") << d.dump();
    EXPECT_EQ(d["operation"], "update");
    EXPECT_EQ(d["packageIdentifier"], "com.quenlith.pkg.product");
    EXPECT_EQ(d["declarationSHA256"], digest(bytes));
    EXPECT_EQ(d["daemonSHA256"], manifest["daemon"]["sha256"]);
    EXPECT_EQ(d["plistSHA256"], manifest["launchd_plist"]["sha256"]);
    EXPECT_EQ(d["productManifest"]["digest"], digest(bytes));
    EXPECT_EQ(d["clientCDHash"], p.buildCDHash());

    // The same resources read in legacy mode describe the service package. The declaration hash
    // comes from the manifest's legacy field, not from the file beside it, which holds no
    // declaration.
    const auto legacy = p.load(true);
    ASSERT_EQ(outcome(legacy), "ok") << legacy.dump();
    EXPECT_EQ(legacy["packageIdentifier"], "com.quenlith.pkg.policy-service");
    EXPECT_EQ(legacy["declarationSHA256"], manifest["legacy_service_declaration_sha256"]);
}

TEST(LifecycleDescriptor, AProductRemovalNeedsTheSealedDigest) {
    const std::string bytes = canonicalLine(productRemovalDeclaration());
    {
        Package p;
        writeFile(p.resources / "PolicyProductRemoval.json", bytes);
        // Sealing the digest of the very bytes written is what makes this declaration acceptable;
        // the cases below change either the seal or the bytes.
        p.fixture.installTestBuild(p.build, digest(bytes));
        const auto d = p.load();
        ASSERT_EQ(outcome(d), "ok") << d.dump();
        EXPECT_EQ(d["operation"], "remove");
        EXPECT_EQ(d["packageIdentifier"], "com.quenlith.pkg.policy-removal");
        EXPECT_EQ(d["build"], 47);
        EXPECT_EQ(d["declarationSHA256"], digest(bytes));
        EXPECT_EQ(d["productRemoval"], true);
        EXPECT_TRUE(d["daemonSHA256"].is_null());
    }
    Value reordered = productRemovalDeclaration();
    // Only the order of the first two scopes changes; the set of scopes stays the same.
    std::swap(reordered["allowed_scopes"][0], reordered["allowed_scopes"][1]);
    struct Refused {
        const char* name;
        std::string bytes;
        std::optional<std::string> seal; // none: the unsealed placeholder
    };
    // The first two cases keep good bytes and spoil the seal. The last two seal the digest of
    // their own altered bytes, so the seal matches and the refusal must come from the content: a
    // space after "schema": or the swapped scopes. A matching seal does not replace the content
    // checks.
    const std::vector<Refused> refused = {
        {"another sealed digest", bytes, digest("other")},
        {"no seal", bytes, std::nullopt},
        {"sealed but not canonical", replaced(bytes, "\"schema\":2", "\"schema\": 2"),
         digest(replaced(bytes, "\"schema\":2", "\"schema\": 2"))},
        {"scopes in another order", canonicalLine(reordered), digest(canonicalLine(reordered))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Package p;
        writeFile(p.resources / "PolicyProductRemoval.json", c.bytes);
        p.fixture.installTestBuild(p.build, c.seal);
        EXPECT_EQ(outcome(p.load()), "unsafeState");
    }
}

TEST(LifecycleDescriptor, MaintenanceClaim) {
    PolicyLifecycleDescriptor d = serviceUpdateDescriptor();
    // With no kind given, the claim derives it from the descriptor: a plain update becomes
    // "service_update" and carries the hashes, the second argument and build 47.
    const auto service = d.maintenanceClaim(std::nullopt, 501);
    EXPECT_EQ(service, policy::PolicySettingsMaintenanceClaimV1("service_update", d.packageIdentifier, d.declarationSHA256,
                                                                d.clientCDHash, d.daemonSHA256, d.plistSHA256, 501, 47));
    // An explicit kind takes precedence over the one derived from the update operation.
    EXPECT_EQ(d.maintenanceClaim(policy::PolicyMaintenanceKind::corruptStateRepair, 0).kind(), "corrupt_state_repair");

    // An empty manifest is enough, since its presence alone turns the derived kind into
    // "product_update".
    d.productManifest = quenlith::lifecycle::PolicyProductManifest{};
    EXPECT_EQ(d.maintenanceClaim(std::nullopt, 501).kind(), "product_update");

    // The manifest from the step above is still set, so this also shows that a removal outranks
    // it: the kind is "service_remove", not "product_update". The hashes are cleared to match a
    // removal, which has no candidate daemon or plist.
    d.operation = Operation::remove;
    d.daemonSHA256.reset();
    d.plistSHA256.reset();
    const auto removal = d.maintenanceClaim(std::nullopt, 0);
    EXPECT_EQ(removal.kind(), "service_remove");
    // The candidate build is 0 although the update claim from this descriptor carried 47, because
    // a removal has no service build to put in place.
    EXPECT_EQ(removal.candidateServiceBuild(), 0);
    EXPECT_EQ(removal.candidateDaemonSHA256(), std::nullopt);
}

} // namespace
} // namespace quenlith::testing::lifecycle
