/*
 * Checks the ticket stapled to a signed bundle: that adding it disturbs neither signature nor
 * hash, when it counts as valid, and how the stapler and the execution assessment answer. A ticket
 * binds a code hash and a team and is signed by an anchor, so a bundle is signed first and stapled
 * after. The library's verdict is compared with the exit status of both command-line tools, run
 * against the same root. The last test checks a bundle that was stapled during the build.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/codesign/notarisation_ticket.hpp"
#include "platform/codesign/signature_envelope.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "signing_fixture.hpp"

namespace {

using namespace quenlith::testing::codesign;
namespace cs = quenlith::platform::codesign;
namespace stdfs = std::filesystem;
using Code = cs::CodeSigningErrorCode;

class NotarisationTicket : public ::testing::Test {
protected:
    // Each test starts with a bundle that is signed but has no ticket.
    NotarisationTicket() : bundle(fixture.makeBundle("Quenlith", "com.quenlith.app")) {
        fixture.sign(bundle, "com.quenlith.app");
    }
    stdfs::path ticketPath() const { return bundle / std::string(cs::kBundleTicketPath); }
    // Computed afresh on each call, and dereferenced without a check, so it may be called only
    // while the bundle validates.
    std::string cdhash() const { return fixture.signing().staticCode(bundle, cs::Validation::strict)->cdhash; }
    // Runs the tool with the fixture's root, so it trusts the same anchors as the library calls
    // here.
    ToolResult xcrun(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command{QUENLITH_XCRUN_TOOL};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runTool(command, {"QUENLITH_ROOT=" + fixture.root().string()});
    }

    // Must be declared before bundle: members are initialised in the order of declaration, and the
    // constructor builds bundle with the fixture.
    SigningFixture fixture;
    stdfs::path bundle;
};

TEST_F(NotarisationTicket, StaplingLeavesTheSignatureAndStrictValidationAlone) {
    // Both values are taken before stapling, so that the bytes and the hash can be compared with
    // the state after it.
    const auto signatureBefore = readText(bundle / std::string(cs::kBundleSignaturePath));
    const auto cdhashBefore = cdhash();
    auto ticket = cs::stapleNotarisationTicket(bundle, fixture.anchor(), 1700000000);
    ASSERT_TRUE(ticket) << ticket.error().message;
    EXPECT_EQ(ticket->cdhash, cdhashBefore);
    EXPECT_EQ(ticket->teamIdentifier, kTeam);
    // The returned ticket and the file on disk must be the same document.
    EXPECT_EQ(readText(ticketPath()), cs::notarisationTicketDocument(*ticket));

    EXPECT_EQ(readText(bundle / std::string(cs::kBundleSignaturePath)), signatureBefore);
    // Neither level of strictness may take the ticket for an added file, and the hash must not
    // move.
    for (auto validation : {cs::Validation::strict, cs::Validation::strictWithNestedCode}) {
        auto code = fixture.signing().staticCode(bundle, validation);
        ASSERT_TRUE(code) << code.error().message;
        EXPECT_EQ(code->cdhash, cdhashBefore);
    }
    auto stapled = fixture.signing().stapledTicket(bundle, cs::Validation::strictWithNestedCode);
    ASSERT_TRUE(stapled) << stapled.error().message;
    EXPECT_EQ(*stapled, *ticket);
    // The main executable stands for its bundle here too.
    EXPECT_TRUE(fixture.signing().stapledTicket(bundle / "Contents/MacOS/Quenlith", cs::Validation::strict));

    // The ticket is the one extra name strict validation allows; anything else beside it is added.
    for (const char* extra : {"Contents/_CodeSignature/Ticket2", "Contents/_CodeSignature/CodeResources.old",
                              "Contents/Ticket"}) {
        // One extra file at a time, removed again at the end of the round, so that each refusal
        // belongs to the name being tested.
        writeFile(bundle / extra, "x");
        auto code = fixture.signing().staticCode(bundle, cs::Validation::strict);
        ASSERT_FALSE(code) << extra;
        EXPECT_EQ(code.error().code, Code::resourceAdded) << extra;
        stdfs::remove(bundle / extra);
    }

    // Signing again seals nothing of the ticket (same content, same cdhash), so it still holds.
    fixture.sign(bundle, "com.quenlith.app");
    EXPECT_TRUE(fixture.signing().stapledTicket(bundle, cs::Validation::strict));
}

// The ticket, and the execution assessment that requires it beside a Developer ID Application
// signature with a signing time (spctl answers 0 or 3).
TEST_F(NotarisationTicket, OnlyATicketForTheCurrentCodeFromATrustedAnchorHolds) {
    // This anchor is never installed in the root, so whatever it signs or issues is untrusted
    // there.
    const auto other = cs::generateAnchorKey("Not An Anchor");
    // A failed ASSERT in a lambda leaves just the lambda, not the test; the loop would carry on
    // and report the case as well.
    const auto staple = [&] { ASSERT_TRUE(cs::stapleNotarisationTicket(bundle, fixture.anchor())); };
    // The bundle already has a signature when a case runs, so signing again needs force. The
    // options are taken by value because identifier and force are filled in here.
    const auto signWith = [&](cs::SigningOptions options, const cs::SigningIdentity& identity) {
        options.identifier = "com.quenlith.app";
        options.force = true;
        ASSERT_TRUE(cs::signCode(bundle, identity, options));
    };
    struct Case {
        const char* name;
        // Runs on a freshly built and signed bundle that has no ticket yet.
        std::function<void()> arrange;
        std::optional<Code> ticket; // none: the ticket holds
        // Kept apart from the ticket result because a ticket can hold while the assessment still
        // refuses the bundle.
        int assessment;
    };
    // The lambdas refer to the bundle member and not to a copy, so they act on the bundle that the
    // loop puts in place for each case.
    const std::vector<Case> cases{
        {"stapled signed bundle", staple, std::nullopt, 0},
        {"no ticket", [] {}, Code::ticketMissing, 3},
        {"one byte changed after stapling",
         [&] {
             // The ticket still names the signed hash, so the error is the changed resource and
             // not the ticket.
             staple();
             flipByte(bundle / "Contents/Resources/greeting.txt", 0);
         },
         Code::resourceModified, 3},
        {"ticket of another cdhash",
         [&] {
             // The anchor and the team are right, so the 32-byte hash is the one thing that does
             // not match.
             writeFile(ticketPath(), cs::notarisationTicketDocument(cs::issueNotarisationTicket(
                                         fixture.anchor(), std::string(32, '\x5a'), kTeam, 1)));
         },
         Code::ticketInvalid, 3},
        {"ticket of another team",
         [&] {
             // Here the hash and the anchor are right and the team alone is wrong.
             writeFile(ticketPath(), cs::notarisationTicketDocument(
                                         cs::issueNotarisationTicket(fixture.anchor(), cdhash(), "AAAAAAAAAA", 1)));
         },
         Code::ticketInvalid, 3},
        {"ticket signed by a key that is no anchor",
         [&] { ASSERT_TRUE(cs::stapleNotarisationTicket(bundle, other)); }, Code::ticketInvalid, 3},
        {"ticket that is not a ticket", [&] { writeFile(ticketPath(), "{}"); }, Code::ticketInvalid, 3},
        {"ticket that is a folder", [&] { stdfs::create_directories(ticketPath()); }, Code::resourceAdded, 3},
        {"ticket that is a link",
         [&] {
             // The ticket's content stays genuine: it is moved aside and a link put in its place.
             // The refusal is therefore about the link.
             staple();
             stdfs::rename(ticketPath(), bundle / "Contents/Resources/ticket");
             stdfs::create_symlink("../Resources/ticket", ticketPath());
         },
         Code::unsafeEntry, 3},
        {"no signing time",
         [&] {
             // The ticket holds without a signing time, so stapler gives 0, while the assessment
             // asks for the time and gives 3.
             cs::SigningOptions options;
             options.withSigningTime = false;
             signWith(options, fixture.identity());
             staple();
         },
         std::nullopt, 3},
        {"a development certificate",
         [&] {
             // The same split: the ticket holds for code signed with this kind of certificate, but
             // the assessment refuses it.
             signWith({}, fixture.issue(kTeam, cs::CertificateKind::development));
             staple();
         },
         std::nullopt, 3},
        {"signed by an untrusted anchor",
         [&] {
             // Stapling succeeds here even though the signer is untrusted, and the ticket comes
             // from the right anchor. The later check must still refuse the signer.
             signWith({}, *cs::issueSigningIdentity(other, "Developer ID Application: Test (7QK2M5ZR9W)", kTeam));
             staple();
         },
         Code::untrustedSigner, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt from nothing, because cases leave changed files, folders or links behind that
        // would spoil the next one.
        stdfs::remove_all(bundle);
        bundle = fixture.makeBundle("Quenlith", "com.quenlith.app");
        fixture.sign(bundle, "com.quenlith.app");
        c.arrange();
        auto stapled = fixture.signing().stapledTicket(bundle, cs::Validation::strictWithNestedCode);
        if (c.ticket) {
            ASSERT_FALSE(stapled);
            EXPECT_EQ(stapled.error().code, *c.ticket) << stapled.error().message;
        } else {
            EXPECT_TRUE(stapled) << stapled.error().message;
        }
        // The stapler follows the ticket result alone: for the development certificate it gives 0
        // where the assessment below gives 3.
        EXPECT_EQ(xcrun({"stapler", "validate", bundle.string()}).status, c.ticket ? 1 : 0);
        const auto assessed = runTool({QUENLITH_SPCTL_TOOL, "--assess", "--type", "execute", "--verbose=4", bundle.string()},
                                      {"QUENLITH_ROOT=" + fixture.root().string()});
        EXPECT_EQ(assessed.status, c.assessment) << assessed.output;
    }
}

TEST_F(NotarisationTicket, UnsignedCodeAndSingleExecutablesCarryNoTicket) {
    const auto plain = fixture.makeBundle("Plain", "com.quenlith.plain");
    EXPECT_EQ(fixture.signing().stapledTicket(plain, cs::Validation::strict).error().code, Code::notSigned);
    // Unsigned code cannot be stapled, and the failed attempt must leave no ticket file behind.
    EXPECT_FALSE(cs::stapleNotarisationTicket(plain, fixture.anchor()));
    EXPECT_FALSE(stdfs::exists(plain / std::string(cs::kBundleTicketPath)));
    const auto helper = bundle / "Contents/Helpers/helper";
    // The error is ticketMissing and not notSigned: the helper has a signature of its own but no
    // ticket.
    EXPECT_EQ(fixture.signing().stapledTicket(helper, cs::Validation::strict).error().code, Code::ticketMissing);
}

TEST_F(NotarisationTicket, StaplerThroughXcrun) {
    const auto anchorFile = fixture.root() / "anchor.json";
    // The anchor's key document is what the stapler signs the ticket with, hence mode 0600.
    writeFile(anchorFile, cs::anchorKeyDocument(fixture.anchor()), 0600);

    // This has to run before the staple below, as it checks the answer for a signed bundle with no
    // ticket.
    auto missing = xcrun({"stapler", "validate", bundle.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find(bundle.string() + " does not have a ticket stapled to it.\n"), std::string::npos)
        << missing.output;

    auto stapled = xcrun({"stapler", "staple", "--anchor", anchorFile.string(), bundle.string()});
    EXPECT_EQ(stapled.status, 0) << stapled.output;
    EXPECT_EQ(stapled.output, "Processing: " + bundle.string() + "\nThe staple action worked!\n");
    auto valid = xcrun({"stapler", "validate", bundle.string()});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "Processing: " + bundle.string() + "\nThe validate action worked!\n");

    // Another root that does not trust the anchor rejects the same bundle.
    SigningFixture elsewhere;
    // The bundle and its path are unchanged; the root in the environment is the one difference
    // from the successful call above.
    auto untrusted = runTool({QUENLITH_XCRUN_TOOL, "stapler", "validate", bundle.string()},
                             {"QUENLITH_ROOT=" + elsewhere.root().string()});
    EXPECT_EQ(untrusted.status, 1);

    // A named anchor file that does not exist is a failed operation, status 1. The incomplete
    // command lines below give 2, the last of them because it staples without naming an anchor.
    EXPECT_EQ(xcrun({"stapler", "staple", "--anchor", (fixture.root() / "none.json").string(), bundle.string()}).status, 1);
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"altool"}, {"stapler"}, {"stapler", "validate"}, {"stapler", "staple", bundle.string()}}) {
        EXPECT_EQ(xcrun(arguments).status, 2);
    }
}

TEST(BuildStapling, TheBuildStaplesItsBundlesWithItsOwnAnchor) {
    quenlith::testing::TempRoot root;
    auto trust = cs::parseTrustFile(readText(QUENLITH_BUILD_TRUST_FILE));
    ASSERT_TRUE(trust) << trust.error();
    // The fresh root trusts just what the build's trust file lists, so the ticket has to come from
    // one of those anchors.
    ASSERT_TRUE(cs::installTrustAnchors(root.layout(), *trust));
    // The bundle is checked where the build left it, nested code included, so a file changed after
    // stapling would fail here.
    auto ticket = cs::CodeSigning(root.layout()).stapledTicket(QUENLITH_CODESIGN_PROBE_BUNDLE, cs::Validation::strictWithNestedCode);
    ASSERT_TRUE(ticket) << ticket.error().message;
    EXPECT_EQ(ticket->teamIdentifier, kTeam);
}

} // namespace
