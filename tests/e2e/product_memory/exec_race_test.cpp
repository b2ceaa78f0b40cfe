// No process of a program's user gets into a program of the product between its exec and its own first
// instruction. The programs a user runs are installed root-owned and execute-only, so the kernel makes
// them non-dumpable during the exec itself: a tracer of the user cannot attach to them and /proc/<pid>/mem
// cannot be opened for writing at any moment of their life.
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
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
        application_ = root_.path() / "Quenlith.app";
        stdfs::copy(QUENLITH_APPLICATION_BUNDLE, application_, stdfs::copy_options::recursive);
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

    // The update helper as Guardian stages it for a removal: root's execute-only copy in a folder of the
    // user's (mode 0700), from which it runs once the application is gone.
    const auto stage = root_.path() / "Quenlith-removal-stage";
    stdfs::create_directory(stage);
    ASSERT_EQ(::chown(stage.c_str(), user_->uid(), user_->gid()), 0);
    stdfs::permissions(stage, stdfs::perms(0700));
    stdfs::copy_file(application_ / "Contents/Library/LaunchServices/QuenlithUpdateHelper",
                     stage / "QuenlithUpdateHelper");
    stdfs::permissions(stage / "QuenlithUpdateHelper", stdfs::perms(0711));

    struct Row {
        const char* name;
        stdfs::path program;
    };
    const std::vector<Row> rows = {
        {"application", application_ / "Contents/MacOS/Quenlith"},
        {"runtime agent", application_ / "Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime"},
        {"native-messaging host", application_ / "Contents/Helpers/QuenlithNativeHost"},
        {"update helper", application_ / "Contents/Library/LaunchServices/QuenlithUpdateHelper"},
        {"update helper staged for a removal", stage / "QuenlithUpdateHelper"},
    };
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

} // namespace
