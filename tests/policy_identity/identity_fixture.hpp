#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/proc/child_process.hpp"
#include "support/product_group.hpp"
#include "support/eventually.hpp"
#include "support/process_image.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "support/text_file.hpp"

namespace quenlith::testing::identity {

using testing::eventually;
using testing::imageOf;
using testing::processesRunning;
using testing::readText;

namespace stdfs = std::filesystem;

// The SHA-256 of the file at `path`, in lowercase hex: how a session names a program by digest.
inline std::string digestOf(const stdfs::path& path) { return platform::crypto::sha256Hex(readText(path)); }

// The unprivileged users the tests run their processes as: accounts of this test process alone
// (TestUser), made at their first use and removed when the process ends, so that no daemon of another
// test judges what runs as them and no other test's processes run as them.
inline uid_t ownUser() { return processTestUser(0).uid(); }
inline uid_t otherUser() { return processTestUser(1).uid(); }

inline constexpr const char* kTeam = "7QK2M5ZR9W";
inline constexpr const char* kOtherTeam = "ABCDE12345";

inline std::string productRequirement(const std::string& identifier, const std::string& team = kTeam) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\" and identifier \"" + identifier +
           "\"";
}

// The state letter of a process ("R", "S", "Z", ...) from its stat line, or 0 when it cannot be read.
inline char stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A temporary root with a trust anchor of its own, signing identities of the product's team and of
// another team, and helpers that install and sign programs and bundles in it. Everything is owned
// by root and open to the unprivileged users that run the processes.
class SigningRoot {
public:
    SigningRoot() : anchor_(platform::codesign::generateAnchorKey("Identity Test Anchor")) {
        stdfs::permissions(root_.path(), stdfs::perms(0755));
        ours_ = platform::codesign::issueSigningIdentity(anchor_, "Developer ID Application: Quenlith Test (7QK2M5ZR9W)",
                                                         kTeam)
                    .value();
        theirs_ = platform::codesign::issueSigningIdentity(anchor_, "Developer ID Application: Other (ABCDE12345)",
                                                           kOtherTeam)
                      .value();
        if (!platform::codesign::installTrustAnchors(layout(), {anchor_.trustAnchor()})) {
            throw std::runtime_error("cannot install the trust anchors");
        }
    }

    const TempRoot& root() const { return root_; }
    platform::layout::Layout layout() const { return root_.layout(); }
    stdfs::path path(const std::string& relative) const { return root_.path() / relative; }

    void makeFolders(const stdfs::path& folder) const {
        std::vector<stdfs::path> missing;
        for (auto p = folder; !stdfs::exists(p); p = p.parent_path()) {
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            stdfs::create_directory(*it);
            stdfs::permissions(*it, stdfs::perms(0755));
        }
    }

    stdfs::path writeFile(const std::string& relative, const std::string& text, stdfs::perms mode = stdfs::perms(0644)) const {
        const auto target = path(relative);
        makeFolders(target.parent_path());
        std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
        stdfs::permissions(target, mode);
        return target;
    }

    // A copy of `source` (the test process by default) at `relative`, executable by everyone. A
    // set-group-ID mode is installed as the installer installs a program a user runs: root's, in the
    // root's product group.
    stdfs::path installProgram(const std::string& relative, const stdfs::path& source = IDENTITY_TEST_PROCESS,
                               stdfs::perms mode = stdfs::perms(0755)) const {
        const auto target = path(relative);
        makeFolders(target.parent_path());
        stdfs::copy_file(source, target, stdfs::copy_options::overwrite_existing);
        stdfs::permissions(target, mode);
        if ((mode & stdfs::perms::set_gid) != stdfs::perms::none) {
            testing::installAsProductProgram(target, layout());
        }
        return target;
    }

    void sign(const stdfs::path& target, const std::string& identifier, bool ourTeam = true,
              std::optional<std::string> infoPlist = std::nullopt) const {
        platform::codesign::SigningOptions options;
        options.identifier = identifier;
        options.infoPlist = std::move(infoPlist);
        options.force = true;
        auto signed_ = platform::codesign::signCode(target, ourTeam ? ours_ : theirs_, options);
        if (!signed_) {
            throw std::runtime_error("cannot sign " + target.string() + ": " + signed_.error().message);
        }
    }

    static std::string infoPlist(const std::string& identifier, const std::string& executable,
                                 const std::string& extraKeys = {}) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
               "<key>CFBundleExecutable</key><string>" + executable + "</string>\n" + extraKeys +
               "</dict>\n</plist>\n";
    }

    // A bundle "<relative>/Contents/{Info.plist,MacOS/<executable>}" running the test process, signed
    // with `identifier` unless `sign` is false.
    stdfs::path makeBundle(const std::string& relative, const std::string& identifier, const std::string& executable,
                           bool sign = true, const std::string& extraKeys = {}) const {
        writeFile(relative + "/Contents/Info.plist", infoPlist(identifier, executable, extraKeys));
        installProgram(relative + "/Contents/MacOS/" + executable);
        if (sign) {
            this->sign(path(relative), identifier);
        }
        return path(relative);
    }

    // A desktop entry in "<root>/usr/share/applications".
    stdfs::path writeDesktopEntry(const std::string& id, const std::string& exec, const std::string& extra = {}) const {
        return writeFile("usr/share/applications/" + id + ".desktop",
                         "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n" + extra);
    }

private:
    TempRoot root_;
    platform::codesign::AnchorKey anchor_;
    platform::codesign::SigningIdentity ours_;
    platform::codesign::SigningIdentity theirs_;
};

// A process a test started, killed and reaped when the test is done with it.
class TestProcess {
public:
    explicit TestProcess(platform::proc::Child child) : child_(std::move(child)) {}
    TestProcess(TestProcess&& other) noexcept : child_(std::move(other.child_)) { other.child_.reset(); }
    TestProcess& operator=(TestProcess&&) = delete;
    ~TestProcess() {
        if (child_ && !child_->reaped()) {
            child_->signal(SIGKILL);
            child_->wait(std::chrono::seconds(10));
        }
    }
    pid_t pid() const { return child_->pid(); }
    bool signal(int signalNumber) const { return child_->signal(signalNumber); }
    std::optional<platform::proc::ChildExit> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        return child_->wait(timeout);
    }

private:
    std::optional<platform::proc::Child> child_;
};

// Starts `program` with `arguments` as `uid` (with its primary group; the same number for a uid
// without an account).
inline TestProcess startProcess(const stdfs::path& program, std::vector<std::string> arguments, uid_t uid = ownUser()) {
    platform::proc::ChildOptions options;
    const auto account = platform::proc::identityOfUser(uid);
    options.identity = platform::proc::ChildIdentity{uid, account ? account->gid : static_cast<gid_t>(uid), {}};
    options.workingDirectory = "/";
    auto child = platform::proc::spawnChild(program, arguments, options);
    if (!child) {
        throw std::runtime_error("cannot start " + program.string() + ": errno " + std::to_string(child.error()));
    }
    TestProcess process(std::move(*child));
    // Started once its image is the program (the exec happened).
    waitForImage(process.pid(), program);
    return process;
}

// Starts the test process in "sleep" mode with `options` (such as "--ignore-term") as `uid`, and
// waits until it has set up its signal handling.
inline TestProcess startSleeper(const SigningRoot& root, const stdfs::path& program,
                                          std::vector<std::string> options = {}, uid_t uid = ownUser()) {
    static int counter = 0;
    const auto shared = root.path("shared");
    root.makeFolders(shared);
    stdfs::permissions(shared, stdfs::perms(0777));
    const auto ready = shared / ("ready-" + std::to_string(++counter));
    std::vector<std::string> arguments{"sleep"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("--ready");
    arguments.push_back(ready.string());
    auto child = startProcess(program, arguments, uid);
    if (!eventually([&] { return stdfs::exists(ready); })) {
        throw std::runtime_error("the test process did not get ready");
    }
    return child;
}

// A display server's listening socket named `name` (a path, its folder made as needed and open to
// everyone, or an abstract name starting with "@"): it accepts every connection and holds it, so the
// kernel's socket table shows each client's connection under the server's socket name, as for an X11
// server or a Wayland compositor.
class DisplayServer {
public:
    explicit DisplayServer(const std::string& name) {
        const bool abstract = name.starts_with('@');
        if (!abstract) {
            stdfs::create_directories(stdfs::path(name).parent_path());
            stdfs::permissions(stdfs::path(name).parent_path(), stdfs::perms(01777));
        }
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        } else {
            ++length;
        }
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 64) != 0 || (!abstract && ::chmod(name.c_str(), 0777) != 0)) {
            throw std::runtime_error("cannot listen at " + name);
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{listener_, POLLIN, 0};
                if (::poll(&waiting, 1, 20) == 1) {
                    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    ucred peer{};
                    socklen_t length = sizeof peer;
                    if (accepted >= 0 && ::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                        peer.uid == 0) {
                        // Guardian, asking a display server for its clients: this one is none, and
                        // says so at once by hanging up.
                        ::close(accepted);
                    } else if (accepted >= 0) {
                        accepted_.push_back(accepted);
                        lastAccepted_ = std::chrono::steady_clock::now().time_since_epoch().count();
                        ++connections_;
                    }
                }
            }
        });
    }
    ~DisplayServer() {
        stop_ = true;
        thread_.join();
        for (const int fd : accepted_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    DisplayServer(const DisplayServer&) = delete;
    DisplayServer& operator=(const DisplayServer&) = delete;

    // The connections it has accepted so far. A client's connection shows under the server's socket
    // only once accepted, which a busy machine may delay past the client's own start.
    std::size_t connections() const { return connections_; }
    // When it last accepted a connection (the clock's epoch before the first).
    std::chrono::steady_clock::time_point lastAccepted() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAccepted_.load()));
    }

private:
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::chrono::steady_clock::rep> lastAccepted_{0};
    std::vector<int> accepted_; // only the accepting thread touches it until it is joined
    std::thread thread_;
};

// The user whose processes make the machine busy during the scan tests.
inline uid_t busyUser() { return processTestUser(2).uid(); }

// Makes the daemon's scans under `root` judge this test process's users only (its own, the other and
// the busy one). Without it a scan judges every program of every account on the machine: its time would
// grow with what others run, and the test would meet their programs. Written before the first scan.
inline void judgeOnlyTestUsers(const SigningRoot& root) {
    judgeOnly(root.layout(), {ownUser(), otherUser(), busyUser()});
}

// Another user starting and ending short processes in a loop for as long as the object lives: what a
// scan meets on a machine that is not idle (processes that begin, exec and end while it runs). Tests
// that scan must hold with it running.
class BusyMachine {
public:
    BusyMachine() {
        platform::proc::ChildOptions options;
        options.identity = platform::proc::ChildIdentity{busyUser(), static_cast<gid_t>(busyUser()), {}};
        options.workingDirectory = "/";
        options.newSession = true; // its own process group, ended as a whole
        auto child = platform::proc::spawnChild(
            "/bin/sh", {"-c", "while :; do /bin/true; /bin/true & /bin/sleep 0.005; wait; done"}, options);
        if (!child) {
            throw std::runtime_error("cannot start the busy user's loop");
        }
        loop_.emplace(std::move(*child));
    }
    ~BusyMachine() {
        ::kill(-loop_->pid(), SIGKILL);
        loop_->wait(std::chrono::seconds(10));
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    std::optional<platform::proc::Child> loop_;
};

} // namespace quenlith::testing::identity
