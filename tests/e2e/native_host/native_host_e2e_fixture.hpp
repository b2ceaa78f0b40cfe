#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/product_group.hpp"
#include "browser/browser_json.hpp"
#include "browser/browser_product_code.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "guardian_stand_in.hpp"
#include "platform/proc/pidfd.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace quenlith::native_host::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for what another process does; far beyond what any step takes.
inline constexpr std::chrono::milliseconds kStepLimit = 20s;

// A process the test started, with its pidfd; killed and reaped when it goes.
class Process {
public:
    // Starts `program` as `uid` (with its primary group) with exactly `environment`, `input` and `output` as its standard input
    // and output (-1: the null device, for standard error too), in a process group of its own when
    // `ownGroup`.
    Process(const stdfs::path& program, std::vector<std::string> arguments, std::vector<std::string> environment,
            uid_t uid, int input, int output, bool ownGroup = false)
        : ownGroup_(ownGroup) {
        arguments.insert(arguments.begin(), program.string());
        // Everything the child needs is made before the fork: the test's other threads may hold locks.
        std::vector<char*> argv;
        for (auto& a : arguments) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const auto* account = ::getpwuid(uid);
        const gid_t gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input >= 0 ? input : null, 0);
            ::dup2(output >= 0 ? output : null, 1);
            if (output < 0) {
                ::dup2(null, 2);
            }
            if (ownGroup) {
                ::setpgid(0, 0);
            }
            if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(126);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(null);
        if (auto opened = platform::proc::openPidfd(pid_)) {
            pidfd_ = opened->release();
        }
    }
    ~Process() { kill(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status (128 + signal for a signal), or none while it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = kStepLimit) {
        if (status_) {
            return status_;
        }
        pollfd p{pidfd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
            return std::nullopt;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::close(pidfd_);
        pidfd_ = -1;
        return status_;
    }
    void kill() {
        if (status_ || pid_ <= 0) {
            return;
        }
        if (ownGroup_) {
            ::kill(-pid_, SIGKILL);
        }
        platform::proc::signalPidfd(pidfd_, SIGKILL);
        (void)wait(std::chrono::hours(1));
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool ownGroup_ = false;
    std::optional<int> status_;
};

// A pipe whose ends close with it.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

// Reads `size` bytes from `fd` within `limit`; false at the end of the stream or when time ran out.
inline bool readWithin(int fd, char* into, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        const ssize_t n = ::read(fd, into, size);
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline std::string frame(const std::string& body) {
    std::string bytes(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    }
    return bytes + body;
}

inline bool writeFrame(int fd, const std::string& body) {
    const auto bytes = frame(body);
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The next native-messaging frame the host wrote, or none within `limit`.
inline std::optional<std::string> readFrame(int fd, std::chrono::milliseconds limit = kStepLimit) {
    unsigned char prefix[4];
    if (!readWithin(fd, reinterpret_cast<char*>(prefix), 4, limit)) {
        return std::nullopt;
    }
    const std::uint32_t n = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | std::uint32_t(prefix[3]) << 24;
    std::string body(n, '\0');
    if (!readWithin(fd, body.data(), n, limit)) {
        return std::nullopt;
    }
    return body;
}

// Lines a process writes on a pipe, read with a time limit.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line starting with `prefix` (others are skipped), or none within `limit`.
    std::optional<std::string> next(std::string_view prefix, std::chrono::milliseconds limit = kStepLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.starts_with(prefix)) {
                    return line;
                }
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// The temporary root of one test: the build's trust anchors, the native host installed at its product
// path, the stand-in agent signed and installed as the runtime agent, the stand-in browser at the
// vendor paths of Chrome, Chromium and Firefox, and the test user's home folder. The browsers, hosts
// and agents run as the test user, an account of this test alone. The host is not dumpable: the test
// plays Guardian's check of it for the stand-in agent (guardian_stand_in.hpp).
class NativeHostSystem : public ::testing::Test {
protected:
    std::optional<quenlith::testing::TestUser> account;
    uid_t testUser = 0;
    quenlith::testing::TempRoot root;
    platform::layout::Layout layout = root.layout();
    stdfs::path host = layout.resolve(browser::BrowserProductCode::nativeHostExecutable);
    stdfs::path agentProgram = layout.resolve(browser::BrowserProductCode::runtimeExecutable);
    stdfs::path chrome = layout.resolve("/opt/google/chrome/chrome");
    stdfs::path firefox = layout.resolve("/usr/lib/firefox-esr/firefox-esr");
    stdfs::path home;
    std::optional<GuardianStandIn> guardian;

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installed code must be owned by root, and the test user's processes started by root";
        }
        // A frame written to a host that has already ended fails its step with a message instead of
        // ending the whole test process.
        ::signal(SIGPIPE, SIG_IGN);
        account.emplace();
        testUser = account->uid();
        ::umask(022);
        ::chmod(root.path().c_str(), 0755);
        const auto trust = layout.trustAnchors();
        stdfs::create_directories(trust.parent_path());
        stdfs::copy_file(NATIVE_HOST_TRUST_FILE, trust);
        installProgram(NATIVE_HOST_PROGRAM, host);
        quenlith::testing::installAsProductProgram(host, layout);
        installAgent();
        installProgram(NATIVE_HOST_TEST_BROWSER, chrome);
        installProgram(NATIVE_HOST_TEST_BROWSER, firefox);
        const auto userHome = layout.homeOf(testUser);
        ASSERT_TRUE(userHome) << userHome.error();
        home = *userHome;
        stdfs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), testUser, account->gid()), 0);
        guardian.emplace(layout, root.path() / "guardian.sock");
    }

    // Root's copy of `from` at `to`; the product's own programs are then installed as the installer
    // installs them (installAsProductProgram).
    static void installProgram(const stdfs::path& from, const stdfs::path& to, mode_t mode = 0755) {
        stdfs::create_directories(to.parent_path());
        stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), mode);
    }

    void installAgent() {
        const auto bundle = agentProgram.parent_path().parent_path().parent_path();
        installProgram(NATIVE_HOST_TEST_AGENT, agentProgram);
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleExecutable</key>\n\t<string>QuenlithRuntime</string>\n"
               "\t<key>CFBundleIdentifier</key>\n\t<string>com.quenlith.runtime</string>\n</dict>\n</plist>\n";
        std::ifstream file(NATIVE_HOST_SIGNING_IDENTITY);
        std::stringstream text;
        text << file.rdbuf();
        const auto identity = platform::codesign::parseSigningIdentity(text.str());
        ASSERT_TRUE(identity) << identity.error();
        platform::codesign::SigningOptions options;
        options.identifier = "com.quenlith.runtime";
        options.force = true;
        const auto signedBundle = platform::codesign::signCode(bundle, *identity, options);
        ASSERT_TRUE(signedBundle) << signedBundle.error().message;
    }

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        extra.push_back("QUENLITH_ROOT=" + root.path().string());
        extra.push_back("PATH=/usr/bin:/bin");
        if (guardian) {
            extra.push_back("QUENLITH_TEST_GUARDIAN=" + guardian->socket().string());
        }
        return extra;
    }
};

// The stand-in agent as the test user `uid`: its requests and notices as lines, its commands on a pipe.
class Agent {
public:
    Agent(const stdfs::path& program, std::vector<std::string> environment, uid_t uid) {
        process_.emplace(program, std::vector<std::string>{}, std::move(environment), uid,
                         commands_.read, reports_.write);
        commands_.closeRead();
        reports_.closeWrite();
        reader_.emplace(reports_.read);
        ready_ = reader_->next("ready ").has_value();
    }
    bool ready() const { return ready_; }
    // The next request it answered, as the envelope's JSON value.
    std::optional<browser::JSONValue> nextRequest(std::chrono::milliseconds limit = kStepLimit) {
        const auto line = reader_->next("request ", limit);
        if (!line) {
            return std::nullopt;
        }
        return browser::parseJSON(line->substr(8));
    }
    bool endSession(const std::string& sessionID) {
        const std::string line = "end " + sessionID + "\n";
        return ::write(commands_.write, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               reader_->next("ended").has_value();
    }
    // From now on takes requests and never answers them.
    bool silence() {
        static constexpr std::string_view line = "silent\n";
        return ::write(commands_.write, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               reader_->next("silent").has_value();
    }
    // Stops in order: the socket goes with it.
    void stop() {
        commands_.closeWrite();
        (void)process_->wait();
    }
    // Ends at once: the socket file stays behind.
    void kill() { process_->kill(); }

private:
    Pipe commands_;
    Pipe reports_;
    std::optional<Process> process_;
    std::optional<LineReader> reader_;
    bool ready_ = false;
};

} // namespace quenlith::native_host::testing
