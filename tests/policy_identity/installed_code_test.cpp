/*
 * Checks when installed product code is vouched for. Each table case builds the whole product
 * under a fresh root, spoils one thing and then runs the check, which either describes the program
 * or gives a reason. The reasons fall into three groups: "unsafe_installation" for the file's
 * owner, group, mode, links or absence, "code" for a signature, seal or requirement that does not
 * hold, and "unknown_program" for an identifier outside the product. The host lies inside the
 * application bundle, so whatever reseals both must sign the host first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "identity_fixture.hpp"
#include "policy_identity/policy_installed_code.hpp"
#include "policy_identity/policy_product_locations.hpp"

namespace {

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

// The installed native host (a single executable) and the installed application (a bundle), signed by
// the product's team, their programs execute-only; `spoil` then changes what the case is about.
struct InstalledCase {
    const char* name;
    std::string identifier;
    // Runs after the product is installed and before the check.
    std::function<void(const SigningRoot&)> spoil;
    std::string refusal; // empty: the check passes
};

const std::string kHostRelative = "opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost";
const std::string kApplicationProgram = "opt/Quenlith.app/Contents/MacOS/Quenlith";

// In 02711 the leading 2 is set-group-ID, which makes installProgram hand the file to the
// product's group; 711 lets root do everything and everyone else only execute.
void installProduct(const SigningRoot& root) {
    // The host first: the application's seal covers it as it is.
    root.installProgram(kHostRelative, IDENTITY_TEST_PROCESS, stdfs::perms(02711));
    root.sign(root.path(kHostRelative), std::string(PolicyProductLocations::nativeHostIdentifier));
    // Written before the bundle is signed, since a file added after sealing breaks the seal. Its
    // executable name must match the last part of kApplicationProgram.
    root.writeFile("opt/Quenlith.app/Contents/Info.plist", SigningRoot::infoPlist("com.quenlith.app", "Quenlith"));
    root.installProgram(kApplicationProgram, IDENTITY_TEST_PROCESS, stdfs::perms(02711));
    root.sign(root.path("opt/Quenlith.app"), "com.quenlith.app");
}

// Gives the host `mode` and seals it and the application again as they now are, so that only the
// mode tells the case apart.
std::function<void(const SigningRoot&)> hostResealedWithMode(unsigned mode) {
    // `mode` is captured by value because the function returned here runs long after this call
    // ends. In 0751, for example, the group digit 5 is read plus execute, so the group can read
    // the host while others can only run it.
    return [mode](const SigningRoot& root) {
        stdfs::permissions(root.path(kHostRelative), stdfs::perms(mode));
        root.sign(root.path(kHostRelative), std::string(PolicyProductLocations::nativeHostIdentifier));
        root.sign(root.path("opt/Quenlith.app"), "com.quenlith.app");
    };
}

TEST(InstalledCode, GuardianVouchesOnlyForExecuteOnlyRootCodeThatValidates) {
    const auto none = [](const SigningRoot&) {};
    const std::string host(PolicyProductLocations::nativeHostIdentifier);
    // Each refused case departs from the good installation in one respect, so its reason can be
    // put down to that. The first two cases show that the unspoiled product passes.
    const std::vector<InstalledCase> cases = {
        {"the installed host", host, none, ""},
        {"the installed application", "com.quenlith.app", none, ""},
        {"a readable host (0755)", host, hostResealedWithMode(0755), "unsafe_installation"},
        {"a host readable by its group (0751)", host, hostResealedWithMode(0751), "unsafe_installation"},
        {"a host only root may run (0700)", host, hostResealedWithMode(0700), "unsafe_installation"},
        {"an execute-only host that is not set-group-ID (0711)", host, hostResealedWithMode(0711),
         "unsafe_installation"},
        {"a set-group-ID host in root's group", host,
         [](const SigningRoot& root) {
             // On Linux a chown clears the set-group-ID bit of an executable, so the mode is set
             // again afterwards; otherwise this would repeat the 0711 case.
             ASSERT_EQ(::chown(root.path(kHostRelative).c_str(), 0, 0), 0);
             hostResealedWithMode(02711)(root);
         },
         "unsafe_installation"},
        {"a host in the product's group without its group existing", host,
         [](const SigningRoot& root) { quenlith::testing::removeProductGroup(root.layout()); }, "unsafe_installation"},
        {"a host owned by a user", host,
         [](const SigningRoot& root) { ASSERT_EQ(::chown(root.path(kHostRelative).c_str(), ownUser(), 0), 0); },
         "unsafe_installation"},
        {"a host with a second link", host,
         [](const SigningRoot& root) { stdfs::create_hard_link(root.path(kHostRelative), root.path("second-link")); },
         "unsafe_installation"},
        {"a host that is missing", host, [](const SigningRoot& root) { stdfs::remove(root.path(kHostRelative)); },
         "unsafe_installation"},
        {"an application whose seal no longer holds", "com.quenlith.app",
         [](const SigningRoot& root) { root.writeFile("opt/Quenlith.app/Contents/Resources/extra", "x"); }, "code"},
        {"a host signed by another team", host,
         [](const SigningRoot& root) {
             // The `false` picks the other team's identity; the installation itself stays as it
             // was, which moves the reason from "unsafe_installation" to "code".
             root.sign(root.path(kHostRelative), std::string(PolicyProductLocations::nativeHostIdentifier), false);
         },
         "code"},
        {"a program that is not the product's", "com.example.other", none, "unknown_program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so that no spoiled file reaches the next one.
        SigningRoot root;
        installProduct(root);
        // An ASSERT that fails inside `spoil` leaves only that function: the case still runs on,
        // but the test is reported as failed.
        c.spoil(root);
        const auto checked =
            PolicyInstalledCode::check(root.layout(), c.identifier, PolicyProductLocations::productRequirement(c.identifier));
        if (c.refusal.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            const auto program = PolicyInstalledCode::installedProgram(c.identifier);
            EXPECT_EQ(checked->signingIdentifier, c.identifier);
            // installedProgram names places on a real machine; the layout maps them under the
            // temporary root, where the check must have found them.
            EXPECT_EQ(checked->executable, root.layout().resolve(program.executable));
            EXPECT_EQ(checked->code, root.layout().resolve(program.code));
            // 64 characters is the length of a 32-byte digest in hex.
            EXPECT_EQ(checked->cdHash.size(), 64u);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.refusal);
        }
    }
}

// The requirement is the asker's: installed code that does not meet it, or a requirement that does
// not parse, is refused.
TEST(InstalledCode, TheAskersRequirementMustHold) {
    SigningRoot root;
    installProduct(root);
    const std::string host(PolicyProductLocations::nativeHostIdentifier);
    // The host passes with its own requirement first, so the refusals below can only come from the
    // requirement.
    EXPECT_TRUE(PolicyInstalledCode::check(root.layout(), host, PolicyProductLocations::productRequirement(host)));
    // A well-formed requirement for another identifier, one cut off after an opening parenthesis,
    // and one a single byte over the permitted length.
    for (const std::string& requirement :
         {PolicyProductLocations::productRequirement("com.quenlith.app"), std::string("anchor apple generic and ("),
          std::string(PolicyInstalledCode::maximumRequirementBytes + 1, ' ')}) {
        const auto checked = PolicyInstalledCode::check(root.layout(), host, requirement);
        // Only the first 80 characters go into the message, as the last requirement is longer than
        // the maximum.
        ASSERT_FALSE(checked) << requirement.substr(0, 80);
        EXPECT_EQ(checked.error(), "code");
    }
}

} // namespace
