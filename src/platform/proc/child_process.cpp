/*
 * Starts child processes with fork and execve and hands them back as an owned Child or, through
 * runChild, as a finished result. spawnChild builds a LaunchPlan, opens the null device and pipes,
 * and forks; runInChild then sets up signals, descriptors, identity and directory before execve. A
 * close-on-exec error pipe carries the errno of a failed step back to spawnChild, which reads it
 * before returning. runChild drives the resulting Child through poll, signal and closeOutput,
 * using one deadline that is replaced at each stage. A child is reaped once, and its exit is then
 * kept in reaped_.
 */
#include "platform/proc/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/proc/pidfd.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
// Defined here for headers that lack the flag; the call itself goes through syscall, so it needs
// no library wrapper either.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quenlith::platform::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Resets the caller's variable to -1, so closing the same variable twice, or a pipe end that was
// not opened, does nothing.
void closeQuietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Waits for the child `pid` to end and reaps it.
void reap(pid_t pid) {
    int status = 0;
    // A signal handler can interrupt the wait, so only EINTR repeats it; another error, such as no
    // such child, ends the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Everything the child needs is prepared before fork: after fork only async-signal-safe calls run.
struct LaunchPlan {
    std::string path;
    std::vector<std::string> argumentStorage;
    std::vector<std::string> environmentStorage;
    // argv and envp point into the two storage vectors, so those must not change once the pointers
    // are taken. Moving the plan keeps them valid, because a moved vector keeps its elements in
    // place; a copy would still point into the original.
    std::vector<char*> argv;
    std::vector<char*> envp;
    int listenPidSlot = -1; // index in environmentStorage of "LISTEN_PID=" + room for digits
    pid_t parent = 0;       // the starting process, for a child that ends with it
};

constexpr std::string_view kListenPidPrefix = "LISTEN_PID=";
// Leaves room for the 19 digits writeListenPid writes at most, plus the terminating null.
constexpr std::size_t kListenPidDigits = 20;

extern "C" char** environ;

LaunchPlan makePlan(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const ChildOptions& options) {
    LaunchPlan plan;
    plan.parent = ::getpid();
    plan.path = executable.string();
    plan.argumentStorage.push_back(plan.path);
    plan.argumentStorage.insert(plan.argumentStorage.end(), arguments.begin(), arguments.end());

    // Asking for the listen variables without passing descriptors has no effect.
    const bool listen = options.listenEnvironment && !options.passedDescriptors.empty();
    auto dropped = [&](std::string_view entry) {
        // A handed-over socket set is described only by the values set here, never by inherited ones.
        return entry.starts_with("LISTEN_FDS=") || entry.starts_with("LISTEN_PID=") ||
               entry.starts_with("LISTEN_FDNAMES=");
    };
    // An explicit environment loses its LISTEN_ entries only when new ones are set below, while
    // the inherited one loses them in both cases, since they describe descriptors meant for this
    // process.
    if (options.environment) {
        for (const auto& entry : *options.environment) {
            if (!listen || !dropped(entry)) {
                plan.environmentStorage.push_back(entry);
            }
        }
    } else {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            if (!dropped(*e)) {
                plan.environmentStorage.emplace_back(*e);
            }
        }
    }
    if (listen) {
        plan.environmentStorage.push_back("LISTEN_FDS=" + std::to_string(options.passedDescriptors.size()));
        if (!options.listenNames.empty()) {
            std::string names = "LISTEN_FDNAMES=";
            for (std::size_t i = 0; i < options.listenNames.size(); ++i) {
                // Joins the names with colons: "http" and "admin" give LISTEN_FDNAMES=http:admin.
                names += (i == 0 ? "" : ":") + options.listenNames[i];
            }
            plan.environmentStorage.push_back(std::move(names));
        }
        // The index is taken before the push, so it names the entry added next. envp is filled in
        // the same order, so the index fits there too.
        plan.listenPidSlot = static_cast<int>(plan.environmentStorage.size());
        plan.environmentStorage.push_back(std::string(kListenPidPrefix) + std::string(kListenPidDigits, '\0'));
    }
    // Pointers are taken only now that both vectors are complete: a later push_back could move the
    // strings and leave the pointers dangling.
    for (auto& a : plan.argumentStorage) {
        plan.argv.push_back(a.data());
    }
    plan.argv.push_back(nullptr);
    for (auto& e : plan.environmentStorage) {
        plan.envp.push_back(e.data());
    }
    plan.envp.push_back(nullptr);
    return plan;
}

// Writes the decimal pid into the reserved slot (async-signal-safe).
void writeListenPid(char* slot, pid_t pid) {
    char digits[kListenPidDigits];
    int n = 0;
    auto value = static_cast<unsigned long>(pid);
    // Digits come out lowest first and are copied back in reverse: pid 4217 is collected as 7, 1,
    // 2, 4 and written as 4217 after the prefix. The do loop gives zero one digit.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < static_cast<int>(kListenPidDigits) - 1);
    char* out = slot + kListenPidPrefix.size();
    for (int i = n - 1; i >= 0; --i) {
        *out++ = digits[i];
    }
    *out = '\0';
}

[[noreturn]] void failChild(int errorPipe, int error) {
    ssize_t ignored = ::write(errorPipe, &error, sizeof error);
    (void)ignored;
    // _exit skips the exit handlers and stream buffers copied from the parent, which must not run
    // or be flushed a second time here.
    _exit(127);
}

// Runs between fork and execve and does not return. The parent may have had other threads holding
// locks at the fork, so nothing here may allocate or take a lock.
[[noreturn]] void runInChild(LaunchPlan& plan, const ChildOptions& options, int nullDevice, int outputWrite,
                             int errorPipe) {
    sigset_t empty;
    sigemptyset(&empty);
    // The signal mask and ignored signals survive execve, so without this reset the program would
    // start with whatever this process had blocked or ignored.
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigaction(s, &action, nullptr);
        }
    }
    if (options.newSession && setsid() < 0) {
        failChild(errorPipe, errno);
    }

    // Move the passed descriptors above every target slot first, so no dup2 overwrites a later source.
    const int count = static_cast<int>(options.passedDescriptors.size());
    // A fixed array, because a vector would allocate after fork; this is why more than 64
    // descriptors are refused with EMFILE.
    int moved[64];
    if (count > 64) {
        failChild(errorPipe, EMFILE);
    }
    for (int i = 0; i < count; ++i) {
        // The third argument is the lowest number allowed: with two descriptors the copies land at
        // 13 or above, clear of the targets 3 and 4. The copies are close-on-exec, so they vanish
        // at execve.
        moved[i] = fcntl(options.passedDescriptors[static_cast<std::size_t>(i)], F_DUPFD_CLOEXEC, 3 + count + 8);
        if (moved[i] < 0) {
            failChild(errorPipe, errno);
        }
    }
    const int input = options.inheritInput ? 0 : nullDevice;
    const bool separateError = options.output == ChildOutput::captureStandardOutput;
    // The value -1 stands for inherit and leaves streams 1 and 2 untouched.
    const int output = options.output == ChildOutput::capture || separateError ? outputWrite
                       : options.output == ChildOutput::discard                ? nullDevice
                                                                               : -1;
    const int error = separateError ? nullDevice : output;
    if ((input != 0 && dup2(input, 0) < 0) || (output >= 0 && (dup2(output, 1) < 0 || dup2(error, 2) < 0))) {
        failChild(errorPipe, errno);
    }
    // dup2 clears close-on-exec on the new descriptor, which is what lets 3, 4 and so on survive
    // execve.
    for (int i = 0; i < count; ++i) {
        if (dup2(moved[i], 3 + i) < 0) {
            failChild(errorPipe, errno);
        }
    }
    // Nothing else crosses exec: the error pipe itself is close-on-exec as well.
    syscall(SYS_close_range, static_cast<unsigned>(3 + count), ~0U, CLOSE_RANGE_CLOEXEC);

    if (options.identity) {
        const auto& id = *options.identity;
        // The user must change last: after setuid to an ordinary user the process may no longer
        // set its groups.
        if (setgroups(id.groups.size(), id.groups.empty() ? nullptr : id.groups.data()) != 0 ||
            setgid(id.gid) != 0 || setuid(id.uid) != 0) {
            failChild(errorPipe, errno);
        }
        if (getuid() != id.uid || geteuid() != id.uid || getgid() != id.gid || getegid() != id.gid) {
            failChild(errorPipe, EPERM);
        }
    }
    // A group this process holds by a set-group-ID bit (the product's, which proves a process ours) never
    // crosses into a child: the child keeps only its real group.
    if (!options.identity) {
        gid_t real = 0, effective = 0, saved = 0;
        // The saved group counts too, since a process may switch back to it. With real 1000 and
        // effective and saved 990, all three become 1000; when they already agree nothing is
        // called.
        if (getresgid(&real, &effective, &saved) != 0 ||
            ((effective != real || saved != real) && setresgid(real, real, real) != 0)) {
            failChild(errorPipe, errno);
        }
    }
    // Comes after the identity change, so the directory is entered with the child's own
    // permissions.
    if (options.workingDirectory && chdir(options.workingDirectory->c_str()) != 0) {
        failChild(errorPipe, errno);
    }
    // After the change of user, which clears the setting; a parent gone before it took effect is seen
    // as a changed parent.
    if (options.endsWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent)) {
        _exit(127);
    }
    // Only the child can fill this in, since its pid does not exist before the fork; the space was
    // reserved by makePlan.
    if (plan.listenPidSlot >= 0) {
        writeListenPid(plan.envp[static_cast<std::size_t>(plan.listenPidSlot)], getpid());
    }
    // Returns only on failure. On success the close-on-exec error pipe closes, and the parent
    // reads end of file.
    execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    failChild(errorPipe, errno);
}

// An exit with code 3 gives exited true and status 3; a death by SIGKILL gives exited false and
// signal 9.
ChildExit decodeStatus(int status) {
    ChildExit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

// Rounds down to whole milliseconds and caps at 2^30, about 12 days, so the value fits poll's int.
// An early wakeup is harmless because callers loop and check the deadline again.
int remainingMillis(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

} // namespace

std::vector<std::string> toolEnvironment() { return {"PATH=" + std::string(kToolSearchPath)}; }

std::vector<std::string> toolEnvironmentWithLocale() {
    return {"PATH=" + std::string(kToolSearchPath), "LANG=C", "LC_ALL=C"};
}

std::expected<ChildIdentity, std::string> identityOfUser(uid_t uid) {
    // The strings of the found entry live in this buffer, so it must outlast the use of pw_name
    // below.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::unexpected("no account for uid " + std::to_string(uid));
    }
    ChildIdentity identity{.uid = found->pw_uid, .gid = found->pw_gid, .groups = {}};
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the list is too small the call fails and sets count to the size needed: with 40 groups
    // the first try at 32 fails, and the second fits.
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        // A failure that asks for no more room would repeat forever, so it ends here.
        if (count <= static_cast<int>(groups.size())) {
            return std::unexpected("cannot list the groups of uid " + std::to_string(uid));
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    // Cuts the unused tail, which would otherwise be passed on as group 0.
    groups.resize(static_cast<std::size_t>(count));
    identity.groups = std::move(groups);
    return identity;
}

int ChildResult::terminationStatus() const {
    if (!launched) {
        return -1;
    }
    if (abandoned || !exit) {
        return -2;
    }
    return exit->terminationStatus();
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), output_(other.output_), reaped_(other.reaped_) {
    other.pid_ = -1;
    other.pidfd_ = -1;
    other.output_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Gives up the current child first; if still unreaped it goes to the background reaper.
        // The self check keeps an object from releasing its own child.
        release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        output_ = other.output_;
        reaped_ = other.reaped_;
        other.pid_ = -1;
        other.pidfd_ = -1;
        other.output_ = -1;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    closeQuietly(output_);
    if (pid_ > 0 && !reaped_) {
        // Nobody waits for this child any more; reap it in the background so it never lingers as a zombie.
        const pid_t pid = pid_;
        // The pid is captured by value because the object may be gone before the thread runs.
        std::thread([pid] { reap(pid); }).detach();
    }
    closeQuietly(pidfd_);
    pid_ = -1;
}

void Child::closeOutput() { closeQuietly(output_); }

// waitpid alone decides whether the child has ended; the poll on the pidfd only sleeps until it is
// worth asking again. A zero timeout asks once and returns without sleeping.
std::optional<ChildExit> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (reaped_) {
        return reaped_;
    }
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = decodeStatus(status);
            return reaped_;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere (should not happen for our own child): report it as gone.
            reaped_ = ChildExit{};
            return reaped_;
        }
        if (timeout && Clock::now() >= deadline) {
            return std::nullopt;
        }
        pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
        ::poll(&p, 1, timeout ? remainingMillis(deadline) : -1);
    }
}

bool Child::signal(int signalNumber) const {
    // After reaping the pidfd no longer names a live process, so no signal is attempted.
    if (reaped_ || pidfd_ < 0) {
        return false;
    }
    return signalPidfd(pidfd_, signalNumber) == 0;
}

std::expected<Child, int> spawnChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                     const ChildOptions& options) {
    if (!executable.is_absolute()) {
        return std::unexpected(ENOENT);
    }
    LaunchPlan plan = makePlan(executable, arguments, options);

    int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullDevice < 0) {
        return std::unexpected(errno);
    }
    int outputPipe[2] = {-1, -1};
    const bool capturing = options.output == ChildOutput::capture || options.output == ChildOutput::captureStandardOutput;
    if (capturing && pipe2(outputPipe, O_CLOEXEC) != 0) {
        // Saved first, because the closes below may overwrite errno.
        const int e = errno;
        closeQuietly(nullDevice);
        return std::unexpected(e);
    }
    int errorPipe[2] = {-1, -1};
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        closeQuietly(nullDevice);
        closeQuietly(outputPipe[0]);
        closeQuietly(outputPipe[1]);
        return std::unexpected(e);
    }

    const pid_t pid = fork();
    if (pid == 0) {
        runInChild(plan, options, nullDevice, outputPipe[1], errorPipe[1]);
    }
    const int forkError = errno;
    closeQuietly(nullDevice);
    closeQuietly(outputPipe[1]);
    // The parent's copy must be closed before the read below, or that read would never see end of
    // file.
    closeQuietly(errorPipe[1]);
    if (pid < 0) {
        closeQuietly(outputPipe[0]);
        closeQuietly(errorPipe[0]);
        return std::unexpected(forkError);
    }

    // The child is ours and unreaped, so its pid cannot be recycled before the pidfd is opened.
    auto pidfd = openPidfd(pid);
    int childError = 0;
    ssize_t n;
    do {
        // Blocks until the child reports an errno or the write end closes, which a successful
        // execve causes.
        n = ::read(errorPipe[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    closeQuietly(errorPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        reap(pid);
        closeQuietly(outputPipe[0]);
        return std::unexpected(childError == 0 ? EIO : childError);
    }
    // Checked after the read, so a failed launch is reported before a failed pidfd. A child
    // without a pidfd could not be waited on by Child, so it is killed; its pid is still valid
    // because it is unreaped.
    if (!pidfd) {
        kill(pid, SIGKILL);
        reap(pid);
        closeQuietly(outputPipe[0]);
        return std::unexpected(pidfd.error());
    }
    return Child(pid, pidfd->release(), outputPipe[0]);
}

ChildResult runChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
    ChildResult result;
    auto spawned = spawnChild(executable, arguments, options);
    if (!spawned) {
        result.launchError = spawned.error();
        return result;
    }
    result.launched = true;
    Child child = std::move(*spawned);

    // With a time limit of 1000 ms and the default graces, SIGTERM goes out at 1000, SIGKILL at
    // 1250, and the wait is given up at 1500. A child that ends at any point moves to draining
    // with a new deadline.
    enum class Stage { running, terminating, killing, draining };
    Stage stage = Stage::running;
    auto deadline = options.timeLimit ? Clock::now() + *options.timeLimit : Clock::time_point::max();
    int output = child.outputDescriptor();
    char buffer[16384];

    for (;;) {
        if (!child.reaped()) {
            child.poll();
        }
        if (child.reaped() && stage != Stage::draining) {
            stage = Stage::draining;
            deadline = Clock::now() + options.drainGrace;
        }
        // Both must be finished: the child reaped and the pipe closed. Without capture, output is
        // -1 from the start.
        if (child.reaped() && output < 0) {
            break;
        }
        if (Clock::now() >= deadline) {
            if (stage == Stage::running) {
                result.timedOut = true;
                child.signal(SIGTERM);
                stage = Stage::terminating;
                deadline = Clock::now() + options.terminateGrace;
                continue;
            }
            if (stage == Stage::terminating) {
                result.killed = true;
                child.signal(SIGKILL);
                stage = Stage::killing;
                deadline = Clock::now() + options.killGrace;
                continue;
            }
            if (stage == Stage::killing) {
                result.abandoned = true;
            }
            break; // killing: give up; draining: a grandchild keeps the pipe open, stop reading
        }

        pollfd fds[2];
        nfds_t count = 0;
        if (!child.reaped()) {
            fds[count++] = pollfd{.fd = child.pidfd(), .events = POLLIN, .revents = 0};
        }
        if (output >= 0) {
            fds[count++] = pollfd{.fd = output, .events = POLLIN, .revents = 0};
        }
        const int timeout = deadline == Clock::time_point::max() ? -1 : remainingMillis(deadline);
        // After EINTR the revents fields are still zero from their initialisation, so nothing is
        // read this turn.
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
            break;
        }
        if (output >= 0) {
            // The output entry is added last, so it is at index 1 while the child runs and at
            // index 0 once it is reaped.
            const pollfd& p = fds[count - 1];
            // POLLHUP matters because writers that close with nothing left to read may raise only
            // that; the read then returns 0 and ends the capture.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = ::read(output, buffer, sizeof buffer);
                if (got > 0) {
                    // With a limit of 65536 and 60000 bytes kept, a read of 16384 adds 5536 and
                    // marks the output truncated. The inner min keeps the unsigned subtraction
                    // from wrapping.
                    const std::size_t room = options.outputLimit - std::min(options.outputLimit, result.output.size());
                    const std::size_t take = std::min(room, static_cast<std::size_t>(got));
                    result.output.append(buffer, take);
                    if (take < static_cast<std::size_t>(got)) {
                        result.outputTruncated = true;
                    }
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    child.closeOutput();
                    output = -1;
                }
            }
        }
    }
    result.exit = child.exit();
    // Also covers leaving the loop on a poll error while the child still runs; the Child's
    // destructor then hands it to the background reaper.
    if (!result.exit) {
        result.abandoned = true;
    }
    return result;
}

} // namespace quenlith::platform::proc
