#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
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
#include "platform/proc/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"

namespace quenlith::testing::identity {

using testing::eventually;
using testing::readText;

namespace stdfs = std::filesystem;

// Unprivileged users the tests run their processes as.
inline constexpr uid_t kUser = 65534;
inline constexpr uid_t kOtherUser = 65533;
inline constexpr const char* kTeam = "7QK2M5ZR9W";
inline constexpr const char* kOtherTeam = "ABCDE12345";

inline std::string productRequirement(const std::string& identifier, const std::string& team = kTeam) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\" and identifier \"" + identifier +
           "\"";
}

// The "exe" link of a process, or empty.
inline std::string imageOf(pid_t pid) {
    std::error_code ignored;
    return stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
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

    // A copy of `source` (the test process by default) at `relative`, executable by everyone.
    stdfs::path installProgram(const std::string& relative, const stdfs::path& source = IDENTITY_TEST_PROCESS) const {
        const auto target = path(relative);
        makeFolders(target.parent_path());
        stdfs::copy_file(source, target, stdfs::copy_options::overwrite_existing);
        stdfs::permissions(target, stdfs::perms(0755));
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

// Starts `program` with `arguments` as `uid` (its group the same number).
inline TestProcess startProcess(const stdfs::path& program, std::vector<std::string> arguments, uid_t uid = kUser) {
    platform::proc::ChildOptions options;
    options.identity = platform::proc::ChildIdentity{uid, static_cast<gid_t>(uid), {}};
    options.workingDirectory = "/";
    auto child = platform::proc::spawnChild(program, arguments, options);
    if (!child) {
        throw std::runtime_error("cannot start " + program.string() + ": errno " + std::to_string(child.error()));
    }
    TestProcess process(std::move(*child));
    // Started once its image is the program (the exec happened).
    eventually([&] { return imageOf(process.pid()) == program.string(); });
    return process;
}

// Starts the test process in "sleep" mode with `options` (such as "--ignore-term") as `uid`, and
// waits until it has set up its signal handling.
inline TestProcess startSleeper(const SigningRoot& root, const stdfs::path& program,
                                          std::vector<std::string> options = {}, uid_t uid = kUser) {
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

} // namespace quenlith::testing::identity
