// The helper's entry: argument forms, user checks, the parent check and the one-line failure report.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/proc/child_process.hpp"
#include "platform/proc/start_identity.hpp"
#include "support/process_image.hpp"
#include "support/runnable_copy.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "update_helper/helper_main.hpp"
#include "update_helper/staging_folder.hpp"

namespace quenlith::update_helper {
namespace {

// The user the entry runs as besides root: an account of this test process's own.
uid_t unprivilegedUser() { return quenlith::testing::processTestUser().uid(); }

// What one child run left behind. The status stays -1 when the pipes could not be made or the
// child died by a signal, which no exit code (0 to 255) can be mistaken for.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> driverCalls;
};

// Returns only at end of file, which comes once every write end of the pipe is closed, so the
// caller has to close its own copy first. A read error ends the loop too and gives back what had
// arrived.
std::string drain(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Runs the entry in a child process (as `uid`), its streams and driver calls captured.
Outcome runEntry(const std::vector<std::string>& arguments, const platform::layout::Layout& layout, uid_t uid) {
    // Driver calls get a pipe of their own, so the captured error stream holds nothing but what
    // the entry printed and can be compared whole.
    int out[2], err[2], calls[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(calls) != 0) {
        return {};
    }
    // Looked up before the fork. A user without an account entry gets a group with the same
    // number, for example 1234 and 1234.
    const auto* account = ::getpwuid(uid);
    const gid_t gid = account ? account->pw_gid : static_cast<gid_t>(uid);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Groups and group id go first, because after setuid the process no longer has the right
        // to change them. The step is skipped when the process already runs as that user. Exit 99
        // is a status no row of the table expects, so a failed change of user shows as a mismatch.
        if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(99);
        }
        // Only the two package modes are replaced by recorders. The apply mode gets its standard
        // services over the test layout, so the refusals seen for it come from the helper's own
        // code.
        HelperModes modes;
        modes.apply = ApplyServices::standard(layout);
        // The last word records which of the two removal entries was taken, so a resumed run that
        // was passed on as an initial one would fail the comparison.
        modes.resumeRemoval = [&](const std::filesystem::path& stage, bool initial) {
            const std::string line = "remove " + stage.string() + (initial ? " first\n" : " resumed\n");
            (void)::write(calls[1], line.data(), line.size());
            return 0;
        };
        // No row expects this line, as the install forms in the table are refused, so a recorded
        // install makes its row fail.
        modes.install = [&](const std::filesystem::path& manifest, const std::string& channel,
                            const std::function<bool()>&) {
            const std::string line = "install " + manifest.string() + " " + channel + "\n";
            (void)::write(calls[1], line.data(), line.size());
            return 0;
        };
        const int status = helperMain(arguments, modes);
        // The child leaves through _exit, which does not flush stdio and does not run the exit
        // handlers inherited from the test program. Without these flushes buffered text would be
        // lost.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(calls[1]);
    // The pipes are emptied before waitpid: a child blocked on a full pipe could not exit, and
    // waiting for it first would hang.
    Outcome outcome;
    outcome.out = drain(out[0]);
    outcome.err = drain(err[0]);
    std::string called = drain(calls[0]);
    // Cuts the record at each newline and drops the newline itself, so "remove /r/stage-fifo
    // resumed\n" becomes one entry without its line end. With nothing written the list stays
    // empty.
    for (std::size_t start = 0, end; (end = called.find('\n', start)) != std::string::npos; start = end + 1) {
        outcome.driverCalls.push_back(called.substr(start, end - start));
    }
    ::close(out[0]);
    ::close(err[0]);
    ::close(calls[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Gives each test its own root and a layout over it, with a stage that is a FIFO. An open of that
// stage for reading would wait for a writer, so a check that came too late would hang and not pass
// unnoticed.
class Entry : public ::testing::Test {
protected:
    testing::TempRoot root;
    // Built from root, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    platform::layout::Layout layout{root.path(), root.path() / "tools"};
    void SetUp() override {
        // Children that have become the test user must still be able to enter the root, which
        // needs search permission for others.
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        ::mkfifo((root.path() / "stage-fifo").c_str(), 0666);
    }
};

// Each row runs in a child of its own and is held to the exit status, the exact error text, an
// empty output and the driver calls. The test must be able to change users, so it needs root, and
// the rows for user 0 then simply keep the identity of the test process.
TEST_F(Entry, EachFormAndUserEndsWithOneLineOrTheDriver) {
    const std::string stage = (root.path() / "stage-fifo").string();
    const std::string invalidArguments = "[QuenlithUpdateHelper] update helper arguments or user identity are invalid\n";
    const std::string notFromApplication =
        "[QuenlithUpdateHelper] update request did not originate from the installed application\n";
    // The rows show how the target is compared: spelled with "/Contents/.." or "/./" it still gets
    // as far as the parent check, while the lower-case "quenlith.app" is refused earlier as an
    // invalid target.
    const std::string target = (root.path() / "opt/Quenlith.app").string();
    const std::string me = std::to_string(unprivilegedUser());
    // The test process forks the child, so this is the child's real parent. A row that passes it
    // is refused for some other reason, and the row that passes "1" is refused over the parent id.
    const std::string parent = std::to_string(::getpid());
    // The arguments begin with the program name, as in main. An empty list of calls means that the
    // entry stopped before it reached a recorder.
    const struct {
        std::vector<std::string> arguments;
        uid_t uid;
        int status;
        std::string err;
        std::vector<std::string> calls;
    } cases[] = {
        // Root is refused before the stage (a FIFO that would block an open) or the manifest is touched.
        {{"h", "--remove-package", stage}, 0, 1, "[QuenlithUpdateHelper] invalid removal user\n", {}},
        {{"h", "--resume-removal", stage}, 0, 1, "[QuenlithUpdateHelper] invalid removal user\n", {}},
        {{"h", "--install-package", stage, "stable"}, 0, 1, "[QuenlithUpdateHelper] invalid update user\n", {}},
        // The user, started by this test program rather than the installed application.
        {{"h", "--remove-package", stage}, unprivilegedUser(), 1, notFromApplication, {}},
        {{"h", "--install-package", stage, "stable"}, unprivilegedUser(), 1, notFromApplication, {}},
        {{"h", "--resume-removal", stage}, unprivilegedUser(), 0, "", {"remove " + stage + " resumed"}},
        // Anything else goes to the apply mode, which takes only its exact form.
        {{"h", "--install-package", stage, "stable", "extra"}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h", "--remove-package"}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h"}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h", "--apply", "a", "m", target, me}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h", "--apply", "a", "m", target, me, parent}, 0, 1, invalidArguments, {}},
        {{"h", "--apply", "a", "m", target, "0", parent}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h", "--apply", "a", "m", target, "+" + me, parent}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h", "--apply", "a", "m", target, std::to_string(unprivilegedUser() - 1), parent}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h", "--apply", "a", "m", target, me, "1"}, unprivilegedUser(), 1, invalidArguments, {}},
        {{"h", "--apply", "a", "m", target + "/Contents/..", me, parent}, unprivilegedUser(), 1, notFromApplication, {}},
        {{"h", "--apply", "a", "m", target + "/./", me, parent}, unprivilegedUser(), 1, notFromApplication, {}},
        {{"h", "--apply", "a", "m", root.path().string() + "/opt/quenlith.app", me, parent}, unprivilegedUser(), 1,
         "[QuenlithUpdateHelper] update target is invalid\n", {}},
    };
    for (const auto& c : cases) {
        const auto outcome = runEntry(c.arguments, layout, c.uid);
        // Joined only to name the failing row. The checks are EXPECT, so one bad row does not keep
        // the later ones from running.
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += a + " ";
        }
        EXPECT_EQ(outcome.status, c.status) << shown << c.uid;
        EXPECT_EQ(outcome.err, c.err) << shown << c.uid;
        // Refusals belong on the error stream; the output stream stays empty even when a driver
        // was reached.
        EXPECT_EQ(outcome.out, "") << shown;
        EXPECT_EQ(outcome.driverCalls, c.calls) << shown;
    }
}

// Adds real running programs to the root of Entry, because the parent check looks at a live
// process and the image it runs.
class Parent : public Entry {
protected:
    // Puts a copy of sleep where a bundle keeps its program, so the kernel reports that path as
    // the image of the process. copy_file throws when the target exists, so a bundle can be filled
    // only once unless its program is removed first.
    std::filesystem::path program(const std::filesystem::path& bundle) {
        const auto path = bundle / "Contents/MacOS/Quenlith";
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file("/bin/sleep", path);
        return path;
    }
    // Returns only after the new image is in place; until exec the child still shows the test
    // program's image and would be refused for that. The default argument lets the copied sleep
    // end by itself after thirty seconds at the latest.
    platform::proc::Child start(const std::filesystem::path& executable, std::vector<std::string> arguments = {"30"}) {
        auto child = platform::proc::spawnChild(executable, arguments);
        EXPECT_TRUE(child);
        // Until it runs the image (exec has happened once /proc shows it).
        EXPECT_TRUE(quenlith::testing::waitForImage(child->pid(), executable));
        return std::move(*child);
    }
};

// The first two programs have the same bytes and the same user and differ only in their path; the
// third is another program altogether. This way each refusal can be put down to one cause.
TEST_F(Parent, OnlyTheInstalledApplicationOfTheUserIsAccepted) {
    const auto installed = program(root.path() / "opt/Quenlith.app");
    const auto elsewhere = program(root.path() / "home/Quenlith.app");
    auto application = start(installed);
    auto copy = start(elsewhere);
    auto shell = start("/bin/sh", {"-c", "sleep 30"});
    const std::string refused = "update request did not originate from the installed application";

    // The children inherit the user of the test, so the owner matches here. The next inspection
    // asks about the same process for another user and must fail with the same text as a wrong
    // path does.
    auto identity = inspectParent(application.pid(), ::getuid(), layout);
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_TRUE(parentIsAlive(*identity));
    EXPECT_EQ(inspectParent(application.pid(), unprivilegedUser(), layout).error().message, refused);
    EXPECT_EQ(inspectParent(copy.pid(), ::getuid(), layout).error().message, refused);
    EXPECT_EQ(inspectParent(shell.pid(), ::getuid(), layout).error().message, refused);

    // Another process under the same id: the start time tells it apart.
    auto reused = *identity;
    // The remainder keeps the value between 0 and 999999 and still makes it differ: 41 becomes 42,
    // and 999999 becomes 0.
    reused.startMicroseconds = (reused.startMicroseconds + 1) % 1000000;
    EXPECT_FALSE(parentIsAlive(reused));

    // The wait reaps the process. A killed child that nobody has waited for keeps its entry in
    // /proc, so the check for a dead parent comes after it.
    application.signal(SIGKILL);
    application.wait();
    EXPECT_FALSE(parentIsAlive(*identity));
    for (auto* child : {&copy, &shell}) {
        child->signal(SIGKILL);
        child->wait();
    }
}

TEST_F(Parent, AReplacedImageIsRefused) {
    const auto installed = program(root.path() / "opt/Quenlith.app");
    auto application = start(installed);
    // The file is removed and then copied again, so the path holds the same bytes in a new file
    // while the process goes on running the removed one. Linux marks such an image with "
    // (deleted)" in /proc, so a comparison of the file's content alone would not notice the
    // change.
    std::filesystem::remove(installed);
    std::filesystem::copy_file("/bin/sleep", installed);
    EXPECT_FALSE(inspectParent(application.pid(), ::getuid(), layout));
    application.signal(SIGKILL);
    application.wait();
}


// The application is not dumpable, so a helper of its user may not read its image: Guardian reads it
// (the voucher stands in for Guardian's answer about the very process asked for), the helper holds the
// answer to the installed path, and with no answer the request is refused. The helper runs as the user
// in a child that reports each outcome.
TEST_F(Parent, AnApplicationThatIsNotDumpableIsCheckedThroughGuardian) {
    const uid_t user = unprivilegedUser(); // made before the children that become it
    const gid_t group = quenlith::testing::processTestUser().gid();
    // One byte on this pipe says that the application process has reached its final state. The
    // other pipe carries the helper's results back.
    int ready[2];
    int report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t application = ::fork();
    if (application == 0) {
        // Holds no end of the report, which the test reads to its end.
        ::close(report[0]);
        ::close(report[1]);
        if (::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 &&
            ::setresuid(user, user, user) == 0 &&
            ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) {
            (void)!::write(ready[1], "r", 1);
        }
        // Stays alive until it is killed. The loop is there because pause returns after a signal
        // that was handled.
        for (;;) {
            ::pause();
        }
    }
    // Ended with the test, whatever it asserts.
    const std::unique_ptr<void, std::function<void(void*)>> ended(reinterpret_cast<void*>(1), [application](void*) {
        ::kill(application, SIGKILL);
        ::waitpid(application, nullptr, 0);
    });
    ::close(ready[1]);
    char byte = 0;
    // The byte is sent only after the change of user and the prctl have succeeded, so the start
    // identity is taken from a process that is ready to be inspected.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto start = platform::proc::startIdentity(application);
    ASSERT_TRUE(start.has_value());
    // No program is put at this path. The application is a bare fork of the test, so acceptance
    // rests on the path that the voucher names.
    const std::string installed = layout.resolve(installedApplicationProgram).string();
    // Makes a voucher that answers with the given path. The path is captured by copy because the
    // parameter is gone once this call returns; the rest is captured by reference and has to
    // outlive the voucher.
    const auto answering = [&](std::string executable) -> platform::xpc::PeerVoucher {
        return [&, executable](const platform::xpc::PeerIdentity& peer, std::string_view identifier)
                   -> std::expected<platform::xpc::VouchedCode, std::string> {
            // Answers only for the very process and identifier expected, so a helper that asked
            // about another pid, another start or another name would be refused. An empty path is
            // how the test asks for a voucher without an answer.
            if (peer.pid != application || peer.startIdentity != *start || identifier != "com.quenlith.app" ||
                executable.empty()) {
                return std::unexpected(std::string("refused"));
            }
            return platform::xpc::VouchedCode{std::string(identifier), std::string(64, 'a'), executable, executable};
        };
    };
    const pid_t helper = ::fork();
    if (helper == 0) {
        std::string outcome;
        // When the change of user fails the outcome stays empty, and the comparison at the end
        // fails with it.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 &&
            ::setresuid(user, user, user) == 0) {
            // In order: no voucher, the installed path, the same path marked as deleted, and a
            // voucher that refuses. Only the second may be accepted, and the expected string at
            // the end follows this order.
            for (const auto& voucher : {platform::xpc::PeerVoucher{}, answering(installed),
                                        answering(installed + " (deleted)"), answering("")}) {
                outcome += inspectParent(application, user, layout, voucher) ? "accepted " : "refused ";
            }
        }
        (void)!::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[128];
    // The report may arrive in pieces, so it is read to end of file. That needs the test's own
    // write end closed first, as done above.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        outcome.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(helper, nullptr, 0);
    EXPECT_EQ(outcome, "refused accepted refused refused ");
    ::close(ready[0]);
    ::close(report[0]);
}

// The built program, run by the user in any mode, first settles what killed apply runs left beside
// the installed application: only its own folders of the exact naming that no live run holds.
TEST_F(Entry, TheProgramRemovesLeftoverStagingFoldersOfItsOwnBeforeItsMode) {
    namespace stdfs = std::filesystem;
    const auto opt = root.path() / "opt";
    stdfs::create_directories(opt);
    // Removing an entry takes write permission on the folder that holds it, so the user has to own
    // opt itself and not only the staging folders.
    ASSERT_EQ(::chown(opt.c_str(), unprivilegedUser(), unprivilegedUser()), 0);
    // Builds a small staged bundle and hands each of its levels to the given owner. A level left
    // to root would keep the user from emptying it, and a folder could then survive for the wrong
    // reason.
    const auto make = [&](const std::string& name, uid_t owner) {
        const auto folder = opt / name;
        stdfs::create_directories(folder / "Quenlith.app/Contents");
        std::ofstream(folder / "Quenlith.app/Contents/Info.plist") << "candidate";
        for (const auto& path : {folder, folder / "Quenlith.app", folder / "Quenlith.app/Contents",
                                 folder / "Quenlith.app/Contents/Info.plist"}) {
            EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
        }
        return folder;
    };
    // The only folder that meets every condition. The ones after it each miss one: the owner is
    // root, the hex digits are capitals, the folder is locked, or the name lacks the prefix.
    const auto stale = make(".quenlith-stage-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", unprivilegedUser());
    const auto othersOwn = make(".quenlith-stage-1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", 0);
    const auto otherNaming = make(".quenlith-stage-1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", unprivilegedUser());
    const auto inUse = make(".quenlith-stage-2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", unprivilegedUser());
    const auto elsewhere = make("elsewhere", unprivilegedUser());
    // The link has a fitting name and the right owner but leads to a folder that must stay. It may
    // neither be followed nor removed.
    const auto link = opt / ".quenlith-stage-3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    stdfs::create_directory_symlink(elsewhere, link);
    ASSERT_EQ(::lchown(link.c_str(), unprivilegedUser(), unprivilegedUser()), 0);
    // A run still working in its folder holds the folder's lock.
    const int held = ::open(inUse.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock belongs to this open descriptor and lasts until it is closed after the run, so the
    // program meets it for as long as it works.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const auto program = testing::executeOnlyCopy(UPDATE_HELPER_PROGRAM, root.path() / "programs");
    platform::proc::ChildOptions options;
    options.identity = platform::proc::ChildIdentity{unprivilegedUser(), unprivilegedUser(), {}};
    // The built program is a separate process that cannot be handed a Layout, so it learns the
    // test root and tool folder from these variables.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root.path().string(),
                                                   "QUENLITH_TOOL_DIR=" + (root.path() / "tools").string()};
    options.timeLimit = std::chrono::seconds(60);
    // The stage named here was never made, so the mode itself has nothing to remove. The test asks
    // that the program was started and has an exit, not which status it gave.
    const auto ran = platform::proc::runChild(program, {"--resume-removal", (root.path() / "no-stage").string()}, options);
    ASSERT_TRUE(ran.launched);
    ASSERT_TRUE(ran.exit);
    ::close(held);

    EXPECT_FALSE(stdfs::exists(stale));
    // Looks at the innermost file, so a folder that was only partly emptied fails as well.
    for (const auto& kept : {othersOwn, otherNaming, inUse, elsewhere}) {
        EXPECT_TRUE(stdfs::exists(kept / "Quenlith.app/Contents/Info.plist")) << kept;
    }
    EXPECT_TRUE(stdfs::is_symlink(link));
}

} // namespace
} // namespace quenlith::update_helper

namespace quenlith::update_helper {
namespace {

// The staging record a later run settles by: what is written reads back the same, and an "installed"
// mark is taken only as this helper writes it (true, and only once the bundles were exchanged).
TEST(SwapRecordText, InstalledIsWrittenOnlyWhenSetAndReadOnlyAsWritten) {
    // The last two values are exchanged and installed. This is a swap that was made but not yet
    // marked, so the encoded text must leave the key out altogether and not write it as false.
    SwapRecord record{100, 200, std::string(64, 'a'), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true, false};
    EXPECT_EQ(encodeSwapRecord(record).find("installed"), std::string::npos);
    EXPECT_EQ(decodeSwapRecord(encodeSwapRecord(record)), record);
    // The second round trip also covers a record without a transaction id.
    record.transactionID.reset();
    record.installed = true;
    const auto text = encodeSwapRecord(record);
    EXPECT_EQ(decodeSwapRecord(text), record);
    // Swaps one piece of the encoded text. If the piece is not there, replace throws on the failed
    // find, so a change in the encoding breaks the test and cannot leave it comparing unaltered
    // text.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        auto changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // The altered texts are still well-formed JSON, so their refusal comes from the rules of the
    // record: false and 1 are both turned down where only true is written.
    EXPECT_EQ(decodeSwapRecord(replaced("\"installed\":true", "\"installed\":false")), std::nullopt);
    EXPECT_EQ(decodeSwapRecord(replaced("\"installed\":true", "\"installed\":1")), std::nullopt);
    EXPECT_EQ(decodeSwapRecord(replaced("\"exchanged\":true", "\"exchanged\":false")), std::nullopt)
        << "installed without an exchange";

    // What a kept folder holds besides the record: entries of the folder itself, never the record, and
    // only once installed.
    record.kept = {{"Quenlith.app", std::string(64, 'b')}};
    const auto kept = encodeSwapRecord(record);
    EXPECT_EQ(decodeSwapRecord(kept), record);
    // Changes only the one kept entry in a text that otherwise reads back, so a refusal can be
    // laid to that entry.
    const auto keptAs = [&](std::string_view to) {
        auto changed = kept;
        const std::string from = "\"Quenlith.app\":\"" + std::string(64, 'b') + "\"";
        changed.replace(changed.find(from), from.size(), to);
        return decodeSwapRecord(changed);
    };
    // The record's own file name, a path below the folder, the parent folder, and a good name
    // whose digest is malformed.
    for (const auto* entry : {"\"swap.json\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"",
                              "\"a/b\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"",
                              "\"..\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"",
                              "\"Quenlith.app\":\"not a digest\""}) {
        EXPECT_EQ(keptAs(entry), std::nullopt) << entry;
    }
    // The kept entries are still set, so this record claims them without an installation. It can
    // be encoded, but reading it back must fail.
    record.installed = false;
    EXPECT_EQ(decodeSwapRecord(encodeSwapRecord(record)), std::nullopt) << "kept before the update is installed";
}

} // namespace
} // namespace quenlith::update_helper
