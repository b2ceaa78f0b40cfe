/*
 * Checks how an application name becomes the identity that a policy stores, and that the identity
 * fits the program once it runs. Most tests build a throwaway folder tree, look names up in it and
 * compare the answer with a digest or requirement computed separately. One starts the programs and
 * puts the daemon's resolver and matcher beside the looked-up identity. The last tests cover the
 * bounded file digest and the client call that carries an identity to a scripted daemon.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "client_fixture.hpp"
#include "identity_tree.hpp"
#include "platform/codesign/requirement.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/proc/child_process.hpp"
#include "policy_clients/application_identities.hpp"
#include "policy_clients/installed_applications.hpp"
#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policy_shared/domain/policy_process_matcher.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "support/eventually.hpp"
#include "support/text_file.hpp"

namespace quenlith::clients::test {
namespace {

using policy::PolicyProcessIdentity;
using policy::PolicySignedIdentity;
using policy::PolicyUnsignedIdentity;

constexpr uid_t kRoot = 0;

// Reads the file at the time of the call, so a test that changes or signs a program must do so
// before asking for the expected digest.
std::string digestOf(const stdfs::path& path) { return platform::crypto::sha256Hex(testing::readText(path)); }

// The designated requirement is built from the signing identifier and the team alone; the bundle
// identifier is carried beside it without affecting the requirement.
PolicyProcessIdentity signedAs(const std::string& bundleIdentifier, const std::string& identifier,
                               const std::string& team = kTeam) {
    return PolicySignedIdentity{bundleIdentifier, team, identifier, platform::codesign::designatedRequirement(identifier, team)};
}

TEST(InstalledApplicationsTest, LookupOrderNamesAndUnsafeNames) {
    IdentityTree tree;
    tree.bundle("Editor", "com.example.editor");
    tree.program("opt/editor/editor");
    tree.program("opt/other/other");
    tree.entry("editor", "Editor", tree.path("opt/editor/editor").string());
    tree.entry("writer", "Writer", tree.path("opt/other/other").string(), {}, "usr/local/share/applications");
    // Shares the name "Writer" with the entry under usr/local/share. The lookup below must answer
    // "writer", so that folder comes before the default one, while this entry stays reachable by
    // its file ID.
    tree.entry("writer-old", "Writer", tree.path("opt/editor/editor").string());
    tree.entry("quiet", "Quiet", tree.path("opt/other/other").string(), "NoDisplay=true\n");
    tree.entry("dot", ".Dot", tree.path("opt/other/other").string());
    // The next entries are near misses: an upper-case suffix, a plain file with the right suffix,
    // a symlink to a real bundle and a desktop file with an upper-case extension. Only "lower
    // case.app" counts as an application, even as an empty folder.
    tree.makeFolders(tree.path("opt/Shouting.APP"));
    tree.makeFolders(tree.path("opt/lower case.app"));
    tree.write("opt/File.app", "not a folder");
    stdfs::create_directory_symlink(tree.path("opt/Editor.app"), tree.path("opt/Linked.app"));
    tree.write("usr/share/applications/upper.DESKTOP", "[Desktop Entry]\nType=Application\nName=Upper\nExec=/opt/other/other\n");
    const auto layout = tree.layout();

    // A bundle of the applications folder comes before a desktop entry of the same name.
    const auto editor = findAppBundle(layout, kRoot, "Editor");
    ASSERT_TRUE(editor.has_value());
    EXPECT_EQ(editor->kind, InstalledApplication::Kind::bundle);
    EXPECT_EQ(editor->path, tree.path("opt/Editor.app"));
    // Desktop entries by Name= in folder order, or by file ID.
    EXPECT_EQ(findAppBundle(layout, kRoot, "Writer")->identifier, "writer");
    EXPECT_EQ(findAppBundle(layout, kRoot, "writer-old")->mainExecutable, tree.path("opt/editor/editor"));
    // NoDisplay keeps an entry out of the installedApps list below, but it can still be found by
    // name.
    EXPECT_EQ(findAppBundle(layout, kRoot, "Quiet")->identifier, "quiet");
    for (const char* absent : {"Linked", "File", "Shouting", "Upper", "editor.app", "Missing"}) {
        EXPECT_FALSE(findAppBundle(layout, kRoot, absent).has_value()) << absent;
    }
    // Several of these would reach something real if the check were missing: "../opt/Editor" leads
    // from the applications folder back to Editor.app, and ".Dot" has an entry. The explicit
    // length 7 keeps the NUL inside the last string, which would otherwise end at "Edi".
    for (const std::string& unsafe : {std::string(), std::string("../opt/Editor"), std::string("opt/Editor"),
                                     std::string(".Dot"), std::string(".."), std::string("Edi\0tor", 7)}) {
        EXPECT_FALSE(findAppBundle(layout, kRoot, unsafe).has_value()) << unsafe;
        EXPECT_EQ(PolicyApplicationIdentities(layout, kRoot).identity(unsafe).error(),
                  PolicyClientError::invalidIdentity(unsafe));
    }

    // Names are unique and in byte order, so "lower case" follows the capitals. Editor appears
    // once although a bundle and an entry carry it, and Writer once although two entries do.
    EXPECT_EQ(installedApps(layout, kRoot),
              (std::vector<std::string>{"Editor", "Writer", "lower case"}));
}

TEST(ApplicationIdentitiesTest, SignedBundlesUnsignedProgramsAndOrder) {
    IdentityTree tree;
    tree.bundle("Editor", "com.example.editor");
    const auto loose = tree.bundle("Loose", "com.example.loose", false);
    const auto viewer = tree.program("opt/viewer/viewer", "viewer");
    // The Exec path is written as seen from inside the tree, and the trailing %U is a
    // desktop-entry field code that must not become part of the program's path.
    tree.entry("org.example.Viewer", "Viewer", "/opt/viewer/viewer %U");
    const PolicyApplicationIdentities identities(tree.layout(), kRoot);

    const auto editorIdentity = signedAs("com.example.editor", "com.example.editor");
    const PolicyProcessIdentity viewerIdentity = PolicyUnsignedIdentity{digestOf(viewer)};
    const PolicyProcessIdentity looseIdentity = PolicyUnsignedIdentity{digestOf(loose / "Contents/MacOS/main")};
    EXPECT_EQ(identities.identity("Editor"), editorIdentity);
    EXPECT_EQ(identities.identity("Viewer"), viewerIdentity);
    EXPECT_EQ(identities.identity("org.example.Viewer"), viewerIdentity);
    EXPECT_EQ(identities.identity("Loose"), looseIdentity);

    // One identity per program whatever names it, sorted by canonicalSortKey whatever the order.
    const auto sorted = identities.identities({"Viewer", "Loose", "Editor", "org.example.Viewer", "Editor"});
    // Five names shrink to three identities: "Viewer" and "org.example.Viewer" lead to the same
    // program and so the same digest, and "Editor" is given twice.
    ASSERT_TRUE(sorted.has_value());
    std::vector<PolicyProcessIdentity> expected{editorIdentity, viewerIdentity, looseIdentity};
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.canonicalSortKey() < b.canonicalSortKey(); });
    EXPECT_EQ(*sorted, expected);
    EXPECT_EQ(identities.identities({"Editor", "Viewer", "Loose"}), sorted);
    // No names is a success with an empty list, not an error.
    EXPECT_EQ(identities.identities({}), std::vector<PolicyProcessIdentity>{});
    // The first name that fails ends the call.
    EXPECT_EQ(identities.identities({"Editor", "Nothing", "Viewer"}).error(), PolicyClientError::invalidIdentity("Nothing"));
}

TEST(ApplicationIdentitiesTest, CodeOfAnUntrustedSignerIsKnownByItsDigest) {
    IdentityTree tree;
    const auto bundle = tree.bundle("Stranger", "com.example.stranger", false);
    const auto elsewhere = platform::codesign::generateAnchorKey("Unknown Anchor");
    const auto theirs =
        platform::codesign::issueSigningIdentity(elsewhere, "Developer ID Application: Other (ABCDE12345)", "ABCDE12345").value();
    // The signature is well formed, but its chain ends in an anchor generated just for this test.
    // The program is then treated like unsigned code and known by its digest, instead of being
    // refused or given the signer's team.
    tree.sign(bundle, "com.example.stranger", &theirs);
    EXPECT_EQ(PolicyApplicationIdentities(tree.layout(), kRoot).identity("Stranger"),
              PolicyProcessIdentity(PolicyUnsignedIdentity{digestOf(bundle / "Contents/MacOS/main")}));
}

TEST(ApplicationIdentitiesTest, ProgramsThatCannotBeIdentified) {
    IdentityTree tree;
    tree.write("opt/tool/launch.sh", "#!/bin/sh\nexec /opt/tool/real \"$@\"\n", stdfs::perms(0755));
    tree.entry("scripted", "Scripted", "/opt/tool/launch.sh");
    tree.bundle("NoProgram", "com.example.none", false);
    stdfs::remove(tree.path("opt/NoProgram.app/Contents/MacOS/main"));
    tree.bundle("Piped", "com.example.piped", false);
    const auto pipe = tree.path("opt/Piped.app/Contents/MacOS/main");
    // mkfifo fails when the path already exists, so the regular program has to go first.
    stdfs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0755), 0);
    // Taken from Contents/MacOS, three steps up land in opt, outside Escaping.app, so the declared
    // executable leaves its own bundle.
    tree.bundle("Escaping", "com.example.escaping", false, "../../../bin/sleep");
    const PolicyApplicationIdentities identities(tree.layout(), kRoot);

    // The process of a script is its interpreter: its digest would never match what runs.
    EXPECT_EQ(identities.identity("Scripted").error(), PolicyClientError::invalidIdentity("Scripted"));
    // A FIFO fails at once instead of stalling the start.
    const auto started = std::chrono::steady_clock::now();
    // Opening a FIFO for reading normally blocks until a writer appears, hence the time limit
    // below. The error carries the program's path here and for the missing program, whereas a
    // script or an escaping path is reported under the application's name.
    EXPECT_EQ(identities.identity("Piped").error(), PolicyClientError::invalidIdentity(pipe.string()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(identities.identity("NoProgram").error(),
              PolicyClientError::invalidIdentity(tree.path("opt/NoProgram.app/Contents/MacOS/main").string()));
    EXPECT_EQ(identities.identity("Escaping").error(), PolicyClientError::invalidIdentity("Escaping"));
}

TEST(ApplicationIdentitiesTest, ABrowserEntryStandsForTheVouchedProgram) {
    IdentityTree tree;
    const auto chrome = tree.program("opt/google/chrome/chrome", "chrome");
    tree.write("usr/bin/google-chrome", "#!/bin/sh\nexec /opt/google/chrome/chrome \"$@\"\n", stdfs::perms(0755));
    tree.entry("google-chrome", "Google Chrome", "/usr/bin/google-chrome %U");
    const auto chromium = tree.program("usr/lib/chromium/chromium", "chromium");
    tree.write("usr/bin/chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n", stdfs::perms(0755));
    tree.entry("chromium", "Chromium", "/usr/bin/chromium %U");
    const PolicyApplicationIdentities identities(tree.layout(), kRoot);
    // The entry runs a shell wrapper, which alone would be refused like "Scripted" above. The
    // lookup answers for the browser program instead, with the vendor's team in the signed
    // identity.
    EXPECT_EQ(identities.identity("Google Chrome"), signedAs("com.google.Chrome", "com.google.Chrome", "EQHXZ8M8AV"));
    // A vendor without a team in the catalogue: the vouched program's digest.
    EXPECT_EQ(identities.identity("Chromium"), PolicyProcessIdentity(PolicyUnsignedIdentity{digestOf(chromium)}));
    // A browser program anyone could have replaced is vouched for by nobody: its wrapper is a script.
    stdfs::permissions(chrome.parent_path(), stdfs::perms(0777));
    // Only the folder's mode changed, not the program's: whoever can write a folder can swap the
    // files in it. The same identities object answered with a signed identity before, so this has
    // to be judged on each call and not remembered.
    EXPECT_EQ(identities.identity("Google Chrome").error(), PolicyClientError::invalidIdentity("Google Chrome"));
}

// The identity by name matches what the daemon's own resolver observes of that program running.
TEST(ApplicationIdentitiesTest, IdentitiesMatchTheDaemonsObservationOfTheRunningProgram) {
    IdentityTree tree;
    const auto editor = tree.bundle("Editor", "com.example.editor");
    const auto viewer = tree.program("opt/viewer/viewer", "viewer");
    tree.entry("viewer", "Viewer", "/opt/viewer/viewer");
    const auto chrome = tree.program("opt/google/chrome/chrome", "chrome");
    tree.write("usr/bin/google-chrome", "#!/bin/sh\nexec /opt/google/chrome/chrome \"$@\"\n", stdfs::perms(0755));
    tree.entry("google-chrome", "Google Chrome", "/usr/bin/google-chrome");
    const PolicyApplicationIdentities identities(tree.layout(), kRoot);
    const policyd::PolicyProcessIdentityResolver resolver(tree.layout());

    const std::pair<std::string, stdfs::path> programs[] = {
        {"Editor", editor / "Contents/MacOS/main"}, {"Viewer", viewer}, {"Google Chrome", chrome}};
    for (const auto& [name, program] : programs) {
        SCOPED_TRACE(name);
        const auto identity = identities.identity(name);
        ASSERT_TRUE(identity.has_value()) << identity.error().description();
        // The resolver is told which requirements to test the process against. For an unsigned
        // identity the set stays empty and the match has to rest on the digest.
        std::set<std::string> required;
        if (const auto* s = identity->asSigned()) {
            required.insert(s->designatedRequirement);
        }
        // The child must still be running when it is observed, so its argument has to keep it
        // alive beyond the polling below.
        auto child = platform::proc::spawnChild(program, {"30"});
        ASSERT_TRUE(child.has_value());
        std::optional<policy::PolicyProcessObservation> observation;
        // A new process can show its parent's executable until exec has replaced it, so an
        // observation counts only once its path is the expected program. EXPECT is used because an
        // ASSERT would leave the test before the child is killed.
        EXPECT_TRUE(testing::eventually([&] {
            observation = resolver.resolve(child->pid(), required);
            return observation && observation->executablePath == program.string();
        }));
        // Kill and reap come before the next ASSERT, which returns from the test on failure and
        // would leave the child behind.
        child->signal(SIGKILL);
        child->wait(std::chrono::seconds(10));
        ASSERT_TRUE(observation.has_value());
        EXPECT_TRUE(policy::PolicyProcessMatcher::matches(*observation, *identity));
    }
}

TEST(ApplicationIdentitiesTest, BoundedFileDigest) {
    IdentityTree tree;
    const auto file = tree.write("pkg/package.pkg", "package bytes");
    // The arguments are the file, the largest size accepted and the owner required. Owner 0 must
    // pass here, so the test has to create its files as root.
    const auto digest = sha256File(file, 1024, 0);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, (FileDigest{13, platform::crypto::sha256Hex("package bytes")}));
    // The limit is inclusive: "package bytes" has 13 bytes, so 12 refuses it and 13 accepts it.
    EXPECT_EQ(sha256File(file, 12, 0).error(), PolicyClientError::unavailable());
    EXPECT_TRUE(sha256File(file, 13, 0).has_value());
    EXPECT_EQ(sha256File(file, 1024, 1000).error(), PolicyClientError::unavailable()); // another owner

    const auto empty = tree.write("pkg/empty.pkg", "");
    // An empty file is refused although it is within the limit and has the right owner.
    EXPECT_EQ(sha256File(empty, 1024, 0).error(), PolicyClientError::unavailable());
    // From here on the file has two names and is refused for that, so the checks that expect a
    // digest of it must stay above this line.
    stdfs::create_hard_link(file, tree.path("pkg/second-name.pkg"));
    EXPECT_EQ(sha256File(file, 1024, 0).error(), PolicyClientError::unavailable());
    const auto link = tree.path("pkg/link.pkg");
    stdfs::create_symlink(empty, link);
    EXPECT_EQ(sha256File(link, 1024, 0).error(), PolicyClientError::unavailable());
    const auto fifo = tree.path("pkg/fifo.pkg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(sha256File(fifo, 1024, 0).error(), PolicyClientError::unavailable());
    EXPECT_EQ(sha256File(tree.path("pkg/missing.pkg"), 1024, 0).error(), PolicyClientError::unavailable());
}

TEST(PolicyClientApplicationTest, AddingAnApplicationSendsItsIdentityAndAnswersTheNewRevision) {
    ClientFixture fixture;
    const auto viewer = fixture.root.path() / "opt/viewer/viewer";
    stdfs::create_directories(viewer.parent_path());
    // A real binary is needed, since an entry that leads to a script has no identity.
    stdfs::copy_file("/bin/sleep", viewer);
    stdfs::create_directories(fixture.root.path() / "usr/share/applications");
    std::ofstream(fixture.root.path() / "usr/share/applications/viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=/opt/viewer/viewer\n";
    const std::string session = "3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b";
    auto client = fixture.client();

    EXPECT_EQ(client->addAllowedApplication("Nothing", session, 3).error(), PolicyClientError::invalidIdentity("Nothing"));
    // Viewer can be identified, so it is revision 0 that is refused. Both refusals happen before
    // the client connects, as the connection count shows.
    EXPECT_EQ(client->addAllowedApplication("Viewer", session, 0).error(), PolicyClientError::invalidIdentity("Viewer"));
    EXPECT_EQ(fixture.daemon.connections(), 0);

    // The replies are used in order. Both calls send revision 3: the first answer, 4, is greater
    // and is returned, while the second, 3, is not and becomes unavailable despite its ok code.
    fixture.daemon.sequence(S::addBlockedApplication,
                            {ScriptedDaemon::reply(ScriptedDaemon::result(policy::PolicyResultCode::ok, 4)),
                             ScriptedDaemon::reply(ScriptedDaemon::result(policy::PolicyResultCode::ok, 3))});
    EXPECT_EQ(client->addBlockedApplication("Viewer", session, 3), 4);
    const auto sent = fixture.daemon.lastArgument<policy::PolicyIdentityMutationRequestV1>(S::addBlockedApplication);
    ASSERT_TRUE(sent.has_value());
    const PolicyProcessIdentity identity = PolicyUnsignedIdentity{digestOf(viewer)};
    EXPECT_EQ(sent->identity().domainValue(), identity);
    // The request digest covers the request ID, the operation name, the session, the revision as
    // decimal text and the identity's sort key, in that order. The ID is read back from the
    // request because the test does not choose it.
    EXPECT_EQ(sent->canonicalRequestSHA256(),
              canonicalRequestDigest({sent->requestID(), "add_blocked_application", session, "3", identity.canonicalSortKey()}));
    // "ok" without a greater revision does not hold together.
    EXPECT_EQ(client->addBlockedApplication("Viewer", session, 3).error(), PolicyClientError::unavailable());
    // No reply is scripted for this operation, so the call ends as unavailable. The request still
    // reaches the daemon, and the lines below examine it.
    EXPECT_EQ(client->addAllowedApplication("Viewer", session, 3).error(), PolicyClientError::unavailable());
    const auto allowed = fixture.daemon.lastArgument<policy::PolicyIdentityMutationRequestV1>(S::addAllowedApplicationNormal);
    ASSERT_TRUE(allowed.has_value());
    // The operation name is part of the digest, so adding the same program to the other list under
    // the same session and revision needs its own name here.
    EXPECT_EQ(allowed->canonicalRequestSHA256(),
              canonicalRequestDigest({allowed->requestID(), "add_allowed_application_normal", session, "3",
                                      identity.canonicalSortKey()}));
}

} // namespace
} // namespace quenlith::clients::test
