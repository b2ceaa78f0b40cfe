// No process of a program's user can write into a program of the product: each makes itself
// non-dumpable first thing, before any thread of it starts, so that a tracer of the user cannot attach
// to it and neither /proc/<pid>/mem nor process_vm_writev can write its memory.
//
// Each program is started as a test user of its own under root's tracer, which follows its system
// calls until its prctl(PR_SET_DUMPABLE, 0) has returned and then lets it go, stopped. A process of the
// same user then tries the three writes. The same writes into a program of that user that never made
// itself so (sleep) succeed, so the refusals are the programs' own doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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

// A program started as the user and stopped by root once it has (or, for `untilDumpableCleared`
// false, before it could have) made itself non-dumpable. Killed with the object.
class StoppedProgram {
public:
    StoppedProgram(const TestUser& user, const stdfs::path& program, bool untilDumpableCleared) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!user.become() || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                ::_exit(126);
            }
            const std::string path = program.string();
            char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
            char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            ::execve(path.c_str(), argv, envp);
            ::_exit(127);
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
            failure_ = "it did not start";
            return;
        }
        ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        if (untilDumpableCleared) {
            follow();
        }
        if (failure_.empty()) {
            // Let go of it, stopped (the stop is queued first, and taken as soon as it runs untraced):
            // the attempts below are not a tracer's.
            ::kill(pid_, SIGSTOP);
            ::ptrace(PTRACE_DETACH, pid_, nullptr, 0);
            if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
                failure_ = "it did not stay stopped";
            }
        }
    }
    ~StoppedProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Empty once it is stopped as asked.
    const std::string& failure() const { return failure_; }
    // The threads it had when it cleared the flag.
    long threadsAtClearing() const { return threads_; }

private:
    // Runs it system call by system call until prctl(PR_SET_DUMPABLE, 0) has returned 0.
    void follow() {
        bool clearing = false;
        int pending = 0;
        for (int calls = 0; calls < 200000; ++calls) {
            ::ptrace(PTRACE_SYSCALL, pid_, nullptr, pending);
            pending = 0;
            int status = 0;
            if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
                failure_ = "it ended before it made itself non-dumpable";
                pid_ = -1;
                return;
            }
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                pending = WSTOPSIG(status); // a signal of its own, passed on
                continue;
            }
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) {
                failure_ = std::string("its system call cannot be read: ") + std::strerror(errno);
                return;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                clearing = info.entry.nr == SYS_prctl && info.entry.args[0] == PR_SET_DUMPABLE && info.entry.args[1] == 0;
                if (clearing) {
                    threads_ = threadCount();
                }
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && clearing) {
                if (info.exit.is_error != 0 || info.exit.rval != 0) {
                    failure_ = "its prctl(PR_SET_DUMPABLE, 0) failed";
                }
                return;
            }
        }
        failure_ = "it never made itself non-dumpable";
    }
    long threadCount() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Threads:")) {
                return std::stol(line.substr(8));
            }
        }
        return 0;
    }

    pid_t pid_ = -1;
    std::string failure_;
    long threads_ = 0;
};

// A writable address of the process: the start of its stack, as root reads its map.
std::uint64_t writableAddress(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with("[stack]")) {
            return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        }
    }
    return 0;
}

// The errno of each write a process of `user` tries into `pid` (0: it wrote): through
// /proc/<pid>/mem, by process_vm_writev, by attaching as a tracer.
std::array<int, 3> writesOfTheUser(const TestUser& user, pid_t pid) {
    const std::uint64_t address = writableAddress(pid);
    int results[2];
    if (::pipe(results) != 0) {
        return {-1, -1, -1};
    }
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        std::array<int, 3> errors{-1, -1, -1};
        if (user.become()) {
            char byte = 0;
            const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
            errors[0] = mem < 0 ? errno : (::pwrite(mem, &byte, 1, static_cast<off_t>(address)) == 1 ? 0 : errno);
            iovec local{&byte, 1};
            iovec remote{reinterpret_cast<void*>(address), 1};
            errors[1] = ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == 1 ? 0 : errno;
            errors[2] = ::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 ? 0 : errno;
            if (errors[2] == 0) {
                ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            }
        }
        ssize_t ignored = ::write(results[1], errors.data(), sizeof errors);
        (void)ignored;
        ::_exit(0);
    }
    ::close(results[1]);
    std::array<int, 3> errors{-1, -1, -1};
    if (::read(results[0], errors.data(), sizeof errors) != static_cast<ssize_t>(sizeof errors)) {
        errors = {-1, -1, -1};
    }
    ::close(results[0]);
    ::waitpid(attacker, nullptr, 0);
    return errors;
}

class ProductMemory : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the programs are started as a test user by root";
        }
        user_.emplace();
        // Where the user may run the programs (the build folder may be closed to it).
        stdfs::permissions(folder_.path(), stdfs::perms(0755));
    }
    // `program` copied where the user may run it; with `frameworks`, in a bundle's shape beside a copy
    // of that folder of libraries, which the program loads from there. The programs a user runs are
    // execute-only (0711), as the product installs them; the rest, the libraries included, 0755.
    stdfs::path runnable(const stdfs::path& program, const stdfs::path& frameworks = {}, bool userProgram = true) {
        auto copy = folder_.path() / program.filename();
        if (!frameworks.empty()) {
            const auto contents = folder_.path() / (program.filename().string() + ".app") / "Contents";
            stdfs::create_directories(contents / "MacOS");
            stdfs::copy(frameworks, contents / "Frameworks", stdfs::copy_options::recursive);
            copy = contents / "MacOS" / program.filename();
        }
        stdfs::copy_file(program, copy);
        for (const auto& entry : stdfs::recursive_directory_iterator(folder_.path())) {
            if (entry.path() != copy && entry.status().permissions() != stdfs::perms(0711)) {
                stdfs::permissions(entry.path(), stdfs::perms(0755));
            }
        }
        stdfs::permissions(copy, stdfs::perms(userProgram ? 0711 : 0755));
        return copy;
    }

    TempRoot folder_;
    std::optional<TestUser> user_;
};

TEST_F(ProductMemory, NoProcessOfTheUserWritesIntoAProgramOfTheProduct) {
    // First the attempts themselves, on a program that leaves its memory open to its user.
    {
        StoppedProgram open(*user_, "/bin/sleep", false);
        ASSERT_TRUE(open.failure().empty()) << open.failure();
        EXPECT_EQ(writesOfTheUser(*user_, open.pid()), (std::array<int, 3>{0, 0, 0}))
            << "the user's writes into its own sleep";
    }
    struct Row {
        const char* name;
        stdfs::path program;
    };
    const std::vector<Row> rows = {
        {"application", runnable(QUENLITH_APPLICATION_PROGRAM, QUENLITH_FRAMEWORKS)},
        {"runtime agent", runnable(QUENLITH_RUNTIME_PROGRAM, QUENLITH_FRAMEWORKS)},
        {"native-messaging host", runnable(QUENLITH_NATIVE_HOST_PROGRAM)},
        {"update helper", runnable(QUENLITH_UPDATE_HELPER_PROGRAM)},
        {"lifecycle tool", runnable(QUENLITH_LIFECYCLE_PROGRAM, {}, false)},
        {"Guardian", runnable(QUENLITH_DAEMON_PROGRAM, {}, false)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StoppedProgram sealed(*user_, row.program, true);
        ASSERT_TRUE(sealed.failure().empty()) << sealed.failure();
        EXPECT_EQ(sealed.threadsAtClearing(), 1) << "threads had started before it made itself non-dumpable";
        // /proc/<pid>/mem: EACCES; process_vm_writev and the attach: EPERM.
        EXPECT_EQ(writesOfTheUser(*user_, sealed.pid()), (std::array<int, 3>{EACCES, EPERM, EPERM}));
    }
}

} // namespace
