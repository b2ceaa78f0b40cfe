/*
 * Tests the small language in which a code requirement is written: which texts parse, whether a
 * parsed one holds for given code, and that a text that does not parse ends in a refusal. The
 * evaluation tests fill in CodeInformation values by hand and ask isSatisfiedBy, so one property
 * can differ at a time without a signed file. Malformed texts go through the parser and then
 * through checkStaticCode on a properly signed program, and both must give the same error code.
 * The last test starts from an identifier and a team and parses the text generated from them.
 */
#include <gtest/gtest.h>

#include "platform/codesign/requirement.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "signing_fixture.hpp"

namespace {

namespace cs = quenlith::platform::codesign;
using quenlith::testing::codesign::SigningFixture;
using quenlith::testing::codesign::productRequirement;

// All three clauses are joined by "and", so a wrong team, a wrong identifier or a missing anchor
// is enough to fail. The kind of certificate is not asked about, which is why the
// development-signed daemon in the table still passes.
const std::string kServiceRequirement =
    R"(anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "com.quenlith.policyd")";
const std::string kDeveloperIDField = "certificate 1[field.1.2.840.113635.100.6.2.6]";
const std::string kApplicationField = "certificate leaf[field.1.2.840.113635.100.6.1.13]";

// The two field clauses make this stricter than kServiceRequirement: a development certificate
// with the right identifier and team meets the service form but fails this one, as the
// developmentDaemon and developmentHost rows show.
std::string developerIDRequirement(const std::string& identifier, const std::string& team) {
    return "anchor apple generic and identifier \"" + identifier + "\" and " + kDeveloperIDField + " and " +
           kApplicationField + " and certificate leaf[subject.OU] = \"" + team + "\"";
}

// A digest is binary and may hold zero bytes, so the string is built with an explicit length;
// built from the pointer alone it would end at the first zero byte.
std::string raw(std::string_view seed) {
    const auto digest = quenlith::platform::crypto::sha256(seed);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The cdhash is derived from the identifier alone, so two values with one identifier share it even
// when team or certificate kind differ. A row meant to fail on the cdhash therefore needs another
// identifier, as the row with the app's hash has.
cs::CodeInformation signedCode(const std::string& identifier, const std::string& team = "7QK2M5ZR9W",
                               cs::CertificateKind kind = cs::CertificateKind::developerIDApplication) {
    cs::CodeInformation code;
    code.format = cs::CodeFormat::executable;
    code.identifier = identifier;
    code.teamIdentifier = team;
    code.cdhash = raw(identifier);
    code.leafCertificate = cs::Certificate{"Developer ID Application: T (" + team + ")", team, kind, std::string(32, 'k')};
    code.anchor = cs::TrustAnchor{"Anchor", std::string(32, 'a')};
    return code;
}

// Code known by identifier, and perhaps team, without a trust anchor or a cdhash being filled in.
// With an empty team no leaf certificate is set, so a clause on the leaf's subject.OU has nothing
// to match and fails.
cs::CodeInformation vouched(const std::string& identifier, const std::string& team) {
    cs::CodeInformation code;
    code.vouched = true;
    code.identifier = identifier;
    if (!team.empty()) {
        code.teamIdentifier = team;
        code.leafCertificate = cs::Certificate{"Developer ID Application: Vendor (" + team + ")", team,
                                               cs::CertificateKind::developerIDApplication, {}};
    }
    return code;
}

// Carries the platform flag and no identifier. It meets "anchor apple" on the flag alone, while
// "identifier com.apple.Safari and anchor apple" fails on its first half.
cs::CodeInformation platformCode() {
    cs::CodeInformation code;
    code.platform = true;
    return code;
}

TEST(Requirement, EvaluationTable) {
    // The lengths catch an accidental edit of the texts. The fixed part is 86 characters, so a
    // 16-character identifier gives 102 and a 20-character one gives 106.
    ASSERT_EQ(kServiceRequirement.size(), 106u);
    ASSERT_EQ(productRequirement("com.quenlith.app").size(), 102u);
    ASSERT_EQ(productRequirement("com.quenlith.runtime").size(), 106u);

    const auto daemon = signedCode("com.quenlith.policyd");
    const auto app = signedCode("com.quenlith.app");
    // Differs from daemon in the team only, and the next one in the certificate kind only, so a
    // differing result can be traced to that one property.
    const auto foreignDaemon = signedCode("com.quenlith.policyd", "AAAAAAAAAA");
    const auto developmentDaemon = signedCode("com.quenlith.policyd", "7QK2M5ZR9W", cs::CertificateKind::development);
    const auto chrome = vouched("com.google.Chrome", "EQHXZ8M8AV");
    const auto chromium = vouched("org.chromium.Chromium", "");
    const auto nativeHost = signedCode("com.quenlith.app.native-host");
    const auto developmentHost =
        signedCode("com.quenlith.app.native-host", "7QK2M5ZR9W", cs::CertificateKind::development);
    const cs::CodeInformation unsignedCode;
    const auto system = platformCode();
    // cdhashHex gives 64 digits for the 32-byte hash. Either letter case must match, but a pin cut
    // to 40 digits, though it parses, must not match as a prefix.
    const std::string pin = " and cdhash H\"" + daemon.cdhashHex() + "\"";
    std::string upperPin = daemon.cdhashHex();
    for (auto& c : upperPin) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The identifier holds a quote and a backslash, which the requirement has to write as \" and
    // \\; the last row checks that parsing undoes both escapes.
    cs::CodeInformation quoted = signedCode("a\"b\\c");

    struct Row {
        std::string requirement;
        const cs::CodeInformation* code;
        bool satisfied;
    };
    // The two Chromium rows without a common prefix clause show the precedence. Unparenthesised,
    // the text reads as Chromium or (z and team Q) and holds on its first half; with the
    // parentheses moved, team Q is demanded of code that has no team, and it fails.
    const Row rows[] = {
        // The daemon's service requirement, and the product's own forms.
        {kServiceRequirement, &daemon, true},
        {kServiceRequirement, &developmentDaemon, true},
        {kServiceRequirement, &app, false},
        {kServiceRequirement, &foreignDaemon, false},
        {kServiceRequirement, &unsignedCode, false},
        {kServiceRequirement, &system, false},
        {kServiceRequirement, &chrome, false},
        {productRequirement("com.quenlith.app"), &app, true},
        {R"(identifier = "com.quenlith.app" and anchor apple generic)", &app, true},
        // A connection pinned to the verified code.
        {kServiceRequirement + pin, &daemon, true},
        {kServiceRequirement + " and cdhash H\"" + upperPin + "\"", &daemon, true},
        {kServiceRequirement + " and cdhash H\"" + app.cdhashHex() + "\"", &daemon, false},
        {kServiceRequirement + " and cdhash H\"" + daemon.cdhashHex().substr(0, 40) + "\"", &daemon, false},
        // The browser catalogue's forms.
        {"identifier com.google.Chrome and anchor apple generic", &chrome, true},
        {"identifier org.chromium.Chromium and anchor apple generic", &chromium, true},
        {"identifier com.google.Chrome and anchor apple generic", &chromium, false},
        {"identifier com.google.Chrome and anchor apple generic", &unsignedCode, false},
        {"identifier com.apple.Safari and anchor apple", &system, false},
        {"identifier com.apple.Safari and anchor apple", &chrome, false},
        {"anchor apple", &system, true},
        {"anchor apple", &daemon, false},
        {"anchor apple generic", &system, true},
        // The Developer ID form: vendors' browsers and the product's own adapters.
        {developerIDRequirement("com.google.Chrome", "EQHXZ8M8AV"), &chrome, true},
        {developerIDRequirement("com.google.Chrome", "UBF8T346G9"), &chrome, false},
        {developerIDRequirement("org.chromium.Chromium", "EQHXZ8M8AV"), &chromium, false},
        {developerIDRequirement("com.quenlith.app.native-host", "7QK2M5ZR9W"), &nativeHost, true},
        {developerIDRequirement("com.quenlith.app.native-host", "7QK2M5ZR9W"), &developmentHost, false},
        {"certificate root[field.1.2.840.113635.100.6.2.6]", &daemon, true},
        {"certificate 2[field.1.2.840.113635.100.6.2.6]", &daemon, false},
        {"certificate leaf[field.1.2.3]", &daemon, false},
        // Operators: "and" binds tighter than "or"; parentheses group.
        {R"(identifier "x" or identifier "com.quenlith.app")", &app, true},
        {R"((identifier "x" or identifier "com.quenlith.app") and anchor apple generic)", &app, true},
        {R"((identifier "x" or identifier "com.quenlith.app") and anchor apple)", &app, false},
        {R"(identifier "org.chromium.Chromium" or identifier "z" and certificate leaf[subject.OU] = "Q")", &chromium,
         true},
        {R"((identifier "org.chromium.Chromium" or identifier "z") and certificate leaf[subject.OU] = "Q")",
         &chromium, false},
        {"\tanchor apple generic\nand identifier \"com.quenlith.app\"  ", &app, true},
        {R"(identifier "a\"b\\c")", &quoted, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.requirement);
        auto requirement = cs::Requirement::parse(row.requirement);
        ASSERT_TRUE(requirement) << requirement.error().message;
        // The text is kept exactly as given, with its tabs, newlines and trailing spaces, not
        // rebuilt from the parsed form.
        EXPECT_EQ(requirement->text(), row.requirement);
        EXPECT_EQ(requirement->isSatisfiedBy(*row.code), row.satisfied);
    }
}

TEST(Requirement, MalformedRequirementsAreRefused) {
    // Nesting is limited: 32 parentheses must still parse and 33 must not, so the pair pins the
    // exact boundary.
    const std::string tooDeep = std::string(33, '(') + "anchor apple" + std::string(33, ')');
    const std::string deepEnough = std::string(32, '(') + "anchor apple" + std::string(32, ')');
    ASSERT_TRUE(cs::Requirement::parse(deepEnough));
    // Well formed apart from its length of 12 + 4090 + 1 = 4103 characters, so the length is what
    // gets it refused.
    const std::string tooLong = "identifier \"" + std::string(4090, 'a') + "\"";
    // Near misses of the valid forms: an odd number of hex digits, a hash without its H, a field
    // test with a comparison, an OU test without one, and operators with an operand missing.
    const std::string malformed[] = {
        "",
        "   ",
        "anchor",
        "anchor trusted",
        "anchor apple generics",
        "anchor H\"0000000000000000000000000000000000000000\"",
        "identifier",
        "identifier and",
        "identifier \"com.quenlith.app",
        R"(identifier "a\q")",
        "identifier \"a\nb\"",
        "cdhash H\"zz\"",
        "cdhash H\"abc\"",
        "cdhash \"" + std::string(64, '0') + "\"",
        "certificate leaf[subject.CN] = \"x\"",
        "certificate leaf[subject.OU]",
        "certificate leaf[subject.OU] \"7QK2M5ZR9W\"",
        "certificate leaf[field.1..2]",
        "certificate leaf[field.1.2] = \"x\"",
        "certificate middle[subject.OU] = \"x\"",
        "certificate leaf subject.OU = \"x\"",
        "(anchor apple",
        "anchor apple)",
        "()",
        "anchor apple and",
        "and anchor apple",
        "anchor apple or or identifier x",
        "anchor apple generic identifier \"x\"",
        "!anchor apple",
        "not anchor apple",
        "info[CFBundleVersion] = \"1\"",
        "entitlement[\"com.quenlith.x\"] exists",
        "anchor apple generic /* comment */",
        "anchor apple # comment",
        "designated => identifier x",
        "identifier \"x\" and identifier \"y\";",
        tooDeep,
        tooLong,
    };
    // The program is signed to meet kServiceRequirement, so a refusal in the loop comes from the
    // requirement text and not from the code.
    SigningFixture fixture;
    const auto path = fixture.root() / "opt/tools/com.quenlith.policyd";
    fixture.copyProbe(path);
    fixture.sign(path, "com.quenlith.policyd");
    const auto signing = fixture.signing();
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        auto requirement = cs::Requirement::parse(text);
        ASSERT_FALSE(requirement);
        EXPECT_EQ(requirement.error().code, cs::CodeSigningErrorCode::invalidRequirement);
        EXPECT_FALSE(requirement.error().message.empty());
        // A requirement that is not understood is a refusal, never a pass.
        auto checked = signing.checkStaticCode(path, text, cs::Validation::strict);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, cs::CodeSigningErrorCode::invalidRequirement);
    }
    // The control for the loop above: the same file passes once the requirement can be parsed.
    EXPECT_TRUE(signing.checkStaticCode(path, kServiceRequirement, cs::Validation::strict));
}

} // namespace

namespace {

TEST(Requirement, DesignatedRequirementOfIdentifierAndTeam) {
    const auto text = cs::designatedRequirement("com.example.Editor", "ABCDE12345");
    EXPECT_EQ(text, R"(identifier "com.example.Editor" and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")");
    const auto requirement = cs::Requirement::parse(text);
    ASSERT_TRUE(requirement.has_value());
    EXPECT_TRUE(requirement->isSatisfiedBy(signedCode("com.example.Editor", "ABCDE12345")));
    // The wrong team and the wrong identifier are tried separately, so dropping either clause from
    // the generated text would make one of these two lines fail.
    EXPECT_FALSE(requirement->isSatisfiedBy(signedCode("com.example.Editor", "7QK2M5ZR9W")));
    EXPECT_FALSE(requirement->isSatisfiedBy(signedCode("com.example.Other", "ABCDE12345")));
}

} // namespace
