#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../e2e_fixture.hpp"
#include "platform/xpc/archive.hpp"
#include "support/eventually.hpp"

extern "C" char** environ;

namespace quenlith::testing::guardian::escapes {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;

// A path as one word of a shell script.
inline std::string shellWord(const stdfs::path& path) { return "'" + path.string() + "'"; }

// The machine's ELF interpreter, when it has the x86-64 one.
inline std::optional<stdfs::path> machineInterpreter() {
    std::error_code ec;
    const auto file = stdfs::canonical("/lib64/ld-linux-x86-64.so.2", ec);
    if (ec) {
        return std::nullopt;
    }
    return file;
}

// How a program is started: directly, or through an interpreter path.
struct Launch {
    std::string name;
    std::optional<stdfs::path> interpreter;
};

// The system's ELF interpreter installed under the system's root as a distribution installs it (a file
// under usr/lib owned by root, the usual paths /lib64/... and /lib/x86_64-linux-gnu/... leading to it,
// /lib being usr/lib), so that it is platform code to the daemon there, as the machine's interpreter is
// to a daemon whose root is "/". The ways to start a program: directly, and through each usual path.
inline std::vector<Launch> installInterpreter(GuardianSystem& system) {
    const auto interpreter = machineInterpreter();
    if (!interpreter) {
        return {};
    }
    const auto root = system.root();
    const auto file = root / "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
    for (const auto& folder : {root / "usr", root / "usr/lib", root / "usr/lib/x86_64-linux-gnu", root / "lib64"}) {
        stdfs::create_directories(folder);
        stdfs::permissions(folder, stdfs::perms(0755));
    }
    stdfs::copy_file(*interpreter, file, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(file, stdfs::perms(0755));
    if (!stdfs::exists(root / "lib")) {
        stdfs::create_directory_symlink("usr/lib", root / "lib");
    }
    stdfs::create_symlink("../usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", root / "lib64/ld-linux-x86-64.so.2");
    std::vector<Launch> out{{"directly", std::nullopt}};
    for (const char* path : {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}) {
        out.push_back({std::string("through ") + path, root / stdfs::path(path).relative_path()});
    }
    return out;
}

// Starts `program` with `arguments` as the test user (through the launch's interpreter when it has
// one) and waits at most `limit` for it to end.
inline ProgramEnd runAsUser(GuardianSystem& system, const Launch& launch, const stdfs::path& program,
                            std::vector<std::string> arguments, std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    if (launch.interpreter) {
        arguments.insert(arguments.begin(), program.string());
    }
    auto child = system.startAsUser(launch.interpreter ? *launch.interpreter : program, arguments);
    ProgramEnd end;
    end.exit = child.wait(limit);
    end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!end.exit) {
        child.signal(SIGKILL);
        child.wait();
    }
    return end;
}

inline bool endedBy(const ProgramEnd& end, int signal) {
    return end.exit && !end.exit->exited && end.exit->signal == signal;
}

inline std::string describe(const ProgramEnd& end) {
    if (!end.exit) {
        return "still running after " + std::to_string(end.after.count()) + " ms";
    }
    const std::string how = end.exit->exited ? "exited " + std::to_string(end.exit->status)
                                             : "signal " + std::to_string(end.exit->signal);
    return how + " after " + std::to_string(end.after.count()) + " ms";
}

// One tick of the daemon's enforcement; a start another way may end that much after the direct start,
// and a loaded machine adds its own delays to both.
inline constexpr std::chrono::milliseconds kTick{600};
inline constexpr std::chrono::milliseconds kSlack{1400};

// Every start ended by `signal`, within a tick of the first (the direct start).
inline void expectLikeTheDirectStart(const std::vector<ProgramEnd>& ends, int signal) {
    ASSERT_FALSE(ends.empty());
    for (const auto& end : ends) {
        EXPECT_TRUE(endedBy(end, signal)) << describe(end);
        EXPECT_LE(end.after, ends.front().after + kTick + kSlack) << describe(end);
    }
}

// Whether `end` ended, but later than a tick after `direct`.
inline bool endedLateAfter(const ProgramEnd& direct, const ProgramEnd& end) {
    return end.exit.has_value() && end.after > direct.after + kTick + kSlack;
}

// One row of a timed table: `run` (which prints its row), and when it ended late against `direct`, once
// more, the second end being the one judged. A machine busy with other work now and then holds the
// program or the daemon up for a second or two (a build beside the tests), which no scan can make up
// for; a start the daemon does not know in time is late both times, and one it does not know at all
// never ends.
template <class Run>
ProgramEnd againIfLate(const ProgramEnd* direct, Run&& run) {
    ProgramEnd end = run();
    if (direct && endedLateAfter(*direct, end)) {
        std::printf("late once (%s), run again\n", describe(end).c_str());
        end = run();
    }
    return end;
}

// `run`'s end timed from its start, or from `display`'s last accept during the run when that came later:
// a program is a display client only once it connects, and a loaded machine may take seconds to get it
// there (its shell, its loader, its preloaded library), which no scan can shorten.
template <class Display, class Run>
ProgramEnd timedFromItsConnection(const Display& display, Run&& run) {
    const auto started = std::chrono::steady_clock::now();
    ProgramEnd end = run();
    const auto returned = std::chrono::steady_clock::now();
    if (const auto connected = display.lastAccepted(); connected > started && connected < returned) {
        end.after = std::min(end.after, std::chrono::duration_cast<std::chrono::milliseconds>(returned - connected));
    }
    return end;
}

// `end` ended by `signal` (by any end for 0) within a tick of `direct` (the direct start's end).
inline void expectWithinATickOf(const ProgramEnd& direct, const ProgramEnd& end, int signal) {
    EXPECT_TRUE(signal == 0 ? end.exit.has_value() : endedBy(end, signal)) << describe(end);
    EXPECT_LE(end.after, direct.after + kTick + kSlack) << describe(end);
}

// A family of processes the test does not wait for (one that forks and lets each parent exit): `script`
// run by the shell as the test user with descriptor 3 the writing end of a pipe that every member
// inherits; the family has ended once no process holds that end any more. Its end, from the start, or
// "still running" after `limit`; what is left is killed.
inline ProgramEnd runFamilyAsUser(GuardianSystem& system, const stdfs::path& folder, const std::string& script,
                                  std::chrono::milliseconds limit) {
    const auto pipe = folder / ("family-" + std::to_string(::getpid()) + ".fifo");
    stdfs::remove(pipe);
    if (::mkfifo(pipe.c_str(), 0600) != 0 || ::chown(pipe.c_str(), system.user(), system.user()) != 0) {
        throw std::runtime_error("cannot make the family's pipe");
    }
    const int reading = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reading < 0) {
        throw std::runtime_error("cannot open the family's pipe");
    }
    const auto started = std::chrono::steady_clock::now();
    auto first = system.startAsUser("/bin/sh", {"-c", "exec 3>'" + pipe.string() + "'; " + script});
    ProgramEnd end;
    // A pipe's reader sees it hung up once a writer has come and every writer has gone.
    pollfd hangup{reading, POLLIN, 0};
    for (;;) {
        const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (left.count() <= 0 || ::poll(&hangup, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        if ((hangup.revents & POLLHUP) != 0) {
            end.exit = platform::proc::ChildExit{};
            end.exit->exited = false;
            end.exit->signal = SIGTERM; // every member has gone; the daemon's signal is all that ends one
            break;
        }
        char drain[64];
        (void)::read(reading, drain, sizeof drain);
    }
    end.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ::close(reading);
    first.signal(SIGKILL);
    first.wait();
    if (!end.exit) {
        // What is left of the family: every process of the user that holds the pipe.
        for (const auto& entry : stdfs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (!std::all_of(name.begin(), name.end(), ::isdigit)) {
                continue;
            }
            std::error_code ignored;
            for (const auto& fd : stdfs::directory_iterator(entry.path() / "fd", ignored)) {
                if (stdfs::read_symlink(fd.path(), ignored) == pipe) {
                    ::kill(std::stoi(name), SIGKILL);
                }
            }
        }
    }
    return end;
}

// A copy of `file` named `name` in the test user's `folder`, owned by the user.
inline stdfs::path userCopyNamed(GuardianSystem& system, const stdfs::path& file, const stdfs::path& folder,
                                 const std::string& name) {
    const auto copy = folder / name;
    stdfs::copy_file(file, copy, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(copy, stdfs::perms(0755));
    if (::chown(copy.c_str(), system.user(), system.user()) != 0) {
        throw std::runtime_error("cannot hand " + copy.string() + " to the test user");
    }
    return copy;
}


// One line of the table a test prints: the session, the program, how it was started and how it ended.
inline void printRow(const std::string& session, const std::string& program, const Launch& launch,
                     const ProgramEnd& end) {
    std::printf("| %-34s | %-34s | %-52s | %-28s |\n", session.c_str(), program.c_str(), launch.name.c_str(),
                describe(end).c_str());
    std::fflush(stdout);
}

// A copy of `program` at `target` under the system's root, owned by root and closed to everyone else,
// every folder on the way made root's and closed as well (so an installed browser is vouched for).
inline stdfs::path installRootOwned(GuardianSystem& system, const stdfs::path& program, const stdfs::path& target) {
    std::vector<stdfs::path> missing;
    for (auto p = target.parent_path(); !stdfs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        stdfs::create_directory(*it);
        stdfs::permissions(*it, stdfs::perms(0755));
    }
    (void)system;
    stdfs::copy_file(program, target, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(target, stdfs::perms(0755));
    return target;
}

// A program of its own: a copy of `program` at `target` (root's) with bytes appended, so that its digest
// names it alone.
inline stdfs::path distinctCopy(GuardianSystem& system, const stdfs::path& program, const stdfs::path& target) {
    const auto copy = installRootOwned(system, program, target);
    std::ofstream(copy, std::ios::binary | std::ios::app) << "\n" << target.string() << "\n";
    return copy;
}

// A folder of the test user's own under the system's root (mode 0755), for what a user keeps at home.
inline stdfs::path userFolder(GuardianSystem& system, const std::string& name) {
    const auto parent = system.root() / "user-files";
    stdfs::create_directories(parent);
    stdfs::permissions(parent, stdfs::perms(0755));
    const auto folder = parent / name;
    stdfs::create_directories(folder);
    if (::chown(folder.c_str(), system.user(), system.user()) != 0) {
        throw std::runtime_error("cannot hand " + folder.string() + " to the test user");
    }
    stdfs::permissions(folder, stdfs::perms(0755));
    return folder;
}

// A copy of `file` in the test user's `folder`, owned by the user.
inline stdfs::path userCopy(GuardianSystem& system, const stdfs::path& file, const stdfs::path& folder) {
    const auto copy = folder / file.filename();
    stdfs::copy_file(file, copy, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(copy, stdfs::perms(0755));
    if (::chown(copy.c_str(), system.user(), system.user()) != 0) {
        throw std::runtime_error("cannot hand " + copy.string() + " to the test user");
    }
    return copy;
}

// `script` run by the shell as the test user, directly or (`ownMountNamespace`) in user and mount
// namespaces of its own, as `unshare -rm` makes them for any user where the distribution allows it.
inline ProgramEnd runScriptAsUser(GuardianSystem& system, const std::string& script, bool ownMountNamespace,
                                  std::chrono::milliseconds limit) {
    const Launch direct{"", std::nullopt};
    if (ownMountNamespace) {
        return runAsUser(system, direct, "/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script}, limit);
    }
    return runAsUser(system, direct, "/bin/sh", {"-c", script}, limit);
}

// Whether the test user may make user and mount namespaces of its own here and mount in them.
inline bool userMayUnshare(GuardianSystem& system) {
    if (!stdfs::exists("/usr/bin/unshare")) {
        return false;
    }
    const auto end = runScriptAsUser(system, "mount -t tmpfs none /tmp", true, std::chrono::seconds(10));
    return end.exit && end.exit->exited && end.exit->status == 0;
}

// Where a test runs: the test program started once more inside a pid namespace and a mount namespace
// of its own (see quenlith-test-own-namespaces), so that a session of the daemon started there judges
// only the processes started there.
enum class NamespaceRun {
    inside,      // this is the run inside: do the test
    outside,     // the run inside has been done and its result recorded here
    unavailable, // namespaces cannot be made on this machine
};

inline constexpr const char* kInsideMarker = "QUENLITH_TEST_OWN_NAMESPACES";
inline constexpr const char* kStatFileVariable = "QUENLITH_TEST_PROC_STAT_FILE";

// Outside: runs the current test again inside its own namespaces (with `stat` bound over /proc/stat
// there, when given, and named to the run inside by QUENLITH_TEST_PROC_STAT_FILE) and records a
// failure when that run failed.
inline NamespaceRun ownNamespaces(const std::optional<stdfs::path>& stat = std::nullopt) {
    if (const char* marker = std::getenv(kInsideMarker); marker != nullptr && std::string(marker) == "1") {
        return NamespaceRun::inside;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> arguments;
    if (stat) {
        arguments = {"--stat", stat->string()};
    }
    arguments.push_back(stdfs::read_symlink("/proc/self/exe").string());
    arguments.push_back(filter);
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        options.environment->emplace_back(*e);
    }
    options.environment->push_back(std::string(kInsideMarker) + "=1");
    if (stat) {
        options.environment->push_back(std::string(kStatFileVariable) + "=" + stat->string());
    }
    options.output = proc::ChildOutput::inherit;
    options.timeLimit = std::chrono::seconds(540);
    const auto result = proc::runChild(OWN_NAMESPACES_LAUNCHER, arguments, options);
    if (result.terminationStatus() == 77) {
        return NamespaceRun::unavailable;
    }
    EXPECT_EQ(result.terminationStatus(), 0) << "the run inside its own namespaces failed (its output is above)";
    return NamespaceRun::outside;
}

} // namespace quenlith::testing::guardian::escapes

// Goes on with the test body only in the run inside its own namespaces (`run`, what ownNamespaces
// answered): the run outside returns once the inside run is recorded, and a machine without such
// namespaces skips the test.
#define QUENLITH_ONLY_INSIDE_OWN_NAMESPACES(run)                                                     \
    switch (run) {                                                                                 \
    case ::quenlith::testing::guardian::escapes::NamespaceRun::unavailable:                          \
        GTEST_SKIP() << "this machine gives no pid and mount namespaces of a test's own";          \
    case ::quenlith::testing::guardian::escapes::NamespaceRun::outside:                              \
        return;                                                                                    \
    case ::quenlith::testing::guardian::escapes::NamespaceRun::inside:                               \
        break;                                                                                     \
    }
