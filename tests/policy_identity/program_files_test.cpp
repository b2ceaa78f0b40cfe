// What a process runs beside its image: the system's interpreter is known by what it holds, wherever
// a copy of it lies and whatever it is called; the scan resolves a process whose path says too little
// of what it runs; and the distribution's interpreter given a file of its user's runs that file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "identity_fixture.hpp"
#include "platform/fs/unique_fd.hpp"
#include "policy_identity/policy_program_files.hpp"
#include "policy_identity/policy_user_file.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

namespace {

// A signing root, the program files of its layout and the machine's interpreter.
class ProgramFiles : public ::testing::Test {
protected:
    // The error_code form of canonical makes a missing interpreter a skip instead of an exception,
    // and a skip raised in SetUp keeps the test body from running. Resolving the links gives the
    // path of the file itself.
    void SetUp() override {
        std::error_code ec;
        interpreter = stdfs::canonical("/lib64/ld-linux-x86-64.so.2", ec);
        if (ec) {
            GTEST_SKIP() << "no x86-64 interpreter at its usual places";
        }
    }
    // Must stay declared before `files`, which is built from this root's layout: members are
    // initialised in the order of their declaration.
    SigningRoot root;
    PolicyProgramFiles files{root.layout(), std::make_shared<quenlith::platform::codesign::FileDigestCache>()};
    stdfs::path interpreter;
};

// Takes the status from the same descriptor whose content is judged, so both describe one file
// even if the path changes. A file that can't be opened throws, so it can't pass for one that
// merely isn't the interpreter.
bool holdsInterpreter(PolicyProgramFiles& files, const stdfs::path& path) {
    quenlith::platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return files.isSystemInterpreterContent(fd.get(), status);
}

} // namespace

TEST_F(ProgramFiles, TheInterpreterIsKnownByWhatItHolds) {
    const auto copy = root.installProgram("home/user/bin/run-it", interpreter);
    const auto changed = root.installProgram("home/user/bin/changed", interpreter);
    // One byte more is the smallest change that keeps the whole original content as a prefix. The
    // temporary stream closes at the end of the statement, so the byte is written before the check
    // reads the file.
    std::ofstream(changed, std::ios::binary | std::ios::app) << '\0';
    struct Case {
        const char* name;
        stdfs::path file;
        bool interpreter;
    };
    const Case cases[] = {
        {"the interpreter itself", interpreter, true},
        {"a copy under another name", copy, true},
        {"a copy with a byte appended", changed, false},
        {"a program", root.installProgram("opt/tools/program"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(holdsInterpreter(files, c.file), c.interpreter) << c.name;
    }
}

TEST_F(ProgramFiles, AProcessWhosePathSaysTooLittleOfWhatItRunsIsResolved) {
    const auto program = root.installProgram("opt/tools/program");
    const auto other = root.installProgram("opt/tools/other");
    // Both programs are installed from the same default source; the added text makes this one
    // differ in content and in size.
    std::ofstream(other, std::ios::binary | std::ios::app) << "another program";
    const auto loader = root.installProgram("opt/tools/run-it", interpreter);
    const auto library = stdfs::canonical("/lib/x86_64-linux-gnu/libc.so.6");
    struct Case {
        const char* name;
        stdfs::path image;
        std::vector<std::string> arguments;
        std::vector<off_t> copiedSizes;
        bool resolved;
    };
    // The first and last rows start the same program with the same arguments: only the size handed
    // to the scan turns the answer from false to true. In the interpreter's row the image is the
    // loader, and the program is its first argument.
    const std::vector<Case> cases = {
        {"a program alone", program, {"sleep"}, {}, false},
        {"a program mapping a library", program, {"sleep", "--map", library.string()}, {}, false},
        {"a program mapping another program", program, {"sleep", "--map", other.string()}, {}, true},
        {"a program run by a copy of the interpreter", loader, {program.string(), "sleep"}, {}, true},
        {"a program of an installed program's size", program, {"sleep"}, {static_cast<off_t>(stdfs::file_size(program))},
         true},
    };
    for (const auto& c : cases) {
        auto child = startProcess(c.image, c.arguments);
        // A new memo for each case, so that nothing remembered of one process answers for the
        // next; the repeated looks at one process share it.
        PolicyProgramFiles::ScanMemo memo;
        // Mapped once it is set up: a sleeper maps before it waits.
        const bool answer = eventually([&] { return files.hidesWhatItRuns(child.pid(), AT_FDCWD, memo, c.copiedSizes) ==
                                                    c.resolved; },
                                       std::chrono::seconds(5));
        // `answer` says whether the scan came to agree with the expected value within five
        // seconds, not what the scan said.
        EXPECT_TRUE(answer) << c.name;
    }
}

TEST(UserFile, TheDistributionsInterpreterGivenAFileOfItsUsersRunsThatFile) {
    SigningRoot root;
    const auto home = root.path("home/user");
    root.makeFolders(home);
    ASSERT_EQ(::chown(home.c_str(), ownUser(), ownUser()), 0);
    // The command after the sleep keeps the shell from replacing itself with its last command, so
    // the process looked at is still the shell.
    const auto script = root.writeFile("home/user/window.sh", "sleep 100; exit 0\n");
    ASSERT_EQ(::chown(script.c_str(), ownUser(), ownUser()), 0);
    // The same text as the user's script, but not given to the user: what the script says can't
    // make the difference.
    const auto distributionScript = root.writeFile("usr/share/tool/tool.sh", "sleep 100; exit 0\n");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<stdfs::path> file;
    };
    const std::vector<Case> cases = {
        {"the user's script", {script.string()}, script},
        {"the user's script after an option", {"-e", script.string()}, script},
        {"a script of the distribution's", {distributionScript.string()}, std::nullopt},
        {"no file at all", {"-c", "sleep 100; exit 0"}, std::nullopt},
    };
    const auto shell = stdfs::canonical("/bin/sh");
    for (const auto& c : cases) {
        auto child = startProcess(shell, c.arguments);
        const auto process = PolicyProcessDirectory::open(child.pid());
        ASSERT_TRUE(process.has_value());
        const auto file = openUserFileRunBy(*process, ownUser());
        // Compares presence first; the details below are read only when both sides have a file,
        // since a mismatch is already reported here.
        EXPECT_EQ(file.has_value(), c.file.has_value()) << c.name;
        if (file && c.file) {
            EXPECT_EQ(file->path, c.file->string()) << c.name;
            EXPECT_EQ(file->source, PolicyImageSource::userFile) << c.name;
        }
    }
}
