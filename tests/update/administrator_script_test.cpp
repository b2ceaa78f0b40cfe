// The two administrator scripts through the strict evaluator and the pkexec runner: the command
// arrives byte for byte, pkexec's answers map to the scripts' results, altered sources run nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/privileged/administrator_runner.hpp"
#include "platform/privileged/administrator_script.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::testing::update {
namespace {

namespace U = quenlith::update::QuenlithPackageUpdate;
namespace privileged = platform::privileged;
using policy::PolicyProductScope;

// No package of this size has to exist: the stub writes the command down without running it, and
// the scripts and the expected commands are built from this one value.
const storage::QuenlithManifestArtifact kArtifact{4096, std::string(64, 'a')};

// A pkexec that writes down what it was asked to run and answers with the status in "status".
class StubPkexec {
public:
    // The stub finds its own folder through $0, so what it records and the status it reads share
    // the temporary root. The command is written with a bare '%s' and no line feed added, which is
    // what lets the tests compare it byte for byte. The exit status is read at run time, so
    // answer() has to be called before a run.
    StubPkexec() {
        const auto stub = root_.path() / "pkexec";
        writeFile(stub,
                  "#!/bin/sh\n"
                  "dir=$(dirname \"$0\")\n"
                  "printf '%s\\n%s\\n' \"$1\" \"$2\" > \"$dir/program\"\n"
                  "printf '%s' \"$3\" > \"$dir/command\"\n"
                  "exit $(cat \"$dir/status\")\n");
        // A file made by ofstream has no execute permission, and without it the runner could not
        // start the stub.
        std::filesystem::permissions(stub, std::filesystem::perms(0755));
    }
    privileged::PkexecRunner runner() const { return privileged::PkexecRunner(root_.path() / "pkexec"); }
    void answer(int status) const { writeFile(root_.path() / "status", std::to_string(status)); }
    // An absent file means that nothing was run since the last forget(), which is different from a
    // run with an empty command.
    std::optional<std::string> command() const {
        if (!std::filesystem::exists(root_.path() / "command")) {
            return std::nullopt;
        }
        return readText(root_.path() / "command");
    }
    std::string program() const { return readText(root_.path() / "program"); }
    // Removing a file that is not there is no error, so this may be called before the first run.
    // The status and the recorded program stay.
    void forget() const { std::filesystem::remove(root_.path() / "command"); }

private:
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // stub started afterwards reads it.
    static void writeFile(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    TempRoot root_;
};

// `command` is what `source` has to carry once its literal is unescaped; `removal` picks the
// prompt and the result words to expect.
struct Wrapper {
    const char* name;
    std::string source;
    std::string command;
    bool removal;
};

// Source and expected command are built by separate calls from the same arguments, so a slip in
// the script's quoting shows as a difference. The order is fixed: the tests take the update as [0]
// and the removal as [1]. The space in the removal package's name puts the shell quoting to work.
std::vector<Wrapper> wrappers(const platform::layout::Layout& layout) {
    const std::filesystem::path update = "/home/alice/.local/share/Quenlith/cache/updates/7/Quenlith.pkg";
    const std::filesystem::path removal = "/tmp/Quenlith-removal-0b0e5c1a-2d3f-4a5b-9c8d-7e6f5a4b3c2d/Quenlith Maintenance.pkg";
    return {
        {"update", U::authorizationScript(update, kArtifact, 1000, layout).value(),
         U::installerShellCommand(U::installationCommand(update, kArtifact, 1000, std::nullopt, layout).value(), layout), false},
        {"removal", U::removalAuthorizationScript(removal, kArtifact, PolicyProductScope::productErase, layout, 1000).value(),
         U::installerShellCommand(
             U::installationCommand(removal, kArtifact, 1000, PolicyProductScope::productErase, layout).value(), layout),
         true},
    };
}

TEST(AdministratorScriptTest, TheWrappersCarryTheCommandByteForByte) {
    for (const auto& layout : {platform::layout::Layout(), platform::layout::Layout("/tmp/test root", "/tmp/test root/tools")}) {
        for (const auto& wrapper : wrappers(layout)) {
            SCOPED_TRACE(wrapper.name);
            const auto script = privileged::parseAdministratorScript(wrapper.source);
            // Stops here on a refused script, since the lines below dereference it.
            ASSERT_TRUE(script.has_value());
            EXPECT_EQ(script->command, wrapper.command);
            EXPECT_EQ(script->timeout, std::chrono::seconds(86400));
            EXPECT_EQ(script->prompt, wrapper.removal ? U::kRemovalPrompt : U::kUpdatePrompt);
            EXPECT_EQ(script->success, wrapper.removal ? "removed" : "installed");
        }
    }
    // At the default layout the script gets nothing beyond PATH, LANG and LC_ALL; under a test root
    // it learns where the root is.
    EXPECT_TRUE(wrappers(platform::layout::Layout())[0].command.starts_with(
        "/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C LC_ALL=C /bin/zsh -dfc 'set -eu\n"));
    // env -i empties the environment, so both values have to stand on the command line. Each
    // assignment is quoted as a whole; unquoted, the space in the root would split it into two
    // arguments.
    EXPECT_TRUE(wrappers(platform::layout::Layout("/tmp/test root", "/tmp/tools"))[0].command.starts_with(
        "/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C LC_ALL=C 'QUENLITH_ROOT=/tmp/test root' "
        "'QUENLITH_TOOL_DIR=/tmp/tools' /bin/zsh -dfc 'set -eu\n"));
}

TEST(AdministratorScriptTest, PkexecAnswersMapToTheScriptsResults) {
    const StubPkexec pkexec;
    auto runner = pkexec.runner();
    struct Row {
        int status;
        const char* update;
        const char* removal;
    };
    // 126 is pkexec's answer for a dismissed dialog and 127 for a refused authorization. 76 is the
    // one status that the two scripts report differently: a plain failure for the update,
    // "finalization-failed" for the removal.
    for (const auto& row : std::vector<Row>{{0, "installed", "removed"},
                                            {126, "cancelled", "cancelled"},
                                            {127, "failed", "failed"},
                                            {76, "failed", "finalization-failed"},
                                            {74, "failed", "failed"},
                                            {1, "failed", "failed"}}) {
        for (const auto& wrapper : wrappers(platform::layout::Layout())) {
            SCOPED_TRACE(std::string(wrapper.name) + " " + std::to_string(row.status));
            pkexec.answer(row.status);
            // Without this, a run that never reached the stub would pass on the command left by an
            // earlier round.
            pkexec.forget();
            EXPECT_EQ(privileged::executeAdministratorScript(wrapper.source, runner), wrapper.removal ? row.removal : row.update);
            EXPECT_EQ(pkexec.command(), wrapper.command);
            EXPECT_EQ(pkexec.program(), "/bin/sh\n-c\n");
        }
    }
}

TEST(AdministratorScriptTest, AnAlteredSourceRunsNothing) {
    const StubPkexec pkexec;
    // With status 0 a source that slipped through would answer "removed", so "failed" below can
    // come from the evaluator alone.
    pkexec.answer(0);
    auto runner = pkexec.runner();
    // The removal script is used because rows below edit its "removed" result and its test for 76.
    const std::string source = wrappers(platform::layout::Layout())[1].source;
    // Changes the first occurrence. If the text is not found, the expectation names it and
    // replace() then throws std::out_of_range, so a stale row cannot pass with an unaltered
    // source.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = source;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The rows stay close to the real source on purpose: a limit of 86401 seconds, two spaces less
    // of indentation or a result joined from two literals would mean much the same to a lenient
    // reader, and is refused all the same.
    const std::vector<std::pair<const char*, std::string>> altered{
        {"a trailing line feed", source + "\n"},
        {"a line before", "beep\n" + source},
        {"another statement after the command", replaced("\" with administrator privileges with prompt \"Quenlith",
                                                         "\" & \"x\" with administrator privileges with prompt \"Quenlith")},
        {"no administrator privileges", replaced(" with administrator privileges", "")},
        {"a longer time limit", replaced("with timeout of 86400 seconds", "with timeout of 86401 seconds")},
        {"no time limit", replaced("with timeout of 86400 seconds", "with timeout of 0 seconds")},
        {"an unknown escape", replaced("/usr/bin/env", "\\q/usr/bin/env")},
        {"an unterminated literal", replaced("\" with administrator privileges", " with administrator privileges")},
        {"another indentation", replaced("    try", "  try")},
        {"a computed result", replaced("return \"removed\"", "return \"re\" & \"moved\"")},
        {"a result that is no literal", replaced("return \"failed\"", "return messageText")},
        {"another error test", replaced("if errorNumber is 76", "if errorNumber > 76")},
        {"a raw carriage return", replaced("/usr/bin/env", "\r/usr/bin/env")},
        {"no end", source.substr(0, source.rfind('\n'))},
    };
    for (const auto& [name, text] : altered) {
        SCOPED_TRACE(name);
        EXPECT_EQ(privileged::executeAdministratorScript(text, runner), "failed");
        // Nothing calls forget() in this loop, so a single row that ran would leave its command
        // behind and fail the rows after it too.
        EXPECT_EQ(pkexec.command(), std::nullopt);
    }
    // The untouched source does run.
    EXPECT_EQ(privileged::executeAdministratorScript(source, runner), "removed");
    // This also shows that the stub was able to record a command all along, so the absent ones
    // above mean that nothing ran.
    EXPECT_TRUE(pkexec.command().has_value());
}

} // namespace
} // namespace quenlith::testing::update
