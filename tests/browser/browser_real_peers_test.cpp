/*
 * Checks peer verification against real processes instead of mocked credentials. The fixture
 * builds a small installation under a temporary root, with its own trust anchor, a signed host and
 * shells placed at browser paths, and listens on a Unix socket. A test starts a program, accepts
 * its connection and asks the authentication object who is at the other end. The last two tests
 * put the same check inside a running socket server and count handled requests and disconnections.
 * Programs must be installed before they are signed, and a process must still be running while it
 * is verified.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "browser/browser_adapter_peer_check.hpp"
#include "browser/browser_peer_authentication.hpp"
#include "browser/browser_socket_server.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace quenlith::browser {
namespace {

namespace cs = platform::codesign;

// A started process with a pipe on its standard input: it runs until the pipe closes.
class Process {
public:
    // As `user` (none: as this process's user).
    Process(const std::filesystem::path& program, std::vector<std::string> arguments,
            const quenlith::testing::TestUser* user = nullptr) {
        int fds[2];
        // Close-on-exec keeps this pipe's ends out of programs started later; a leaked write end
        // would hold the input open after stop(). The copy that dup2 makes on descriptor 0 does
        // not carry the flag, so the child keeps its standard input.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        arguments.insert(arguments.begin(), program.string());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            // Groups and gid are dropped before the uid, since after setuid the process no longer
            // has the privilege to change them. A failure exits with 126 rather than running the
            // program as root.
            if (user != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid()) != 0 || ::setuid(user->uid()) != 0)) {
                ::_exit(126);
            }
            std::vector<char*> argv;
            for (auto& a : arguments) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        // The parent keeps only the write end, so closing it is what the child sees as end of
        // input.
        input_ = fds[1];
    }
    ~Process() { stop(); }
    pid_t pid() const { return pid_; }
    // Writes one newline to the child's standard input; the result is discarded on purpose.
    void line() const { (void)!::write(input_, "\n", 1); }
    // May be called repeatedly, as pid_ becomes -1 after the first time. The kill reaches only the
    // direct child: a host started by a shell is a grandchild and learns of the end through the
    // closed input.
    void stop() {
        if (pid_ > 0) {
            ::close(input_);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class RealPeers : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it during member initialisation.
    quenlith::testing::TempRoot root;
    std::filesystem::path host = root.path() / "opt/Quenlith.app/Contents/Helpers/QuenlithNativeHost";
    std::filesystem::path runtimeBundle = root.path() / "var/lib/Quenlith Runtime/QuenlithRuntime.app";
    std::filesystem::path socketPath = root.path() / "peer.sock";
    int listener = -1;
    cs::SigningIdentity identity;
    std::unique_ptr<BrowserPeerAuthentication> auth;

    void SetUp() override {
        // Skipping here leaves listener at -1 and auth empty; the test body does not run, but
        // TearDown still does.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installed code must be owned by root";
        }
        ::chmod(root.path().c_str(), 0755);
        const auto anchor = cs::generateAnchorKey("Browser Test Anchor");
        ASSERT_TRUE(cs::installTrustAnchors(root.layout(), {anchor.trustAnchor()}));
        // Issued from the anchor just installed in this root, so signatures made with it can be
        // traced to an anchor that the layout holds.
        identity = *cs::issueSigningIdentity(anchor, "Developer ID Application: Quenlith (7QK2M5ZR9W)", "7QK2M5ZR9W");
        installProgram(host);
        sign(host, "com.quenlith.app.native-host");
        // The same shell goes to all four places, so the path is what sets the three recognised
        // browsers apart from home/user/sh.
        for (const auto& browser : {"opt/google/chrome/chrome", "usr/lib/firefox-esr/firefox-esr",
                                    "usr/lib/chromium/chromium", "home/user/sh"}) {
            installProgram(root.path() / browser, "/bin/sh");
        }
        auth = std::make_unique<BrowserPeerAuthentication>(root.layout());
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most 107 bytes go into the 108-byte Linux field, so the zero from the initialiser
        // still ends the string. A longer path would be cut.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // The mode is widened right after binding because connecting needs write permission on the
        // socket file, and HostOfAnotherUser connects under a different uid.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::chmod(socketPath.c_str(), 0777);
        ASSERT_EQ(::listen(listener, 8), 0);
    }
    void TearDown() override {
        if (listener >= 0) {
            ::close(listener);
        }
    }

    void installProgram(const std::filesystem::path& path, const std::filesystem::path& from = QUENLITH_BROWSER_TEST_PEER) {
        std::filesystem::create_directories(path.parent_path());
        // Overwriting changes the program's bytes, so a signature made earlier no longer fits and
        // sign() has to follow.
        std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0755);
    }
    void sign(const std::filesystem::path& path, const std::string& identifier) {
        cs::SigningOptions options;
        options.identifier = identifier;
        options.force = true;
        // A failed assertion leaves only this helper; the calling test carries on with its next
        // line.
        ASSERT_TRUE(cs::signCode(path, identity, options));
    }

    // The host started by `browser` (a shell at a browser's path), as browsers start it.
    std::unique_ptr<Process> hostStartedBy(const std::filesystem::path& browser, const std::filesystem::path& program) {
        // "; :" keeps the shell as the parent instead of letting it become the host.
        return std::make_unique<Process>(browser, std::vector<std::string>{
                                                      "-c", "'" + program.string() + "' '" + socketPath.string() + "'; :"});
    }

    // A library of the user's own (a copy of one this test maps) for LD_PRELOAD, outside root's folders.
    std::filesystem::path userLibrary() {
        const auto copy = root.path() / "home/user/libmine.so";
        // One copy serves the whole test; later calls return the same path.
        if (std::filesystem::exists(copy)) {
            return copy;
        }
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            // The first slash in a maps line starts the file path, so "7f10-7f20 r-xp 0 08:01 42
            // /lib/libgcc_s.so.1" yields "/lib/libgcc_s.so.1".
            if (const auto at = line.find('/'); at != std::string::npos && line.find("libgcc_s.so") != std::string::npos) {
                std::filesystem::create_directories(copy.parent_path());
                std::filesystem::copy_file(line.substr(at), copy);
                ::chmod(copy.c_str(), 0755);
                return copy;
            }
        }
        ADD_FAILURE() << "no library to copy";
        return copy;
    }

    // The accepted connection of the next client; -1 when none comes.
    int accept() {
        pollfd p{listener, POLLIN, 0};
        // Waits up to 10 seconds, so a program that never connects fails the test instead of
        // hanging it.
        if (::poll(&p, 1, 10000) != 1) {
            return -1;
        }
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Returns nothing both for a refused peer and for a missing connection, but the latter also
    // records a failure. A test expecting a refusal therefore cannot pass just because the host
    // never started.
    std::optional<BrowserPeerIdentity> adapterVia(const std::filesystem::path& browser,
                                                  const std::filesystem::path& program = {}) {
        // Held until the function returns, so the host and its parent shell are still there to be
        // examined during verification.
        auto process = hostStartedBy(root.path() / browser, program.empty() ? host : program);
        const int fd = accept();
        if (fd < 0) {
            ADD_FAILURE() << "no connection";
            return std::nullopt;
        }
        // This local hides the fixture's signing identity of the same name.
        auto identity = auth->verifyAdapter(fd);
        ::close(fd);
        return identity;
    }
};

TEST_F(RealPeers, NativeHostStartedByEachBrowser) {
    // Chrome and Chromium share a family and differ only in identity, so both fields are compared.
    EXPECT_EQ(adapterVia("opt/google/chrome/chrome"), (BrowserPeerIdentity{BrowserFamily::chromium, BrowserIdentity::chrome}));
    EXPECT_EQ(adapterVia("usr/lib/firefox-esr/firefox-esr"),
              (BrowserPeerIdentity{BrowserFamily::firefox, BrowserIdentity::firefox}));
    EXPECT_EQ(adapterVia("usr/lib/chromium/chromium"),
              (BrowserPeerIdentity{BrowserFamily::chromium, BrowserIdentity::chromium}));
    EXPECT_EQ(adapterVia("home/user/sh"), std::nullopt) << "an unsigned parent";
}

// Each step spoils one property of the installation and restores it before the next, so a refusal
// can be put down to that property alone. The folder swap comes last because it is not undone.
TEST_F(RealPeers, InstalledHostRefusals) {
    const std::string chrome = "opt/google/chrome/chrome";
    // A correctly signed copy elsewhere.
    const auto copy = root.path() / "opt/Copy/QuenlithNativeHost";
    installProgram(copy);
    sign(copy, "com.quenlith.app.native-host");
    EXPECT_EQ(adapterVia(chrome, copy), std::nullopt) << "a copy elsewhere";

    const auto link = root.path() / "opt/second-link";
    // Raises the host file's link count from 1 to 2 while its path, bytes and signature stay as
    // they were.
    ASSERT_EQ(::link(host.c_str(), link.c_str()), 0);
    EXPECT_EQ(adapterVia(chrome), std::nullopt) << "a second hard link";
    ::unlink(link.c_str());

    const auto helpers = host.parent_path();
    ::chown(helpers.c_str(), 1, 0);
    EXPECT_EQ(adapterVia(chrome), std::nullopt) << "a folder of another owner";
    ::chown(helpers.c_str(), 0, 0);

    ::chmod(helpers.c_str(), 0775);
    EXPECT_EQ(adapterVia(chrome), std::nullopt) << "a group-writable folder";
    ::chmod(helpers.c_str(), 0755);

    // Shows that the refusals above came from the changes and not from damage left behind by them.
    EXPECT_TRUE(adapterVia(chrome)) << "the installation is sound again";

    const auto contents = root.path() / "opt/Quenlith.app/Contents";
    // Contents is moved away and a link with its old name points to it. The host is started by its
    // real path, while the installed path now leads to the same file through the link.
    std::filesystem::rename(contents, root.path() / "opt/RealContents");
    std::filesystem::create_directory_symlink(root.path() / "opt/RealContents", contents);
    EXPECT_EQ(adapterVia(chrome, root.path() / "opt/RealContents/Helpers/QuenlithNativeHost"), std::nullopt)
        << "a link in the path";
}

TEST_F(RealPeers, HostFileReplacedAfterLaunch) {
    auto process = hostStartedBy(root.path() / "opt/google/chrome/chrome", host);
    const int fd = accept();
    ASSERT_GE(fd, 0);
    // The baseline: this same connection is accepted before the file is swapped.
    EXPECT_TRUE(auth->verifyAdapter(fd));
    // Another signed build put in place while the first runs.
    const auto next = root.path() / "opt/next";
    installProgram(next);
    {
        // The extra bytes make this build differ from the running one. They have to be written out
        // before signing, or the signature would not cover them.
        std::ofstream(next, std::ios::app) << "another build";
    }
    sign(next, "com.quenlith.app.native-host");
    // Rename swaps the directory entry only. The running process keeps executing the old file,
    // while its path now names a different one with a valid signature.
    std::filesystem::rename(next, host);
    // Nothing changed on the connection itself, so the earlier acceptance must not carry over to
    // this call.
    EXPECT_EQ(auth->verifyAdapter(fd), std::nullopt);
    ::close(fd);
}

TEST_F(RealPeers, HostOfAnotherUser) {
    // Started directly, without a shell, so other.pid() is the host itself and can be passed to
    // the parent check below.
    Process other(host, {socketPath.string()}, &quenlith::testing::processTestUser());
    const int fd = accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(auth->verifyAdapter(fd), std::nullopt);
    EXPECT_EQ(auth->verifiedBrowserParent(other.pid()), std::nullopt);
    ::close(fd);
}

TEST_F(RealPeers, ParentThatExitedMeanwhile) {
    // The browser starts the host in the background and ends: the host's parent is no browser now.
    Process browser(root.path() / "opt/google/chrome/chrome",
                    {"-c", "'" + host.string() + "' '" + socketPath.string() + "' & exit 0"});
    const int fd = accept();
    ASSERT_GE(fd, 0);
    ::waitpid(browser.pid(), nullptr, 0);
    // The wait above ensures that the shell is gone before this check, so the host already has
    // another parent. Without it the result would depend on timing.
    EXPECT_EQ(auth->verifyAdapter(fd), std::nullopt);
    ::close(fd);
}

TEST_F(RealPeers, RuntimeAgent) {
    const auto program = runtimeBundle / "Contents/MacOS/QuenlithRuntime";
    installProgram(program);
    // The temporary stream is closed at the end of this statement, so the property list is
    // complete on disk when the bundle is signed.
    std::ofstream(runtimeBundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>QuenlithRuntime</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.quenlith.runtime</string>\n</dict>\n</plist>\n";
    // Signs the bundle folder rather than the program alone, so the property list has to be in
    // place first.
    sign(runtimeBundle, "com.quenlith.runtime");
    {
        Process agent(program, {socketPath.string()});
        const int fd = accept();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(auth->verifyRuntime(fd));
        EXPECT_EQ(auth->verifyAdapter(fd), std::nullopt) << "the agent is no adapter";
        ::close(fd);
    }
    {
        // The host carries a valid signature from the same identity but under another identifier,
        // so a good signature alone must not make it the agent.
        Process hostAsAgent(host, {socketPath.string()});
        const int fd = accept();
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(auth->verifyRuntime(fd)) << "another product program is not the agent";
        ::close(fd);
    }
    // The agent with a library of the user's own loaded into it.
    Process preloaded("/bin/sh", {"-c", "LD_PRELOAD='" + userLibrary().string() + "' exec '" + program.string() +
                                            "' '" + socketPath.string() + "'"});
    // The shell replaces itself with the agent through exec, and the variable is set for that exec
    // only, so the shell itself runs without the library.
    const int fd = accept();
    ASSERT_GE(fd, 0);
    // Used instead of verifyRuntime because it reports why a peer was refused. Checking the reason
    // shows that the preloaded library caused the refusal, not some other flaw in the setup.
    const auto refused = auth->trustRuntime(fd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, platform::xpc::PeerRefusal::loaderVariable) << refused.error().detail;
    ::close(fd);
}

// The server with its real peer check: a host started by a browser is served, a copy elsewhere is
// dropped before anything of it is read.
TEST_F(RealPeers, ServerServesTheVerifiedHost) {
    BrowserSocketServer::Options options;
    options.socketPath = root.path() / "group/browser-v1.sock";
    // Atomic because the server's callbacks may update the counters while the test thread polls
    // them.
    std::atomic<int> handled{0};
    std::atomic<int> disconnected{0};
    BrowserSocketServer server(
        options, adapterPeerCheck(std::make_shared<BrowserPeerAuthentication>(root.layout())),
        [&](const NativeHostRequest& r, const std::string&, BrowserSocketServer::Completion done) {
            ++handled;
            done(BrowserResponse::success(r.request.op));
        },
        [&](const std::string&) { ++disconnected; });
    ASSERT_TRUE(server.start());
    ::chmod(options.socketPath.parent_path().c_str(), 0755);
    ::chmod(options.socketPath.c_str(), 0777);
    const auto copy = root.path() / "opt/Copy/QuenlithNativeHost";
    installProgram(copy);
    sign(copy, "com.quenlith.app.native-host");
    // Contains double quotes but no single ones, so it passes through the single-quoted shell
    // command unchanged.
    const std::string request =
        R"({"family":"chromium","browser":"chrome","request":{"v":4,"op":"session_status"}})";
    auto startedBy = [&](const std::filesystem::path& program) {
        return std::make_unique<Process>(
            root.path() / "opt/google/chrome/chrome",
            std::vector<std::string>{"-c", "'" + program.string() + "' '" + options.socketPath.string() +
                                               "' request '" + request + "'; :"});
    };
    auto refused = startedBy(copy);
    // Waiting for the disconnection comes first; before it, handled would be 0 simply because
    // nothing had happened yet.
    EXPECT_TRUE(quenlith::testing::eventually([&] { return disconnected == 1; }));
    EXPECT_EQ(handled, 0) << "the copy's request is never read";
    // The host writes its request right after it connects, usually before its checks are done: bytes
    // of the verified process itself are read, whenever they arrived.
    auto served = startedBy(host);
    EXPECT_TRUE(quenlith::testing::eventually([&] { return handled == 1; }));
    // Still 1 because the served host stays connected after its answer. Stopping the server ends
    // that connection, which brings the count to 2.
    EXPECT_EQ(disconnected, 1);
    server.stop();
    EXPECT_TRUE(quenlith::testing::eventually([&] { return disconnected == 2; }));
}

// The shared peer-trust checks hold on the browser socket: a well-formed request that a child of the
// verified host writes on the host's connection ends the connection unanswered, and a host with a
// library of the user's own preloaded is dropped before anything of it is read.
TEST_F(RealPeers, ServerReadsOnlyFramesOfTheVerifiedUninjectedHost) {
    BrowserSocketServer::Options options;
    options.socketPath = root.path() / "group/browser-v1.sock";
    std::atomic<int> handled{0};
    std::atomic<int> disconnected{0};
    BrowserSocketServer server(
        options, adapterPeerCheck(std::make_shared<BrowserPeerAuthentication>(root.layout())),
        [&](const NativeHostRequest& r, const std::string&, BrowserSocketServer::Completion done) {
            ++handled;
            done(BrowserResponse::success(r.request.op));
        },
        [&](const std::string&) { ++disconnected; });
    ASSERT_TRUE(server.start());
    ::chmod(options.socketPath.parent_path().c_str(), 0755);
    ::chmod(options.socketPath.c_str(), 0777);
    const std::string request =
        R"({"family":"chromium","browser":"chrome","request":{"v":4,"op":"session_status"}})";
    const auto chrome = root.path() / "opt/google/chrome/chrome";
    // The prefix stands directly before the host's path, so an LD_PRELOAD assignment applies to
    // the host and not to the shell acting as its browser. An empty prefix gives a plain start.
    auto startedBy = [&](const std::string& prefix, const std::string& mode) {
        return std::make_unique<Process>(
            chrome, std::vector<std::string>{"-c", prefix + "'" + host.string() + "' '" + options.socketPath.string() +
                                                       "' " + mode + " '" + request + "'; :"});
    };

    auto forking = startedBy("", "fork-writer");
    // The shell was started with -c and does not read its input, so the host, which inherits it,
    // receives this newline.
    forking->line(); // the host forks; its child writes the request
    EXPECT_TRUE(quenlith::testing::eventually([&] { return disconnected == 1; }));
    EXPECT_EQ(handled, 0) << "the child's request was answered";

    auto preloaded = startedBy("LD_PRELOAD='" + userLibrary().string() + "' ", "request");
    // The count accumulates over the test: 1 from the forking host, 2 once the preloaded one is
    // dropped.
    EXPECT_TRUE(quenlith::testing::eventually([&] { return disconnected == 2; }));
    EXPECT_EQ(handled, 0) << "the preloaded host's request was answered";

    // The same host without the preload is answered, so the two refusals were not caused by the
    // installation or the request, and the server still serves after them.
    auto plain = startedBy("", "request");
    EXPECT_TRUE(quenlith::testing::eventually([&] { return handled == 1; }));
    // Unchanged, since the plain host's connection stays open.
    EXPECT_EQ(disconnected, 2);
}

} // namespace
} // namespace quenlith::browser
