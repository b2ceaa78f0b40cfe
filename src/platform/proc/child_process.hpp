#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::platform::proc {

// The search path every child tool gets: child tools run by absolute path with an environment reduced
// to this PATH (some callers add LANG and LC_ALL "C").
inline constexpr std::string_view kToolSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}
std::vector<std::string> toolEnvironment();
// {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C"}
std::vector<std::string> toolEnvironmentWithLocale();

// Where a child's standard output and standard error go.
enum class ChildOutput {
    discard, // the null device
    capture, // one pipe for both, read by the parent (bounded, see ChildOptions::outputLimit)
    captureStandardOutput, // standard output into that pipe, standard error to the null device
    inherit, // this process's own streams
};

// The user a child runs as: supplementary groups, then the group, then the user are set in the child
// before exec, and the child refuses to exec unless its real and effective ids then equal them.
struct ChildIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups; empty clears them
    friend bool operator==(const ChildIdentity&, const ChildIdentity&) = default;
};

// The identity of `uid` from the password database: its primary group and its group list.
std::expected<ChildIdentity, std::string> identityOfUser(uid_t uid);

struct ChildOptions {
    // Exactly these "KEY=VALUE" entries; no value inherits this process's environment.
    std::optional<std::vector<std::string>> environment = toolEnvironment();
    ChildOutput output = ChildOutput::discard;
    bool inheritInput = false; // otherwise standard input is the null device
    // Captured bytes kept; the rest is still read (so the child never blocks on a full pipe) and dropped.
    std::size_t outputLimit = 65536;
    // No value: wait for as long as the child runs.
    std::optional<std::chrono::milliseconds> timeLimit;
    // After the time limit: SIGTERM, then SIGKILL after terminateGrace, then give up after killGrace.
    std::chrono::milliseconds terminateGrace{250};
    std::chrono::milliseconds killGrace{250};
    // How long to keep reading captured output after the child exited (a grandchild may hold the pipe).
    std::chrono::milliseconds drainGrace{2000};
    std::optional<ChildIdentity> identity;
    std::optional<std::filesystem::path> workingDirectory;
    // Descriptors handed to the child as 3, 4, ... (everything else is closed in the child).
    std::vector<int> passedDescriptors;
    // With passed descriptors: also set LISTEN_FDS, LISTEN_PID (the child's own pid) and, when given,
    // LISTEN_FDNAMES, the socket hand-over convention of service managers.
    bool listenEnvironment = false;
    std::vector<std::string> listenNames;
    // Start the child in a session of its own (no controlling terminal, own process group).
    bool newSession = false;
    // The child is sent SIGKILL when the thread that started it ends (or at once, when that has already
    // happened): for a helper program that must not outlive a harness that is killed.
    bool endsWithParent = false;
};

// How a child ended.
struct ChildExit {
    bool exited = false; // exited normally with `status`
    int status = 0;
    int signal = 0;      // killed by this signal (when not exited)
    // The exit status, or the signal number for a child killed by a signal.
    int terminationStatus() const { return exited ? status : signal; }
    friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

struct ChildResult {
    bool launched = false;
    int launchError = 0;     // errno of a launch that failed (exec, fork, identity change)
    std::optional<ChildExit> exit; // none when not launched or abandoned
    bool timedOut = false;   // the time limit passed and SIGTERM was sent
    bool killed = false;     // SIGKILL was sent
    bool abandoned = false;  // still present after SIGKILL and its grace; left to a background reaper
    std::string output;      // captured bytes, at most outputLimit
    bool outputTruncated = false;
    // -1 not launched, -2 abandoned, otherwise ChildExit::terminationStatus().
    int terminationStatus() const;
    friend bool operator==(const ChildResult&, const ChildResult&) = default;
};

// A started child process, owned: its pidfd is held for the object's life, so a signal never reaches a
// recycled pid. Destroying an object whose child has not been reaped leaves the child to a background
// reaper (no zombie remains).
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    // The read end of the capture pipe (ChildOutput::capture, captureStandardOutput), owned by this
    // object; -1 otherwise.
    int outputDescriptor() const { return output_; }
    // Closes the capture pipe's read end.
    void closeOutput();

    // Waits until the child has ended or `timeout` passed (no value: forever); reaps it.
    std::optional<ChildExit> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // The child's exit if it has ended, reaping it; none while it runs.
    std::optional<ChildExit> poll() { return wait(std::chrono::milliseconds(0)); }
    bool reaped() const { return reaped_.has_value(); }
    const std::optional<ChildExit>& exit() const { return reaped_; }

    // Sends a signal through the pidfd; false once the child is reaped or when the kernel refuses.
    bool signal(int signalNumber) const;

private:
    friend std::expected<Child, int> spawnChild(const std::filesystem::path&, const std::vector<std::string>&,
                                                const ChildOptions&);
    Child(pid_t pid, int pidfd, int output) : pid_(pid), pidfd_(pidfd), output_(output) {}
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int output_ = -1;
    std::optional<ChildExit> reaped_;
};

// Starts `executable` (an absolute path, never searched) with `arguments` (argv[1...]; argv[0] is the
// executable path). Returns the errno of a failed start: a missing or non-executable file, a failed
// identity change or working-directory change are all reported here, never as an exit status.
std::expected<Child, int> spawnChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                     const ChildOptions& options = {});

// Starts the child and waits for it within the options' time limit, capturing output if asked.
ChildResult runChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

} // namespace quenlith::platform::proc
