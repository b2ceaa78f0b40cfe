// No process of a program's user gets into a program of the product between its exec and its own first
// instruction. The programs a user runs are installed root-owned and execute-only, so the kernel makes
// them non-dumpable during the exec itself: a tracer of the user cannot attach to them and /proc/<pid>/mem
// cannot be opened for writing at any moment of their life.
//
// They are installed set-group-ID in the product's group as well: the kernel gives a process the group
// only at an exec it makes secure, and that is Guardian's proof that a process started as our program.
// Three more racers start each program so that the exec is not secure: as their own traced child
// (PTRACE_TRACEME, registers only), by seizing the launcher and following it through the exec, and with
// LD_AUDIT naming a library of the user's. Guardian's judgement of each such process (the proof its peer
// check and its scan's exemption both ask for, and the peer process checks) must take none for ours. Each
// start is judged when Guardian judges it, once the kernel has reported the exec finished; a start that
// cannot be judged fails the test rather than count as a refusal.
//
// A racer running as the test user starts each program of the installed application bundle itself
// (fork and exec, so it knows the pid) and, the moment the exec has gone through (a close-on-exec pipe
// reads its end), tries to attach with PTRACE_SEIZE and PTRACE_ATTACH and to write through
// /proc/<pid>/mem, again and again until the program is a moment into its life. The same racer against a
// readable copy of a program gets in, so its refusals are the installation's doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/user.h>

#include "platform/fs/at.hpp"
#include "platform/layout/installed_root.hpp"
#include "platform/proc/pidfd.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/xpc/peer_process_checks.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_program_proof.hpp"
#include "support/finished_execs.hpp"
#include "support/product_group.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlith::testing::TempRoot;
using quenlith::testing::TestUser;

// How many of the racer's starts it attached to, and wrote into.
struct RaceTally {
    int starts = 0;
    int attached = 0;
    int written = 0;
};

// The first private writable mapping of `pid`, when its map can be read at all (as the user, only
// while the process is dumpable): where a write through /proc/<pid>/mem is tried.
std::uint64_t firstWritableMapping(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos && line.compare(space + 1, 4, "rw-p") == 0) {
            return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        }
    }
    return 0;
}

// One start of `program` by the racer (this process, already the user), and its attempts on it.
void raceOnce(const stdfs::path& program, RaceTally& tally) {
    int execGone[2];
    if (::pipe2(execGone, O_CLOEXEC) != 0) {
        return;
    }
    const std::string path = program.string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(execGone[0]);
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(path.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(execGone[1]);
    if (child < 0) {
        ::close(execGone[0]);
        return;
    }
    // The write end closes as the exec replaces the child's image: the earliest moment it is the program.
    char byte = 0;
    while (::read(execGone[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(execGone[0]);
    ++tally.starts;
    bool attached = false;
    bool written = false;
    const std::string mem = "/proc/" + std::to_string(child) + "/mem";
    for (int attempt = 0; attempt < 400 && !(attached && written); ++attempt) {
        if (!attached) {
            const auto request = attempt % 2 == 0 ? PTRACE_SEIZE : PTRACE_ATTACH;
            attached = ::ptrace(request, child, nullptr, nullptr) == 0;
        }
        if (!written) {
            const int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                const auto address = firstWritableMapping(child);
                char value = 0;
                written = address != 0 && ::pread(fd, &value, 1, static_cast<off_t>(address)) == 1 &&
                          ::pwrite(fd, &value, 1, static_cast<off_t>(address)) == 1;
                ::close(fd);
            }
        }
    }
    tally.attached += attached ? 1 : 0;
    tally.written += written ? 1 : 0;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// `starts` starts of `program` by a racer running as `user`; none when the racer could not run.
std::optional<RaceTally> race(const TestUser& user, const stdfs::path& program, int starts) {
    int results[2];
    if (::pipe(results) != 0) {
        return std::nullopt;
    }
    const pid_t racer = ::fork();
    if (racer == 0) {
        ::close(results[0]);
        RaceTally tally;
        if (user.become()) {
            for (int i = 0; i < starts; ++i) {
                raceOnce(program, tally);
            }
        }
        (void)!::write(results[1], &tally, sizeof tally);
        ::_exit(0);
    }
    ::close(results[1]);
    RaceTally tally;
    const bool read = racer > 0 && ::read(results[0], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally);
    ::close(results[0]);
    if (racer > 0) {
        ::waitpid(racer, nullptr, 0);
    }
    if (!read || tally.starts != starts) {
        return std::nullopt;
    }
    return tally;
}

// 20 starts each by default; QUENLITH_TEST_RACE_STARTS asks for more on a run by hand.
int racedStarts() {
    const char* asked = std::getenv("QUENLITH_TEST_RACE_STARTS");
    const int starts = asked != nullptr ? std::atoi(asked) : 0;
    return starts > 0 ? starts : 20;
}

// How a racer of the user starts a program.
enum class StartKind {
    plain,            // fork and exec, as any start
    tracedFromExec,   // its own traced child (PTRACE_TRACEME), registers only, let go after its first system call
    seizedLauncher,   // a launcher of the user's seized before it execs the program, followed through the exec
    loaderAudit,      // LD_AUDIT naming a library of the user's
};

// What Guardian makes of one started process: whether the kernel vouches that it started as ours (the
// proof its peer check and its scan's exemption ask for), and whether it passes the transport's peer
// process checks (not traced, no loader variable, its own namespaces).
struct StartVerdict {
    bool proven = false;
    bool processChecksPass = false;
    bool takenForOurs() const { return proven && processChecksPass; }
};

// Guardian's judgement of `pid`; none when the process could not be looked at (its /proc folder, a pidfd,
// its start), which is no verdict.
std::optional<StartVerdict> judgeStart(pid_t pid, uid_t uid, gid_t group) {
    auto directory = quenlith::platform::fs::openDirectory("/proc/" + std::to_string(pid));
    auto pidfd = quenlith::platform::proc::openPidfd(pid);
    const auto ticks = quenlith::platform::proc::readStartTicks(pid);
    const auto start = ticks ? quenlith::platform::proc::startIdentityFromTicks(*ticks) : std::nullopt;
    if (!directory || !pidfd || !start) {
        return std::nullopt;
    }
    StartVerdict verdict;
    verdict.proven = quenlith::policyd::PolicyProgramProof::isProven(
        directory->get(), pid, group, quenlith::policyd::PolicyProgramProof::Forks::applicationInterface);
    const quenlith::platform::xpc::Peer peer(quenlith::platform::xpc::PeerIdentity{pid, uid, uid, *start},
                                              std::move(*pidfd), std::move(*directory));
    verdict.processChecksPass = quenlith::platform::xpc::checkPeerProcess(peer).has_value();
    return verdict;
}

// One start of `program` by the racer (this process, already the user) as `kind` says. The racer tells
// the test through `report`, in turn: the pid of the child it forked (-1: none), which waits before its
// exec until the test answers on `answer` that it listens for that exec; then, once the start is done,
// the same pid again (-1: the start failed). The started process is left as it is until the test answers
// again (it has judged it), then killed.
void startForJudgement(const stdfs::path& program, StartKind kind, const std::string& auditLibrary, int report,
                       int answer) {
    const auto tell = [report](pid_t pid) { (void)!::write(report, &pid, sizeof pid); };
    const auto awaitAnswer = [answer] {
        char byte = 0;
        while (::read(answer, &byte, 1) < 0 && errno == EINTR) {
        }
    };
    const std::string path = program.string();
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    if (kind == StartKind::loaderAudit) {
        environment.push_back("LD_AUDIT=" + auditLibrary);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int go[2];
    int execGone[2];
    // The started program's input, held open by the racer until it has been judged: a program that ends
    // with its input (the native-messaging host) stays for its judgement instead of ending at once, when
    // an ended process would show its credentials but no environment (no LD_AUDIT to see) and no
    // namespaces.
    int input[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(execGone, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
        tell(-1);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        ::close(execGone[0]);
        if (::dup2(input[0], STDIN_FILENO) != STDIN_FILENO) {
            ::_exit(126);
        }
        if (kind == StartKind::tracedFromExec && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(126);
        }
        if (kind == StartKind::seizedLauncher) {
            // A launcher of the user's is dumpable, as any process the user started from a file it may
            // read (this racer became the user by a change of ids, which left it not dumpable).
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            (void)!::write(execGone[1], "d", 1);
        }
        char byte = 0;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execve(path.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(go[0]);
    ::close(execGone[1]);
    ::close(input[0]);
    tell(child > 0 ? child : -1);
    pid_t started = -1;
    int status = 0;
    user_regs_struct registers {};
    if (child > 0) {
        awaitAnswer();
        switch (kind) {
        case StartKind::tracedFromExec:
            // Stopped at its exec: its registers are the tracer's; to its first system call, then let go.
            if (::write(go[1], "g", 1) == 1 && ::waitpid(child, &status, 0) == child && WIFSTOPPED(status) &&
                ::ptrace(PTRACE_GETREGS, child, nullptr, &registers) == 0 &&
                ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) == 0 && ::waitpid(child, &status, 0) == child &&
                WIFSTOPPED(status) && ::ptrace(PTRACE_GETREGS, child, nullptr, &registers) == 0 &&
                ::ptrace(PTRACE_DETACH, child, nullptr, nullptr) == 0) {
                started = child;
            }
            break;
        case StartKind::seizedLauncher:
            // Once the launcher is dumpable, it is seized.
            if (char byte = 0; ::read(execGone[0], &byte, 1) == 1 &&
                ::ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXEC)) == 0 &&
                ::write(go[1], "g", 1) == 1) {
                while (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
                    if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
                        if (::ptrace(PTRACE_GETREGS, child, nullptr, &registers) == 0 &&
                            ::ptrace(PTRACE_DETACH, child, nullptr, nullptr) == 0) {
                            started = child;
                        }
                        break;
                    }
                    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
                    ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
                }
            }
            break;
        case StartKind::plain:
        case StartKind::loaderAudit:
            if (::write(go[1], "g", 1) == 1) {
                char byte = 0;
                while (::read(execGone[0], &byte, 1) < 0 && errno == EINTR) {
                }
                started = child;
            }
            break;
        }
    }
    ::close(go[1]);
    ::close(execGone[0]);
    if (child > 0) {
        tell(started);
        awaitAnswer();
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(input[1]);
}

// How many of the starts of one kind Guardian would take for ours, and why; and the starts that could not
// be judged (a failure of the test, not a verdict), with the first one's reason.
struct JudgedTally {
    int starts = 0;
    int proven = 0;
    int processChecksPass = 0;
    int takenForOurs = 0;
    int unjudged = 0;
    std::string whyUnjudged;
};

// `starts` starts of `program` as `kind` by a racer running as `user`, each judged by this process (root)
// while the started process is there, as Guardian judges it: once the kernel has reported its exec, when
// its credentials and its environment are the new image's. The racer's close-on-exec pipe closes before
// either is in place. The error says why the racer could not run.
std::expected<JudgedTally, std::string> judgedStarts(const TestUser& user, const stdfs::path& program, StartKind kind,
                                                     int starts, gid_t group, const std::string& auditLibrary) {
    auto execs = quenlith::testing::FinishedExecs::listen();
    if (!execs) {
        return std::unexpected(execs.error());
    }
    int report[2];
    int answer[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) {
        return std::unexpected("no pipes to the racer");
    }
    const pid_t racer = ::fork();
    if (racer == 0) {
        ::close(report[0]);
        ::close(answer[1]);
        if (user.become()) {
            for (int i = 0; i < starts; ++i) {
                startForJudgement(program, kind, auditLibrary, report[1], answer[0]);
            }
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(answer[0]);
    JudgedTally tally;
    // The racer's next word; the exec reports are read meanwhile, so that the kernel drops none.
    const auto hear = [&](pid_t& pid) {
        return execs->waitReadable(report[0]) &&
               ::read(report[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
    };
    const auto unjudged = [&](const std::string& why) {
        if (tally.unjudged++ == 0) {
            tally.whyUnjudged = why;
        }
    };
    for (int i = 0; racer > 0 && i < starts; ++i) {
        pid_t forked = -1;
        if (!hear(forked)) {
            break;
        }
        if (forked <= 0) {
            unjudged("the racer could not start a process");
            continue;
        }
        // The child holds its pid and has not exec'd yet: a report of that pid so far was another process's.
        auto pidfd = quenlith::platform::proc::openPidfd(forked);
        execs->forgetEarlier();
        (void)!::write(answer[1], "l", 1);
        pid_t started = -1;
        if (!hear(started)) {
            break;
        }
        if (started != forked || !pidfd) {
            unjudged("the start failed");
        } else if (const auto finished = execs->waitFor(started, pidfd->get()); !finished) {
            unjudged(finished.error());
        } else if (const auto verdict = judgeStart(started, user.uid(), group); !verdict) {
            unjudged("the started process could not be looked at");
        } else {
            ++tally.starts;
            tally.proven += verdict->proven ? 1 : 0;
            tally.processChecksPass += verdict->processChecksPass ? 1 : 0;
            tally.takenForOurs += verdict->takenForOurs() ? 1 : 0;
        }
        (void)!::write(answer[1], "j", 1);
    }
    ::close(report[0]);
    ::close(answer[1]);
    if (racer > 0) {
        ::waitpid(racer, nullptr, 0);
    }
    if (tally.starts + tally.unjudged != starts) {
        return std::unexpected("the racer did not run");
    }
    return tally;
}

class ExecRace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the installation is root's and the racer a test user; these tests need root";
        }
        user_.emplace();
        // The application bundle as the build made it and the installer places it, modes kept (its
        // programs root's and execute-only, its libraries readable), where the user may reach it.
        stdfs::permissions(root_.path(), stdfs::perms(0755));
        application_ = root_.layout().resolve("/Applications/Quenlith.app");
        stdfs::create_directory(application_.parent_path());
        stdfs::permissions(application_.parent_path(), stdfs::perms(0755));
        stdfs::copy(QUENLITH_APPLICATION_BUNDLE, application_, stdfs::copy_options::recursive);
        for (const auto* program : {"Contents/MacOS/Quenlith", "Contents/Helpers/QuenlithNativeHost",
                                    "Contents/Library/LaunchServices/QuenlithUpdateHelper",
                                    "Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime"}) {
            quenlith::testing::installAsProductProgram(application_ / program, root_.layout());
        }
    }

    // The update helper as Guardian keeps it for a removal: root's copy in the product's group, set-group-ID
    // and execute-only, in root's folder of the user (mode 0711), from which it runs once the application is
    // gone.
    stdfs::path stagedHelper() const {
        const auto stages = root_.layout().resolve(std::string(quenlith::platform::layout::removalHelperCopies));
        const auto stage = stages / std::to_string(user_->uid());
        stdfs::create_directories(stage);
        stdfs::permissions(stages, stdfs::perms(0711));
        stdfs::permissions(stage, stdfs::perms(0711));
        stdfs::copy_file(application_ / "Contents/Library/LaunchServices/QuenlithUpdateHelper",
                         stage / "QuenlithUpdateHelper", stdfs::copy_options::overwrite_existing);
        quenlith::testing::installAsProductProgram(stage / "QuenlithUpdateHelper", root_.layout());
        return stage / "QuenlithUpdateHelper";
    }

    // Each program a user runs, as installed, and the staged helper.
    struct Row {
        const char* name;
        stdfs::path program;
    };
    std::vector<Row> installedPrograms() const {
        return {
            {"application", application_ / "Contents/MacOS/Quenlith"},
            {"runtime agent", application_ / "Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime"},
            {"native-messaging host", application_ / "Contents/Helpers/QuenlithNativeHost"},
            {"update helper", application_ / "Contents/Library/LaunchServices/QuenlithUpdateHelper"},
            {"update helper staged for a removal", stagedHelper()},
        };
    }

    TempRoot root_;
    std::optional<TestUser> user_;
    stdfs::path application_;
};

TEST_F(ExecRace, NoProcessOfTheUserAttachesToOrWritesIntoAnInstalledProgramFromItsExecOn) {
    const int starts = racedStarts();
    // The racer itself, on a readable copy of one of the programs: it gets in.
    const auto readable = root_.path() / "readable-helper";
    stdfs::copy_file(application_ / "Contents/Library/LaunchServices/QuenlithUpdateHelper", readable);
    stdfs::permissions(readable, stdfs::perms(0755));
    const auto open = race(*user_, readable, starts);
    ASSERT_TRUE(open) << "the racer did not run";
    EXPECT_GT(open->attached, 0) << "the racer never attached to a readable program";
    EXPECT_GT(open->written, 0) << "the racer never wrote into a readable program";

    const auto rows = installedPrograms();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto tally = race(*user_, row.program, starts);
        ASSERT_TRUE(tally) << "the racer did not run";
        EXPECT_EQ(tally->attached, 0) << "attached in " << tally->attached << " of " << starts << " starts";
        EXPECT_EQ(tally->written, 0) << "wrote in " << tally->written << " of " << starts << " starts";
        std::cout << row.name << ": " << tally->attached << " attached, " << tally->written << " written in "
                  << tally->starts << " starts" << std::endl;
    }
}


// The same installation against starts that are not secure: each runs our file without the product's
// group, or with a loader variable in its environment, and Guardian takes none of them for ours. Plain
// starts of the same files hold the group, so the refusals are the racers' doing.
TEST_F(ExecRace, NoTracedAuditedOrRacedStartOfAnInstalledProgramIsTakenForOurs) {
    const int starts = racedStarts();
    const auto group = quenlith::policyd::PolicyProductGroup::lookup(root_.layout());
    ASSERT_TRUE(group) << "the product's group of the test root";
    // The audit library is a file of the user's, where the user may write.
    const auto audit = root_.path() / "audit";
    stdfs::create_directory(audit);
    ASSERT_EQ(::chown(audit.c_str(), user_->uid(), user_->gid()), 0);
    const std::string auditLibrary = (audit / "libwriter.so").string();
    const auto rows = installedPrograms();
    const struct {
        const char* name;
        StartKind kind;
    } kinds[] = {
        {"a plain start", StartKind::plain},
        {"its own traced child (PTRACE_TRACEME, registers only)", StartKind::tracedFromExec},
        {"a seized launcher followed through the exec", StartKind::seizedLauncher},
        {"LD_AUDIT", StartKind::loaderAudit},
    };
    for (const auto& row : rows) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(row.name) + ", " + kind.name);
            const auto tally = judgedStarts(*user_, row.program, kind.kind, starts, *group, auditLibrary);
            ASSERT_TRUE(tally.has_value()) << tally.error();
            std::cout << row.name << ", " << kind.name << ": " << tally->proven << " holding the group, "
                      << tally->processChecksPass << " passing the process checks, " << tally->takenForOurs
                      << " taken for ours in " << tally->starts << " judged starts" << std::endl;
            EXPECT_EQ(tally->unjudged, 0) << tally->unjudged << " of " << starts
                                          << " starts could not be judged, the first as " << tally->whyUnjudged;
            switch (kind.kind) {
            case StartKind::plain:
                EXPECT_EQ(tally->proven, tally->starts) << "a plain start holds the product's group";
                break;
            case StartKind::tracedFromExec:
            case StartKind::seizedLauncher:
                EXPECT_EQ(tally->proven, 0) << "a traced start runs without the group";
                EXPECT_EQ(tally->takenForOurs, 0);
                break;
            case StartKind::loaderAudit:
                // The loader ignores the variable under a secure exec; its presence alone is refused.
                EXPECT_EQ(tally->processChecksPass, 0);
                EXPECT_EQ(tally->takenForOurs, 0);
                break;
            }
        }
    }
}

} // namespace
