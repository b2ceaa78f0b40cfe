// The trust in the process at the other end of a socket: the loader-variable and mapping rules on the
// kernel's texts, and the checks against real processes (spawned, forked, traced).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "platform/xpc/peer_process_checks.hpp"
#include "platform/xpc/peer_trust.hpp"
#include "support/eventually.hpp"
#include "support/process_image.hpp"
#include "support/private_pid_namespace.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"

namespace x = quenlith::platform::xpc;
namespace proc = quenlith::platform::proc;
namespace stdfs = std::filesystem;
using Refusal = x::PeerRefusal;

namespace {

std::string entries(std::vector<std::string> list) {
    std::string out;
    for (const auto& entry : list) {
        out += entry;
        out.push_back('\0');
    }
    return out;
}

// The path of a system library this process maps (the C library), as /proc shows it.
std::string mappedSystemLibrary() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("/libc.so") != std::string::npos) {
            return line.substr(at);
        }
    }
    return {};
}

x::Peer peerOf(pid_t pid) {
    auto peer = x::peerFromCredentials(pid, ::geteuid(), ::getegid());
    if (!peer) {
        throw std::runtime_error("cannot identify process " + std::to_string(pid));
    }
    return std::move(*peer);
}

// A forked copy of this test that runs `body` and then waits to be killed.
class Forked {
public:
    template <class F>
    explicit Forked(F body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            body();
            for (;;) {
                ::pause();
            }
        }
    }
    ~Forked() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::string ownImage() { return stdfs::canonical("/proc/self/exe").string(); }

x::VerifiedCode acceptAs(const std::string& code) { return code; }

} // namespace

// Which values of the loader's variables name only what root alone controls; the others never load
// code and stay allowed whatever they hold.
TEST(PeerTrust, LoaderVariablesMayNameOnlyRootsPaths) {
    const auto rootsOnly = [](const stdfs::path& p) {
        return p.string().starts_with("/usr/") || p.string().starts_with("/opt/browser");
    };
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"none", {"PATH=/usr/bin", "HOME=/home/u"}, true},
        {"a user's library", {"LD_PRELOAD=/home/u/inject.so"}, false},
        {"a system library and a bare name", {"LD_PRELOAD=/usr/lib/libx.so libz.so.1"}, true},
        {"a browser's own folder", {"LD_LIBRARY_PATH=/opt/browser/lib:/usr/lib"}, true},
        {"an empty folder entry (the current folder)", {"LD_LIBRARY_PATH=/usr/lib:"}, false},
        {"a relative folder", {"LD_LIBRARY_PATH=lib"}, false},
        {"a token the loader expands", {"LD_AUDIT=/usr/$LIB/audit.so"}, false},
        {"a user's gconv modules", {"GCONV_PATH=/home/u/gconv"}, false},
        {"set but empty", {"LD_PRELOAD=", "LD_LIBRARY_PATH="}, true},
        {"no loader variable (data only)", {"TMPDIR=/home/u/tmp", "LOCPATH=/home/u/locale"}, true},
        {"a longer name", {"XLD_PRELOAD=/home/u/inject.so"}, true},
    };
    for (const auto& c : cases) {
        const auto problem = x::loaderVariableProblem(entries(c.environment), rootsOnly);
        EXPECT_EQ(!problem.has_value(), c.accepted) << c.name << ": " << problem.value_or("");
    }
}

TEST(PeerTrust, OnlyExecutableFileMappingsAreJudged) {
    const std::string maps =
        "55d0a000-55d0b000 r--p 00000000 fe:00 100 /opt/app/App.app/Contents/MacOS/App\n"
        "55d0b000-55d0c000 r-xp 00001000 fe:00 100 /opt/app/App.app/Contents/MacOS/App\n"
        "7f00a000-7f00b000 r-xp 00000000 00:00 0 \n"
        "7f00b000-7f00c000 r--p 00000000 fe:00 7 /home/u/data.bin\n"
        "7f00c000-7f00d000 r-xp 00000000 fe:00 8 /usr/lib/libc.so.6\n"
        "7f00d000-7f00e000 r-xp 00000000 fe:00 9 /home/u/my lib.so (deleted)\n"
        "7ffd0000-7ffd1000 r-xp 00000000 00:00 0                          [vdso]\n";
    std::vector<std::string> asked;
    const auto allowAll = [&](std::string_view path) {
        asked.emplace_back(path);
        return true;
    };
    EXPECT_EQ(x::foreignExecutableMapping(maps, allowAll), std::nullopt);
    EXPECT_EQ(asked, (std::vector<std::string>{"/opt/app/App.app/Contents/MacOS/App", "/usr/lib/libc.so.6",
                                               "/home/u/my lib.so (deleted)"}));
    const auto ownOrSystem = [](std::string_view path) {
        return path.starts_with("/usr/") || path.starts_with("/opt/app/App.app/");
    };
    EXPECT_EQ(x::foreignExecutableMapping(maps, ownOrSystem), "/home/u/my lib.so (deleted)");
}

TEST(PeerTrust, RootClosedPaths) {
    quenlith::testing::TempRoot temp;
    const auto library = mappedSystemLibrary();
    ASSERT_FALSE(library.empty());
    EXPECT_TRUE(x::isRootClosedPath(library)) << library;
    EXPECT_TRUE(x::isRootClosedPath(stdfs::path(library).parent_path()));
    EXPECT_FALSE(x::isRootClosedPath("/tmp")) << "writable by others";
    EXPECT_FALSE(x::isRootClosedPath(temp.path())) << "below a folder writable by others";
    EXPECT_FALSE(x::isRootClosedPath("usr/lib")) << "relative";
    EXPECT_FALSE(x::isRootClosedPath("/usr/lib/quenlith-absent.so")) << "nothing there";
    EXPECT_FALSE(x::isRootClosedPath(stdfs::path(library).parent_path() / ".." / ".." / ".." / temp.path().relative_path()))
        << "leaving root's folders through ..";
}

// The same program with each environment: only the loader variables that reach outside root's
// folders refuse it.
TEST(PeerTrust, AProcessWithAnInjectingEnvironmentIsRefused) {
    quenlith::testing::TempRoot temp;
    const auto inject = temp.path() / "inject.so";
    std::ofstream(inject) << "not even a library";
    const auto library = mappedSystemLibrary();
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::optional<Refusal> refusal;
    };
    const std::vector<Case> cases = {
        {"clean", {"PATH=/usr/bin:/bin"}, std::nullopt},
        {"LD_PRELOAD of a library of the user", {"LD_PRELOAD=" + inject.string()}, Refusal::loaderVariable},
        {"LD_PRELOAD of a system library", {"LD_PRELOAD=" + library}, std::nullopt},
        {"LD_LIBRARY_PATH with the current folder", {"LD_LIBRARY_PATH=/usr/lib:"}, Refusal::loaderVariable},
        {"LD_LIBRARY_PATH below /tmp", {"LD_LIBRARY_PATH=" + temp.path().string()}, Refusal::loaderVariable},
        {"TMPDIR below /tmp", {"TMPDIR=" + temp.path().string()}, std::nullopt},
    };
    for (const auto& c : cases) {
        proc::ChildOptions options;
        options.environment = c.environment;
        auto child = proc::spawnChild("/usr/bin/sleep", {"30"}, options);
        ASSERT_TRUE(child.has_value()) << c.name;
        const auto peer = peerOf(child->pid());
        const auto checked = x::checkPeerProcess(peer);
        if (c.refusal) {
            ASSERT_FALSE(checked.has_value()) << c.name;
            EXPECT_EQ(checked.error().reason, *c.refusal) << c.name << ": " << checked.error().detail;
        } else {
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().detail;
            const auto mapped = x::checkPeerMappings(peer, "/usr/bin/sleep");
            EXPECT_TRUE(mapped.has_value()) << c.name << ": " << mapped.error().detail;
        }
        child->signal(SIGKILL);
        child->wait();
    }
}

// A file mapped executable from outside root's folders is foreign code, unless it lies in the peer's
// own verified code.
TEST(PeerTrust, ForeignExecutableMappingsAreRefusedOutsideTheOwnCode) {
    quenlith::testing::TempRoot temp;
    const auto bundle = temp.path() / "Own.app";
    stdfs::create_directories(bundle);
    const auto copy = bundle / "helper";
    stdfs::copy_file("/usr/bin/sleep", copy);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    Forked child([&] {
        const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        const bool mapped = fd >= 0 && ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) != MAP_FAILED;
        const char done = mapped ? 'y' : 'n';
        ssize_t ignored = ::write(ready[1], &done, 1);
        (void)ignored;
    });
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ASSERT_EQ(done, 'y');
    const auto peer = peerOf(child.pid());

    const auto elsewhere = x::checkPeerMappings(peer, ownImage());
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().reason, Refusal::foreignCode);
    EXPECT_NE(elsewhere.error().detail.find(copy.string()), std::string::npos) << elsewhere.error().detail;
    // Inside the verified bundle (the forked image itself is allowed as the running image).
    EXPECT_TRUE(x::checkPeerMappings(peer, bundle).has_value());
    ::close(ready[0]);
    ::close(ready[1]);
}

// Bytes count only when the kernel says the verified process wrote them: not a child it forked, and
// nothing that was queued before the verification.
TEST(PeerTrust, EveryChunkMustBeWrittenByTheVerifiedPeer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(x::enablePassCredentials(pair[0]));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    Forked writer([&] {
        char signal = 0;
        if (::read(go[0], &signal, 1) != 1) {
            return;
        }
        ssize_t ignored = ::write(pair[1], "a", 1);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ignored = ::write(pair[1], "b", 1);
            ::_exit(0);
        }
        ::waitpid(grandchild, nullptr, 0);
        (void)ignored;
    });
    x::PeerTrust trust(peerOf(writer.pid()));
    const auto verified = trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); });
    ASSERT_TRUE(verified.has_value()) << verified.error().detail;

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    std::uint8_t buffer[16];
    const auto first = trust.receive(pair[0], buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(buffer[0], 'a');
    const auto second = trust.receive(pair[0], buffer);
    ASSERT_FALSE(second.has_value());
    ASSERT_TRUE(second.error().refusal.has_value());
    EXPECT_EQ(second.error().refusal->reason, Refusal::otherSender) << second.error().refusal->detail;

    // Queued before verification: possibly written by the image the process ran before an exec.
    int early[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, early), 0);
    ASSERT_TRUE(x::enablePassCredentials(early[0]));
    Forked eager([&] {
        ssize_t ignored = ::write(early[1], "too soon", 8);
        (void)ignored;
    });
    std::uint8_t one = 0;
    ASSERT_EQ(::recv(early[0], &one, 1, MSG_PEEK), 1);
    x::PeerTrust hurried(peerOf(eager.pid()));
    const auto refused = hurried.verify(early[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, Refusal::earlyData);
    for (const int fd : {pair[0], pair[1], go[0], go[1], early[0], early[1]}) {
        ::close(fd);
    }
}

// A peer that speaks first (a bridge host writes its request right after it connects) keeps what it
// queued before verification; each queued chunk is still checked: its own is read, a forked child's
// is refused.
TEST(PeerTrust, QueuedBytesOfAPeerThatSpeaksFirstAreCheckedChunkByChunk) {
    const auto queuedBy = [](bool byChild) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_TRUE(x::enablePassCredentials(pair[0]));
        Forked writer([&] {
            if (!byChild) {
                ssize_t ignored = ::write(pair[1], "request", 7);
                (void)ignored;
                return;
            }
            const pid_t child = ::fork();
            if (child == 0) {
                ssize_t ignored = ::write(pair[1], "forged!", 7);
                (void)ignored;
                ::_exit(0);
            }
            ::waitpid(child, nullptr, 0);
        });
        std::uint8_t buffer[16];
        EXPECT_EQ(::recv(pair[0], buffer, sizeof buffer, MSG_PEEK), 7);
        x::PeerTrust trust(peerOf(writer.pid()));
        const auto verified =
            trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); },
                         x::PeerTrust::QueuedBytes::checkEachChunk);
        EXPECT_TRUE(verified.has_value()) << verified.error().detail;
        auto got = trust.receive(pair[0], buffer);
        ::close(pair[0]);
        ::close(pair[1]);
        return got;
    };
    const auto own = queuedBy(false);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, 7u);
    const auto forged = queuedBy(true);
    ASSERT_FALSE(forged.has_value());
    ASSERT_TRUE(forged.error().refusal.has_value());
    EXPECT_EQ(forged.error().refusal->reason, Refusal::otherSender);
}

// A tracer can change what the process runs: refused at verification, and on the next message once
// a tracer attaches later.
TEST(PeerTrust, ATracedPeerIsRefused) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(x::enablePassCredentials(pair[0]));
    Forked peerProcess([] {});
    x::PeerTrust trust(peerOf(peerProcess.pid()));
    ASSERT_TRUE(trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); }).has_value());
    EXPECT_TRUE(trust.checkMessage().has_value());

    ASSERT_EQ(::ptrace(PTRACE_SEIZE, peerProcess.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    const auto traced = trust.checkMessage();
    ASSERT_FALSE(traced.has_value());
    EXPECT_EQ(traced.error().reason, Refusal::traced);
    const auto atVerification = x::checkPeerProcess(peerOf(peerProcess.pid()));
    ASSERT_FALSE(atVerification.has_value());
    EXPECT_EQ(atVerification.error().reason, Refusal::traced);

    // Gone: its pid may name another process from now on.
    ::kill(peerProcess.pid(), SIGKILL);
    ::waitid(P_PID, static_cast<id_t>(peerProcess.pid()), nullptr, WEXITED | WNOWAIT);
    const auto gone = trust.checkMessage();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().reason, Refusal::gone);
    ::close(pair[0]);
    ::close(pair[1]);
}

// A tracer attaches to one thread, and through it reaches the memory every thread shares, while the
// process's own status shows only the main thread's tracer. Whichever thread of a peer a tracer
// (another process) seizes after the first message, the next message is refused, and so is a
// verification of the peer as it is then; the last row's peer has more threads than a connection
// keeps the status of open.
TEST(PeerTrust, ATracerOnAnyThreadOfThePeerRefusesIt) {
    struct Row {
        const char* name;
        int threads;
        int traced; // index into the peer's threads, 0 its main thread
    };
    for (const Row row : {Row{"main thread of two", 2, 0}, Row{"second thread of two", 2, 1},
                          Row{"last thread of seventy", 70, 69}}) {
        SCOPED_TRACE(row.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_TRUE(x::enablePassCredentials(pair[0]));
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        // The peer's threads start one after another, each once the one before has told its id.
        Forked peerProcess([&] {
            for (int i = 1; i < row.threads; ++i) {
                int told[2];
                if (::pipe(told) != 0) {
                    ::_exit(1);
                }
                std::thread([&started, told] {
                    const pid_t tid = ::gettid();
                    (void)!::write(started[1], &tid, sizeof tid);
                    (void)!::write(told[1], "t", 1);
                    for (;;) {
                        ::pause();
                    }
                }).detach();
                char byte = 0;
                (void)!::read(told[0], &byte, 1);
            }
        });
        std::vector<pid_t> threads{peerProcess.pid()};
        for (int i = 1; i < row.threads; ++i) {
            pid_t tid = 0;
            ASSERT_EQ(::read(started[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
            threads.push_back(tid);
        }
        x::PeerTrust trust(peerOf(peerProcess.pid()));
        ASSERT_TRUE(trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); }).has_value());
        ASSERT_TRUE(trust.checkMessage().has_value());

        const pid_t target = threads[static_cast<std::size_t>(row.traced)];
        Forked tracer([&] {
            const char attached = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!::write(started[1], &attached, 1);
        });
        char attached = 0;
        ASSERT_EQ(::read(started[0], &attached, 1), 1);
        ASSERT_EQ(attached, 'y') << "the tracer could not seize thread " << target;

        const auto traced = trust.checkMessage();
        ASSERT_FALSE(traced.has_value());
        EXPECT_EQ(traced.error().reason, Refusal::traced) << traced.error().detail;
        EXPECT_NE(traced.error().detail.find(std::to_string(tracer.pid())), std::string::npos) << traced.error().detail;
        const auto atVerification = x::checkPeerProcess(peerOf(peerProcess.pid()));
        ASSERT_FALSE(atVerification.has_value());
        EXPECT_EQ(atVerification.error().reason, Refusal::traced) << atVerification.error().detail;
        for (const int fd : {pair[0], pair[1], started[0], started[1]}) {
            ::close(fd);
        }
    }
}

// Threads of the peer that end between the listing of its threads and the read of their status have
// left, and are no reason to refuse it: a peer that keeps starting short-lived threads passes every
// check.
TEST(PeerTrust, ThreadsThatEndWhileThePeerIsCheckedDoNotRefuseIt) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(x::enablePassCredentials(pair[0]));
    Forked peerProcess([] {
        for (;;) {
            std::thread([] {}).join();
        }
    });
    x::PeerTrust trust(peerOf(peerProcess.pid()));
    ASSERT_TRUE(trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); }).has_value());
    for (int i = 0; i < 3000; ++i) {
        const auto checked = trust.checkMessage();
        ASSERT_TRUE(checked.has_value()) << "check " << i << ": " << checked.error().detail;
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

// A message's check reads only the threads it already holds while the process counts no more than
// those. A thread started after the last check is read all the same, whether it came beside the held
// ones or in place of one that ended (which leaves the count as it was).
TEST(PeerTrust, AThreadStartedSinceTheLastMessageIsRead) {
    for (const char how : {'a', 'r'}) {
        SCOPED_TRACE(how == 'a' ? "beside the held threads" : "in place of an ended thread");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_TRUE(x::enablePassCredentials(pair[0]));
        int command[2];
        int reply[2];
        ASSERT_EQ(::pipe2(command, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(reply, O_CLOEXEC), 0);
        // On 'a' the peer starts another thread; on 'r' it first ends the one it started last. Each new
        // thread answers its id.
        Forked peerProcess([&] {
            std::optional<std::thread> last;
            int end[2] = {-1, -1};
            char c = 0;
            while (::read(command[0], &c, 1) == 1) {
                if (c == 'r' && last) {
                    (void)!::write(end[1], "e", 1);
                    last->join();
                    last.reset();
                } else if (last) {
                    last->detach();
                }
                if (::pipe(end) != 0) {
                    ::_exit(1);
                }
                last.emplace([&reply, stop = end[0]] {
                    const pid_t tid = ::gettid();
                    (void)!::write(reply[1], &tid, sizeof tid);
                    char byte = 0;
                    (void)!::read(stop, &byte, 1);
                });
            }
        });
        const auto ask = [&](char c) {
            pid_t tid = -1;
            if (::write(command[1], &c, 1) != 1 || ::read(reply[0], &tid, sizeof tid) != sizeof tid) {
                return pid_t{-1};
            }
            return tid;
        };
        const pid_t first = ask('a');
        ASSERT_GT(first, 0);
        x::PeerTrust trust(peerOf(peerProcess.pid()));
        ASSERT_TRUE(trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); }).has_value());
        ASSERT_TRUE(trust.checkMessage().has_value());

        const pid_t started = ask(how);
        ASSERT_GT(started, 0);
        ASSERT_NE(started, first);
        if (how == 'r') {
            // The ended thread counts until the kernel has let it go.
            const auto ended = "/proc/" + std::to_string(peerProcess.pid()) + "/task/" + std::to_string(first);
            for (int i = 0; i < 500 && ::access(ended.c_str(), F_OK) == 0; ++i) {
                ::usleep(2000);
            }
        }
        Forked tracer([&] {
            const char attached = ::ptrace(PTRACE_SEIZE, started, nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!::write(reply[1], &attached, 1);
        });
        char attached = 0;
        ASSERT_EQ(::read(reply[0], &attached, 1), 1);
        ASSERT_EQ(attached, 'y') << "the tracer could not seize thread " << started;
        const auto traced = trust.checkMessage();
        ASSERT_FALSE(traced.has_value());
        EXPECT_EQ(traced.error().reason, Refusal::traced) << traced.error().detail;
        for (const int fd : {pair[0], pair[1], command[0], command[1], reply[0], reply[1]}) {
            ::close(fd);
        }
    }
}

// The checks of each message read through what was held at verification, so they see the verified
// process as it is now: a peer that execs another program after its first message is refused on the
// next one, though it is the same process, alive and untraced.
TEST(PeerTrust, APeerThatExecsAfterItsFirstMessageIsRefused) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(x::enablePassCredentials(pair[0]));
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    Forked peerProcess([&] {
        char signal = 0;
        if (::read(go[0], &signal, 1) == 1) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        }
    });
    x::PeerTrust trust(peerOf(peerProcess.pid()));
    ASSERT_TRUE(trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); }).has_value());
    ASSERT_TRUE(trust.checkMessage().has_value());

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_TRUE(quenlith::testing::waitForImage(peerProcess.pid(), "/bin/sleep")) << "the peer did not exec";
    const auto changed = trust.checkMessage();
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().reason, Refusal::imageChanged) << changed.error().detail;
    for (const int fd : {pair[0], pair[1], go[0], go[1]}) {
        ::close(fd);
    }
}

// The verified peer ends after its first message and a new process of the same uid takes its very pid
// and writes on the connection: its bytes carry the pid and uid of the verified peer, and /proc/<pid>
// now shows the newcomer (untraced, alive). The held pidfd and /proc folder still name the ended
// process, so both the bytes and the message checks are refused. The pids are made to collide in a pid
// namespace of the test's own, where nothing else takes them.
TEST(PeerTrust, ANewProcessOnTheVerifiedPeersPidIsNotThePeer) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    // Exit codes of the namespace's first process: 0 passed, 10 and up a failed step, 77 no collision.
    const auto insideNamespace = []() -> int {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || !x::enablePassCredentials(pair[0])) {
            return 11;
        }
        pid_t verifiedPid = 0;
        std::optional<x::PeerTrust> trust;
        {
            Forked first([] {});
            verifiedPid = first.pid();
            trust.emplace(peerOf(first.pid()));
            if (!trust->verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); }) ||
                !trust->checkMessage()) {
                return 12;
            }
        } // killed and reaped: its pid is free
        if (!quenlith::testing::nextPidWillBe(verifiedPid)) {
            return 13;
        }
        Forked second([&] {
            ssize_t ignored = ::write(pair[1], "forged", 6);
            (void)ignored;
        });
        if (second.pid() != verifiedPid) {
            return 77;
        }
        std::uint8_t buffer[16];
        if (::recv(pair[0], buffer, sizeof buffer, MSG_PEEK) != 6) {
            return 14;
        }
        const auto message = trust->checkMessage();
        if (message || message.error().reason != Refusal::gone) {
            return 15;
        }
        const auto bytes = trust->receive(pair[0], buffer);
        if (bytes || !bytes.error().refusal || bytes.error().refusal->reason != Refusal::gone) {
            return 16;
        }
        return 0;
    };
    const int step = quenlith::testing::runInPrivatePidNamespace(insideNamespace);
    if (step == 77) {
        GTEST_SKIP() << "the pid could not be made to collide";
    }
    EXPECT_EQ(step, 0) << "failed at step " << step;
}

// A connection keeps each thread's status open between messages. When a thread ends and a new thread
// of the peer takes its very id, the status kept for the ended thread no longer reads, and the new
// thread must be read afresh rather than passed over as ended: traced, the next message is refused.
// The ids are made to collide in a pid namespace of the test's own, where nothing else takes them.
TEST(PeerTrust, ANewThreadOnTheIdOfAnEndedThreadIsReadAfresh) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    // Exit codes of the namespace's first process: 0 passed, 10 and up a failed step.
    const auto insideNamespace = []() -> int {
        int pair[2];
        int command[2];
        int reply[2];
        int end[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || !x::enablePassCredentials(pair[0]) ||
            ::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0 || ::pipe2(end, O_CLOEXEC) != 0) {
            return 11;
        }
        // The peer starts a thread on 's' (which answers its id) and ends it on 'e'.
        Forked peerProcess([&] {
            std::optional<std::thread> thread;
            char c = 0;
            while (::read(command[0], &c, 1) == 1) {
                if (c == 's') {
                    thread.emplace([&] {
                        const pid_t tid = ::gettid();
                        (void)!::write(reply[1], &tid, sizeof tid);
                        char byte = 0;
                        (void)!::read(end[0], &byte, 1);
                    });
                } else if (c == 'e' && thread) {
                    (void)!::write(end[1], "e", 1);
                    thread->join();
                    thread.reset();
                    const pid_t none = 0;
                    (void)!::write(reply[1], &none, sizeof none);
                }
            }
        });
        const auto ask = [&](char c) {
            pid_t answer = -1;
            if (::write(command[1], &c, 1) != 1 || ::read(reply[0], &answer, sizeof answer) != sizeof answer) {
                return pid_t{-1};
            }
            return answer;
        };
        const pid_t first = ask('s');
        if (first <= 0) {
            return 12;
        }
        x::PeerTrust trust(peerOf(peerProcess.pid()));
        if (!trust.verify(pair[0], [](const x::PeerIdentity&) { return acceptAs(ownImage()); }) ||
            !trust.checkMessage()) {
            return 13;
        }
        if (ask('e') != 0) {
            return 14;
        }
        // A joined thread may not have given back its id yet: its task folder goes once the kernel
        // lets it go, however long an exit takes on a busy machine.
        const auto released = [&](pid_t tid) {
            const std::string task = "/proc/" + std::to_string(peerProcess.pid()) + "/task/" + std::to_string(tid);
            return quenlith::testing::eventually([&] { return ::access(task.c_str(), F_OK) != 0; },
                                                 std::chrono::seconds(30), std::chrono::milliseconds(2));
        };
        // The id is free a moment after the folder goes: a thread started in that moment takes the
        // next id, and is ended again for another to take the freed one.
        // On a busy machine the kernel may take longer than a few tries to give the id back, so the
        // tries are spread over up to 10 s, each a little later than the one before.
        pid_t again = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int attempt = 0; again != first && std::chrono::steady_clock::now() < until; ++attempt) {
            if (again > 0 && (ask('e') != 0 || !released(again))) {
                return 18;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100 * std::min(attempt, 50)));
            if (!released(first) || !quenlith::testing::nextPidWillBe(first)) {
                return 15;
            }
            again = ask('s');
        }
        if (again != first) {
            return 19;
        }
        Forked tracer([&] {
            const char attached = ::ptrace(PTRACE_SEIZE, first, nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!::write(reply[1], &attached, 1);
        });
        char attached = 0;
        if (::read(reply[0], &attached, 1) != 1 || attached != 'y') {
            return 16;
        }
        const auto message = trust.checkMessage();
        if (message || message.error().reason != Refusal::traced) {
            return 17;
        }
        return 0;
    };
    const int step = quenlith::testing::runInPrivatePidNamespace(insideNamespace);
    EXPECT_EQ(step, 0) << "failed at step " << step;
}

// A process in a user namespace of its own may claim credentials there that mean other things here.
TEST(PeerTrust, APeerInAnotherUserNamespaceIsRefused) {
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto child = proc::spawnChild("/usr/bin/unshare", {"--user", "--map-root-user", "/usr/bin/sleep", "30"}, options);
    if (!child) {
        GTEST_SKIP() << "unshare is not available";
    }
    // unshare replaces itself with sleep once the namespace exists, or ends when it cannot make one.
    const auto slept = [&] { return quenlith::testing::imageOf(child->pid()) == "/usr/bin/sleep"; };
    ASSERT_TRUE(quenlith::testing::eventually([&] { return slept() || child->poll().has_value(); }));
    if (!slept()) {
        child->signal(SIGKILL);
        child->wait();
        GTEST_SKIP() << "this machine allows no user namespaces";
    }
    const auto checked = x::checkPeerProcess(peerOf(child->pid()));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().reason, Refusal::otherNamespace) << checked.error().detail;
    child->signal(SIGKILL);
    child->wait();
}

namespace {

// A forked copy of this test running as `user`, not dumpable when `sealed`, that makes itself dumpable
// on command (as code injected into it could). Killed with the object.
class UserPeer {
public:
    UserPeer(const quenlith::testing::TestUser& user, bool sealed) : uid_(user.uid()), gid_(user.gid()) {
        if (::pipe(commands_) != 0 || ::pipe(answers_) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // The change of user leaves it not dumpable (fs.suid_dumpable 0); a program started as the
            // user is dumpable unless it makes itself otherwise.
            if (!user.become() || ::prctl(PR_SET_DUMPABLE, sealed ? 0 : 1, 0, 0, 0) != 0) {
                ::_exit(1);
            }
            char command = 'r';
            do {
                if (command == 'd') {
                    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
                }
                if (::write(answers_[1], &command, 1) != 1) {
                    break;
                }
            } while (::read(commands_[0], &command, 1) == 1);
            ::_exit(0);
        }
        char ready = 0;
        if (::read(answers_[0], &ready, 1) != 1) {
            throw std::runtime_error("the peer did not start");
        }
    }
    ~UserPeer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        for (const int fd : {commands_[0], commands_[1], answers_[0], answers_[1]}) {
            ::close(fd);
        }
    }
    pid_t pid() const { return pid_; }
    // Identified as the kernel names it to a socket's other end.
    x::Peer peer() const {
        auto peer = x::peerFromCredentials(pid_, uid_, gid_);
        if (!peer) {
            throw std::runtime_error("cannot identify the peer");
        }
        return std::move(*peer);
    }
    // prctl(PR_SET_DUMPABLE, 1) in the peer; returns once it is done.
    void makeDumpable() const {
        char command = 'd';
        if (::write(commands_[1], &command, 1) != 1 || ::read(answers_[0], &command, 1) != 1) {
            throw std::runtime_error("the peer did not answer");
        }
    }

private:
    uid_t uid_;
    gid_t gid_;
    pid_t pid_ = -1;
    int commands_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
};

} // namespace

namespace {

// What a verifier running as a test user tells: "ok" or the refusal's short name for each check it
// notes, and words of its own, each followed by a space.
struct Outcome {
    std::string text;
    void note(const std::expected<void, x::PeerTrustError>& result) {
        say(result ? std::string_view("ok") : x::toString(result.error().reason));
    }
    void say(std::string_view word) {
        text += word;
        text += ' ';
    }
};

// Runs `steps` in a forked child that has made itself `user`, and answers what it told (nothing when
// it could not become the user).
std::string asUser(const quenlith::testing::TestUser& user, const std::function<void(Outcome&)>& steps) {
    int report[2];
    if (::pipe(report) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        Outcome outcome;
        if (user.become()) {
            steps(outcome);
        }
        (void)!::write(report[1], outcome.text.data(), outcome.text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string told;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        told.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return told;
}

} // namespace

// A peer of a user that is not dumpable cannot be attached to by that user, so each of its messages
// checks that it stays so rather than reading every thread for a tracer; once it makes itself
// dumpable again (code injected into it could), its next message is refused. A dumpable peer keeps
// the reads of its threads.
TEST(PeerTrust, ANonDumpablePeerIsRefusedOnceItMakesItselfDumpable) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the peers run as a test user";
    }
    const quenlith::testing::TestUser user;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto acceptOwnImage = [](const x::PeerIdentity&) { return acceptAs(ownImage()); };

    const UserPeer sealed(user, true);
    x::PeerTrust trust(sealed.peer());
    const auto verified = trust.verify(pair[0], acceptOwnImage);
    ASSERT_TRUE(verified.has_value()) << verified.error().detail;
    EXPECT_TRUE(trust.isNonDumpable());
    EXPECT_FALSE(trust.isVouched());
    EXPECT_TRUE(trust.checkMessage().has_value());
    sealed.makeDumpable();
    const auto writable = trust.checkMessage();
    ASSERT_FALSE(writable.has_value());
    EXPECT_EQ(writable.error().reason, Refusal::writable) << writable.error().detail;

    const UserPeer open(user, false);
    x::PeerTrust threads(open.peer());
    ASSERT_TRUE(threads.verify(pair[0], acceptOwnImage).has_value());
    EXPECT_FALSE(threads.isNonDumpable());
    EXPECT_TRUE(threads.checkMessage().has_value());
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, open.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    const auto traced = threads.checkMessage();
    ASSERT_FALSE(traced.has_value());
    EXPECT_EQ(traced.error().reason, Refusal::traced);
    ::close(pair[0]);
    ::close(pair[1]);
}

// A verifier of the same user may not read a peer that is not dumpable: without a sealed check the
// peer is refused as unreadable, with one (Guardian's, in the product) it is verified by that check
// alone and held on each message to staying not dumpable; the verifier's own code check is never
// asked. The verifier runs as the user, in a child that reports each outcome.
TEST(PeerTrust, AVerifierOfTheSameUserHasANonDumpablePeerVerifiedByItsSealedCheck) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the peer and its verifier run as a test user";
    }
    const quenlith::testing::TestUser user;
    const UserPeer sealed(user, true);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto outcome = asUser(user, [&](Outcome& outcome) {
        bool codeAsked = false;
        bool sealedAsked = false;
        // As the user, the image's folders (the build folder) may be closed to it: the link alone.
        const auto image = stdfs::read_symlink("/proc/self/exe").string();
        const auto readHere = [&](const x::PeerIdentity&) -> x::VerifiedCode {
            codeAsked = true;
            return acceptAs(image);
        };
        x::PeerTrust alone(sealed.peer());
        outcome.note(alone.verify(pair[0], readHere));
        x::PeerTrust vouched(sealed.peer());
        outcome.note(vouched.verify(pair[0], readHere, x::PeerTrust::QueuedBytes::refuse,
                                    [&](const x::PeerIdentity& peer) -> x::VerifiedCode {
                                        sealedAsked = peer.pid == sealed.pid();
                                        return acceptAs(image);
                                    }));
        outcome.say(vouched.isVouched() && vouched.isNonDumpable() ? "vouched" : "read");
        if (codeAsked) {
            outcome.say("code-asked");
        }
        if (sealedAsked) {
            outcome.say("sealed-asked");
        }
        outcome.note(vouched.checkMessage());
        sealed.makeDumpable();
        outcome.note(vouched.checkMessage());
    });
    EXPECT_EQ(outcome, "unreadable ok vouched sealed-asked ok writable ");
    ::close(pair[0]);
    ::close(pair[1]);
}

// No process of a user can attach to a root process or write into it, so a verifier of that user reads
// a root peer's threads when it verifies it and not on each message after: a tracer found later could
// only be root's, which the verifier cannot stand against anyway. The verifier runs as the user, in a
// child that reports each step, and a root process of the test attaches when it asks. The user's own
// attach to the root peer fails (what the rest rests on); a dumpable peer of the user, which the user
// can attach to, is still refused at its next message once traced; the root peer traced by root
// passes the check of a message but not a new verification.
TEST(PeerTrust, AVerifierOfAUserReadsARootPeersThreadsOnlyWhenItVerifiesIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the verifier runs as a test user and root traces the root peer";
    }
    const quenlith::testing::TestUser user;
    Forked rootPeer([] {});
    const UserPeer userPeer(user, false);
    int asks[2];
    int answers[2];
    ASSERT_EQ(::pipe(asks), 0);
    ASSERT_EQ(::pipe(answers), 0);
    // Root's tracer: attaches to the root peer when asked.
    Forked rootTracer([&] {
        char attached = 0;
        if (::read(asks[0], &attached, 1) == 1) {
            attached = ::ptrace(PTRACE_SEIZE, rootPeer.pid(), nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!::write(answers[1], &attached, 1);
        }
    });
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto outcome = asUser(user, [&](Outcome& outcome) {
        // As the user, the image's folders (the build folder) may be closed to it: the link alone.
        const auto image = stdfs::read_symlink("/proc/self/exe").string();
        const auto accept = [&](const x::PeerIdentity&) { return acceptAs(image); };
        const auto rootPeerNow = [&] {
            auto peer = x::peerFromCredentials(rootPeer.pid(), 0, 0);
            if (!peer) {
                ::_exit(1);
            }
            return x::PeerTrust(std::move(*peer));
        };
        const auto attach = [](pid_t pid) {
            return ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? "attached" : "not-attached";
        };
        x::PeerTrust root = rootPeerNow();
        outcome.note(root.verify(pair[0], accept));
        outcome.say(root.isRootPeerOfUser() ? "root-peer" : "other-peer");
        outcome.say(attach(rootPeer.pid()));
        x::PeerTrust own(userPeer.peer());
        outcome.note(own.verify(pair[0], accept));
        outcome.say(own.isRootPeerOfUser() ? "root-peer" : "other-peer");
        outcome.say(attach(userPeer.pid()));
        outcome.note(own.checkMessage());
        char attached = 'a';
        if (::write(asks[1], &attached, 1) == 1 && ::read(answers[0], &attached, 1) == 1) {
            outcome.say(attached == 'y' ? "root-attached" : "root-not-attached");
            outcome.note(root.checkMessage());
            outcome.note(rootPeerNow().verify(pair[0], accept));
        }
    });
    EXPECT_EQ(outcome, "ok root-peer not-attached ok other-peer attached traced root-attached ok traced ");
    for (const int fd : {asks[0], asks[1], answers[0], answers[1], pair[0], pair[1]}) {
        ::close(fd);
    }
}
