// The protection-component packages a candidate carries, built with the package tool and signed by
// installer identities of the development anchor.
#include <sys/stat.h>

#include <tuple>

#include <gtest/gtest.h>

#include "helper_fixture.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/crypto/sha256.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "update_helper/component_verification.hpp"

namespace quenlith::update_helper {
namespace {

using testing::update_helper::HelperFixture;
namespace cs = platform::codesign;
using Json = platform::json::Value;

using testing::update_helper::canonicalLine;
using testing::update_helper::removalDeclaration;
using testing::update_helper::serviceDeclaration;

// Builds an install and a removal package around a signed daemon and checks what
// verifyComponentPackagePayloads makes of them. SetUp signs the daemons first, because descriptor
// and check read their bytes afterwards. A Packages value and an optional descriptor then go
// through check, which builds both packages, verifies them in a fresh workspace and returns "ok"
// or the refusal's message. Two further tests call the compatibility check and the strict integer
// readers directly, without packages.
std::string canonical(const Json& value) { return canonicalLine(value); }

// What the packages of one case hold; every field has the sound value by default.
struct Packages {
    // Raw bytes, packed exactly as given, so a case can carry a declaration that is not canonical.
    // Left empty, check packs the canonical form of the sound one.
    std::optional<std::string> serviceBytes;
    std::optional<std::string> removalBytes;
    // Added to the install package only; the removal package keeps its fixed list.
    std::vector<std::string> extraScripts;
    // Puts otherDaemon into the removal package while the install package keeps its own.
    bool separateRemovalDaemon = false;
    // Applies to the install package's signer alone; the removal package is signed by a separate
    // leaf from the fixture.
    std::string installTeam = "7QK2M5ZR9W";
    std::string installIdentifier = "com.quenlith.pkg.policy-service";
    // The daemon both packages carry (the sound one by default).
    std::optional<std::filesystem::path> daemon;
};

class Components : public ::testing::Test {
protected:
    // Must precede the daemon paths, which are initialised from its root.
    HelperFixture fixture;
    // Numbers the workspaces: the package table runs many checks on one fixture, and each needs a
    // folder without leftovers.
    int serial = 0;
    // All three daemons share one file name and are told apart by their parent folder, so a
    // difference in outcome can't come from the name.
    std::filesystem::path daemon = fixture.root() / "daemons/install/com.quenlith.policyd";
    std::filesystem::path otherDaemon = fixture.root() / "daemons/other/com.quenlith.policyd";
    // Signed by the maker's team, but as another program than the daemon.
    std::filesystem::path misnamedDaemon = fixture.root() / "daemons/misnamed/com.quenlith.policyd";
    // These exact bytes are both packed and hashed by descriptor(), so the two agree after an edit
    // here.
    std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>\n";

    // Writes, makes executable and signs each daemon, in that order. The other daemon comes from a
    // different program and so has different bytes; the misnamed one comes from the same program
    // as the sound one and differs in its signing identifier.
    void SetUp() override {
        for (const auto& [path, program, identifier] :
             {std::tuple{daemon, "/bin/true", "com.quenlith.policyd"}, std::tuple{otherDaemon, "/bin/false", "com.quenlith.policyd"},
              std::tuple{misnamedDaemon, "/bin/true", "com.quenlith.agent"}}) {
            HelperFixture::write(path, HelperFixture::read(program));
            ::chmod(path.c_str(), 0755);
            cs::SigningOptions options;
            options.identifier = identifier;
            // A fatal failure here keeps the test body from running, so no case is judged on an
            // unsigned daemon.
            ASSERT_TRUE(cs::signCode(path, fixture.developer(), options));
        }
    }

    // Describes the sound packages. The daemon's digest is read from disk at each call and so
    // covers the file as SetUp left it; calling this earlier would describe other bytes.
    storage::QuenlithProtectionComponentsDescriptor descriptor() const {
        storage::QuenlithProtectionComponentsDescriptor d;
        d.schema = 1;
        d.componentSet = 1;
        d.serviceBuild = 48;
        d.daemonSHA256 = platform::crypto::sha256Hex(HelperFixture::read(daemon));
        d.launchdPlistSHA256 = platform::crypto::sha256Hex(plist);
        d.policyProtocol = {1, 0, 0};
        d.acceptedPolicySchemas = {1};
        return d;
    }

    std::filesystem::path build(const std::string& identifier, const std::vector<std::pair<std::string, std::string>>& files,
                                const cs::SigningIdentity& identity) {
        return fixture.buildPackage(identifier, files, identity);
    }

    // Without a descriptor the sound one is used. A refusal returns its message at once; a success
    // must also carry the right binding before "ok" is returned, with mismatches reported as test
    // failures.
    std::string check(const Packages& p, std::optional<storage::QuenlithProtectionComponentsDescriptor> d = std::nullopt) {
        const auto installer = fixture.issue("Quenlith Development", cs::CertificateKind::developerIDInstaller);
        // Despite its name this is the maker's own team unless the case sets installTeam. Anchor
        // and certificate kind stay the same, so only the team can cause a refusal.
        const auto otherTeam = cs::issueSigningIdentity(fixture.anchor(), "Quenlith Other", p.installTeam,
                                                        cs::CertificateKind::developerIDInstaller);
        // Read once and packed into both packages, which makes their daemons identical by default.
        const std::string daemonBytes = HelperFixture::read(p.daemon.value_or(daemon));
        std::vector<std::pair<std::string, std::string>> install{
            {"PolicyServiceLifecycle.json", p.serviceBytes.value_or(canonical(serviceDeclaration()))},
            {"com.quenlith.policyd", daemonBytes},
            {"com.quenlith.policyd.plist", plist},
            {"postinstall", "#!/bin/sh\nexit 0\n"},
            {"preinstall", "#!/bin/sh\nexit 0\n"}};
        for (const auto& extra : p.extraScripts) {
            // A sixth file beside the five expected ones; the script itself is harmless, and its
            // presence alone opens the inventory.
            install.emplace_back(extra, "#!/bin/sh\nexit 0\n");
        }
        // Four files: unlike the install package, this one carries no launchd definition.
        const std::vector<std::pair<std::string, std::string>> removal{
            {"PolicyRemovalLifecycle.json", p.removalBytes.value_or(canonical(removalDeclaration()))},
            {"com.quenlith.policyd", p.separateRemovalDaemon ? HelperFixture::read(otherDaemon) : daemonBytes},
            {"postinstall", "#!/bin/sh\nexit 0\n"},
            {"preinstall", "#!/bin/sh\nexit 0\n"}};
        // Dereferenced because issueSigningIdentity, unlike fixture.issue, hands back a wrapped
        // result.
        const auto installPackage = build(p.installIdentifier, install, *otherTeam);
        const auto removalPackage = build("com.quenlith.pkg.policy-removal", removal, installer);
        const auto workspace = fixture.root() / ("workspace/" + std::to_string(++serial));
        std::filesystem::create_directories(workspace);
        auto binding = verifyComponentPackagePayloads(d ? *d : descriptor(), installPackage, removalPackage, workspace,
                                                      fixture.context());
        if (!binding) {
            return binding.error().message;
        }
        // The digest covers the declaration's bytes as packed, final line feed included, and not a
        // form parsed and written again.
        EXPECT_EQ(binding->declarationSHA256,
                  platform::crypto::sha256Hex(p.serviceBytes.value_or(canonical(serviceDeclaration()))));
        const cs::CodeSigning signing(fixture.layout());
        // Computed from the daemon on disk, independently of the packages, so it shows that the
        // binding names the very daemon that was packed.
        EXPECT_EQ(binding->clientCDHash, signing.staticCode(p.daemon.value_or(daemon), cs::Validation::strict)->cdhashHex());
        return "ok";
    }
};

// Takes its value by copy, so the caller's declaration stays sound. It replaces a key that exists,
// such as service_build, and adds one that doesn't, such as extra.
Json with(Json value, const std::string& key, Json replacement) {
    value[key] = std::move(replacement);
    return value;
}

TEST_F(Components, PackageTable) {
    const std::string serviceDisagrees = "candidate service lifecycle declaration disagrees with its descriptor";
    const std::string declarationInvalid = "candidate protection lifecycle declaration is invalid";
    // The same value with indentation: it parses alike, yet its bytes are not the canonical ones.
    auto spaced = serviceDeclaration().dump(1) + "\n";
    auto descriptorTwoSchemas = descriptor();
    // Lets the case with [2, 1] hold the same two members as the descriptor, so that only their
    // order differs.
    descriptorTwoSchemas.acceptedPolicySchemas = {1, 2};
    auto sixPaths = removalDeclaration();
    // Index 6 is the seventh path; six remain.
    sixPaths["removal_inventory"].erase(6);
    auto otherLaunchdDefinition = descriptor();
    // One added space changes the digest, while the packages still carry the plist without it.
    otherLaunchdDefinition.launchdPlistSHA256 = platform::crypto::sha256Hex(plist + " ");
    auto misnamedDescriptor = descriptor();
    // The digest is made to match on purpose. Otherwise the daemon would be refused for its bytes,
    // and the signing identifier would not be what the case tests.
    misnamedDescriptor.daemonSHA256 = platform::crypto::sha256Hex(HelperFixture::read(misnamedDaemon));
    // Replaces the whole protocol object, so a case must spell out each key it wants kept.
    const auto protocol = [](Json value) { return canonical(with(serviceDeclaration(), "protocol", std::move(value))); };
    // Fields a case doesn't name keep their sound defaults, so each refusal comes from the named
    // departure. Both 1.0 and true are refused where the integer 1 is expected. A further key in
    // the service declaration counts as disagreement with the descriptor, and in the removal
    // declaration as an invalid declaration.
    const struct {
        const char* name;
        Packages packages;
        std::optional<storage::QuenlithProtectionComponentsDescriptor> descriptor;
        std::string expected;
    } cases[] = {
        {"sound packages", {}, std::nullopt, "ok"},
        {"another team's installer leaf", {.installTeam = "AAAAAAAAAA"}, std::nullopt,
         "candidate protection package Installer identity is invalid"},
        {"an extra script", {.extraScripts = {"postupgrade"}}, std::nullopt,
         "candidate protection package inventory is not closed"},
        {"not canonical", {.serviceBytes = spaced}, std::nullopt, declarationInvalid},
        {"no final line feed", {.serviceBytes = *storage::QuenlithStrictJSON::canonicalData(serviceDeclaration())},
         std::nullopt, declarationInvalid},
        {"schema 1.0", {.serviceBytes = canonical(with(serviceDeclaration(), "lifecycle_schema", 1.0))}, std::nullopt,
         declarationInvalid},
        {"schema true", {.serviceBytes = canonical(with(serviceDeclaration(), "lifecycle_schema", true))}, std::nullopt,
         declarationInvalid},
        {"schemas [1, \"x\"] against [1]",
         {.serviceBytes = canonical(with(serviceDeclaration(), "accepted_policy_schemas", Json::array({1, "x"})))},
         std::nullopt, "ok"},
        {"schemas [2, 1] against [1, 2]",
         {.serviceBytes = canonical(with(serviceDeclaration(), "accepted_policy_schemas", Json::array({2, 1})))},
         descriptorTwoSchemas, serviceDisagrees},
        {"an extra service key", {.serviceBytes = canonical(with(serviceDeclaration(), "extra", 1))}, std::nullopt,
         serviceDisagrees},
        {"an extra removal key", {.removalBytes = canonical(with(removalDeclaration(), "extra", 1))}, std::nullopt,
         "candidate removal lifecycle declaration is invalid"},
        {"the six-path inventory", {.removalBytes = canonical(sixPaths)}, std::nullopt,
         "candidate removal lifecycle declaration is invalid"},
        {"another service build", {.serviceBytes = canonical(with(serviceDeclaration(), "service_build", 49))},
         std::nullopt, declarationInvalid},
        // A daemon built on its own has other bytes, which the descriptor's digest already refuses.
        {"a separately built removal daemon", {.separateRemovalDaemon = true}, std::nullopt,
         "candidate protection daemon disagrees with its descriptor"},
        {"the install package under the removal package's identifier",
         {.installIdentifier = "com.quenlith.pkg.policy-removal"}, std::nullopt,
         "candidate protection package identifier is invalid"},
        {"a launchd definition of other bytes than described", {}, otherLaunchdDefinition,
         "candidate launchd definition disagrees with its descriptor"},
        {"the described daemon, signed as another program", {.daemon = misnamedDaemon}, misnamedDescriptor,
         "candidate protection daemon disagrees with its descriptor"},
        {"a protocol range wider than described",
         {.serviceBytes = protocol({{"major", 1}, {"maximum_minor", 1}, {"minimum_minor", 0}})}, std::nullopt,
         serviceDisagrees},
        {"a protocol object with a further key",
         {.serviceBytes = protocol({{"major", 1}, {"maximum_minor", 0}, {"minimum_minor", 0}, {"patch", 0}})},
         std::nullopt, serviceDisagrees},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.packages, c.descriptor), c.expected) << c.name;
    }
}

// The components offer major 1, a minor range of 0 to 0 and schema 1. The candidate's four values
// match in the first call; the next two change one range bound and the schema in turn. The last
// shows that fitting values don't help when there is no binding.
TEST(ComponentTie, ProtocolRangeAndSchemaMustFitTheCandidate) {
    storage::QuenlithProtectionComponentsDescriptor d;
    d.policyProtocol = {1, 0, 0};
    d.acceptedPolicySchemas = {1};
    const CandidateLifecycleBinding binding{std::string(64, 'a'), std::string(64, 'b')};
    const std::string incompatible = "candidate protection components are incompatible with the application";
    EXPECT_TRUE(requireComponentsFitCandidate(d, binding, {1, 0, 0, 1}));
    EXPECT_EQ(requireComponentsFitCandidate(d, binding, {1, 0, 1, 1}).error().message, incompatible);
    EXPECT_EQ(requireComponentsFitCandidate(d, binding, {1, 0, 0, 2}).error().message, incompatible);
    EXPECT_EQ(requireComponentsFitCandidate(d, std::nullopt, {1, 0, 0, 1}).error().message, incompatible);
}

// The three arrays are read in step, so a new value needs an entry in each. The readers differ at
// 0, which only the nonnegative one takes. 2147483647 is the largest value accepted and 2147483648
// already gives nothing; 1.0, true and "1" are refused for their type.
TEST(StrictIntegers, OnlyIntegersInRange) {
    const Json values[] = {1, 0, -1, 2147483647, 2147483648LL, 1.0, true, "1"};
    const std::optional<std::int64_t> positive[] = {1, {}, {}, 2147483647, {}, {}, {}, {}};
    const std::optional<std::int64_t> nonnegative[] = {1, 0, {}, 2147483647, {}, {}, {}, {}};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(strictInteger(&values[i]), positive[i]) << values[i].dump();
        EXPECT_EQ(strictNonnegativeInteger(&values[i]), nonnegative[i]) << values[i].dump();
    }
    // A null pointer gives an empty result, so a caller may pass one without checking first.
    EXPECT_EQ(strictInteger(nullptr), std::nullopt);
}

} // namespace
} // namespace quenlith::update_helper
