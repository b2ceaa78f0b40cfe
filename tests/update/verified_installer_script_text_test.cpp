// The verified installer script and its administrator scripts as texts: exactly as reviewed, quoted
// so that no input changes what they do, and built only from sound inputs.
#include <gtest/gtest.h>

#include "platform/privileged/administrator_script.hpp"
#include "support/text_file.hpp"
#include "update/update_test_support.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::testing::update {
namespace {

namespace U = quenlith::update::QuenlithPackageUpdate;
using policy::PolicyProductScope;
using storage::QuenlithManifestArtifact;

// A sound description: the size lies between 1 and 4294967296, and the digest is 64 lowercase hex
// digits. The refusal cases below each spoil one part of it.
const QuenlithManifestArtifact kScriptArtifact{123456789, "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"};
const char* kUpdatePackage = "/home/alice/.local/share/Quenlith/cache/updates/42/Quenlith.pkg";
// The space in the file name makes the removal texts depend on quoting as well.
const char* kRemovalPackage = "/tmp/Quenlith-removal-6f1c1e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b/Quenlith Maintenance.pkg";

// Found from the source folder, so the working directory doesn't matter. The comparison is exact:
// a change to the script's wording, even in white space, needs the stored text changed with it.
std::string golden(const std::string& name) {
    return readText(std::filesystem::path(QUENLITH_SOURCE_DIR) / "tests/update/golden" / name);
}

// The texts at the default layout, each read through once by hand against what the script must do.
TEST(VerifiedInstallerScriptTextTest, MatchesTheReviewedTexts) {
    const platform::layout::Layout layout;
    EXPECT_EQ(U::installationCommand(kUpdatePackage, kScriptArtifact, 1000, std::nullopt, layout).value(), golden("update.sh"));
    // The name picks the stored text: "guardian_remove" is compared with
    // "removal-guardian_remove.sh".
    for (const auto& [scope, name] : std::vector<std::pair<PolicyProductScope, std::string>>{
             {PolicyProductScope::guardianRemove, "guardian_remove"},
             {PolicyProductScope::productRemove, "product_remove"},
             {PolicyProductScope::productErase, "product_erase"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(U::installationCommand(kRemovalPackage, kScriptArtifact, 1000, scope, layout).value(),
                  golden("removal-" + name + ".sh"));
    }
    // The administrator scripts carry the shell command inside a quoted literal, so these texts
    // also fix how the two layers of quoting combine.
    EXPECT_EQ(U::authorizationScript(kUpdatePackage, kScriptArtifact, 1000, layout).value(), golden("update.applescript"));
    EXPECT_EQ(U::removalAuthorizationScript(kRemovalPackage, kScriptArtifact, PolicyProductScope::guardianRemove, layout, 1000)
                  .value(),
              golden("removal-guardian_remove.applescript"));
}

TEST(VerifiedInstallerScriptTextTest, QuotesForTheShellAndForTheAdministratorScript) {
    struct Case {
        std::string text;
        std::string shell;
        std::string script;
    };
    // For the shell, only a single quote needs work: it closes the word, adds an escaped quote and
    // opens the word again, so it's becomes 'it'\''s'. The administrator script's literal instead
    // escapes backslash, double quote, carriage return and newline, and leaves the single quote
    // alone. Empty text still yields a pair of quotes, so it stays an argument.
    for (const auto& c : std::vector<Case>{
             {"plain", "'plain'", "\"plain\""},
             {"it's", "'it'\\''s'", "\"it's\""},
             {"say \"hi\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
             {"a\\b", "'a\\b'", "\"a\\\\b\""},
             {"a\rb", "'a\rb'", "\"a\\rb\""},
             {"a\nb", "'a\nb'", "\"a\\nb\""},
             {"\\\"\n'", "'\\\"\n'\\'''", "\"\\\\\\\"\\n'\""},
             {"", "''", "\"\""},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(U::shellQuote(c.text), c.shell);
        EXPECT_EQ(U::appleScriptQuote(c.text), c.script);
    }
}

// A path with a single quote stays one word: through the administrator script's literal, through
// /bin/sh reading the command and through zsh reading the script.
TEST(VerifiedInstallerScriptTextTest, APathWithQuotesStaysOneWordUnderRealShells) {
    // The root and the tools folder hold quotes and spaces too, since they reach the script
    // through the environment and need the same care as the package path.
    const platform::layout::Layout layout("/tmp/a root's folder", "/tmp/tools \"here\"");
    const std::string path = "/tmp/it's a \"package\" \\ here\n.pkg";
    const std::string script = U::installationCommand(path, kScriptArtifact, 1000, std::nullopt, layout).value();
    // Ties the probe to the real script: the path must appear there in the very quoting that the
    // probe uses, or the rest would prove nothing about it.
    ASSERT_NE(script.find("sysopen -r -o nonblock,nofollow -u 3 " + U::shellQuote(path) + "\n"), std::string::npos);
    // The script's own line, with its command swapped for one that prints its words.
    const std::string probe = "print -rl -- " + U::shellQuote(path) + " \"$QUENLITH_ROOT\" \"$QUENLITH_TOOL_DIR\"";
    // The probe takes the place of the whole script, so it passes through the same wrapping and
    // the same shells. "print -rl --" writes each word raw on a line of its own, which would show
    // a word that had been split.
    const std::string command = U::installerShellCommand(probe, layout);
    const auto decoded = platform::privileged::parseAdministratorScript(
        "with timeout of 10 seconds\n    try\n        do shell script " + U::appleScriptQuote(command) +
        " with administrator privileges with prompt \"p\"\n        return \"ok\"\n"
        "    on error messageText number errorNumber\n        return \"failed\"\n    end try\nend timeout");
    ASSERT_TRUE(decoded.has_value());
    // Parsing has to undo appleScriptQuote exactly, newline and backslash included, before the
    // command may be run.
    ASSERT_EQ(decoded->command, command);
    const auto ran = runShell(decoded->command);
    EXPECT_EQ(ran.status, 0) << ran.output;
    // Three words make four lines, because the path itself contains a newline.
    EXPECT_EQ(ran.output, path + "\n/tmp/a root's folder\n/tmp/tools \"here\"\n");
}

TEST(VerifiedInstallerScriptTextTest, BuildsOnlyFromSoundInputs) {
    const platform::layout::Layout layout;
    const std::string digest = kScriptArtifact.sha256;
    struct Case {
        const char* name;
        std::filesystem::path package;
        QuenlithManifestArtifact artifact;
        std::uint32_t owner;
        std::optional<PolicyProductScope> scope;
        bool accepted;
    };
    // The NUL is added as a single character; within a literal it would end the text, and the path
    // would be just "/tmp/a".
    std::string withNul = "/tmp/a";
    withNul += '\0';
    withNul += "b.pkg";
    std::string upper = digest;
    // Only the first digit changes, from '0' to 'F', so the length stays right and the letter's
    // case is what gets refused.
    upper[0] = 'F';
    // The sizes stand on both sides of each limit: 1 and 4294967296 are accepted, 0 and 4294967297
    // are not. Each refused case has a single fault, so a check that went missing would show up
    // under its name.
    for (const auto& c : std::vector<Case>{
             {"the largest package", kUpdatePackage, {4294967296, digest}, 1000, std::nullopt, true},
             {"one byte", kUpdatePackage, {1, digest}, 1000, std::nullopt, true},
             {"a removal", kUpdatePackage, kScriptArtifact, 1000, PolicyProductScope::productErase, true},
             {"one byte too many", kUpdatePackage, {4294967297, digest}, 1000, std::nullopt, false},
             {"no bytes", kUpdatePackage, {0, digest}, 1000, std::nullopt, false},
             {"negative bytes", kUpdatePackage, {-1, digest}, 1000, std::nullopt, false},
             {"an uppercase digest", kUpdatePackage, {1, upper}, 1000, std::nullopt, false},
             {"a short digest", kUpdatePackage, {1, digest.substr(1)}, 1000, std::nullopt, false},
             {"owner root", kUpdatePackage, kScriptArtifact, 0, std::nullopt, false},
             {"the update scope", kUpdatePackage, kScriptArtifact, 1000, PolicyProductScope::productUpdate, false},
             {"a relative path", "cache/Quenlith.pkg", kScriptArtifact, 1000, std::nullopt, false},
             {"an empty path", "", kScriptArtifact, 1000, std::nullopt, false},
             {"a path with NUL", withNul, kScriptArtifact, 1000, std::nullopt, false},
         }) {
        SCOPED_TRACE(c.name);
        const auto script = U::installationCommand(c.package, c.artifact, c.owner, c.scope, layout);
        EXPECT_EQ(script.has_value(), c.accepted);
        if (!c.accepted) {
            // One message serves all these faults, so it doesn't tell which input was wrong.
            EXPECT_EQ(script.error().description(), "The verified installer descriptor is invalid.");
        }
    }
    // 4294967296 bytes are 4096 blocks of 1048576, and the count is one more. The copy can thus
    // run past the expected size, which lets a longer source be noticed, yet it still ends after
    // 4097 blocks.
    EXPECT_NE(U::installationCommand(kUpdatePackage, {4294967296, digest}, 1000, std::nullopt, layout)
                  ->find("/bin/dd bs=1048576 count=4097 <&3"),
              std::string::npos);
    // The removal builder has its own message for the update scope, unlike installationCommand,
    // which reports it as an invalid descriptor.
    EXPECT_EQ(U::removalAuthorizationScript(kRemovalPackage, kScriptArtifact, PolicyProductScope::productUpdate, layout, 1000)
                  .error()
                  .description(),
              "Invalid removal scope.");
    // An owner of 0 is refused here as well, with the same message as from installationCommand.
    EXPECT_EQ(U::authorizationScript(kUpdatePackage, kScriptArtifact, 0, layout).error().description(),
              "The verified installer descriptor is invalid.");
}

} // namespace
} // namespace quenlith::testing::update
