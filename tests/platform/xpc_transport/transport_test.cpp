#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/xpc/frame.hpp"
#include "support/test_user.hpp"
#include "transport_fixture.hpp"

namespace x = quenlith::platform::xpc;
namespace proc = quenlith::platform::proc;
using namespace quenlith::testing::xpc;
using namespace std::chrono_literals;

namespace {

// A raw Unix socket connected to `path`; -1 on failure.
int rawConnect(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

proc::ChildResult runClient(const TransportRoot& root, const std::string& program, const std::filesystem::path& socket,
                            std::vector<std::string> extra = {}, std::optional<proc::ChildIdentity> as = std::nullopt) {
    std::vector<std::string> arguments{"client", "--socket", socket.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    proc::ChildOptions options;
    options.environment = root.environment();
    options.output = proc::ChildOutput::capture;
    options.timeLimit = 30s;
    const std::filesystem::path executable = as ? root.runnable(program) : std::filesystem::path(program);
    options.identity = std::move(as);
    return proc::runChild(executable, arguments, options);
}

// An unprivileged user: an account of this test process.
std::optional<proc::ChildIdentity> nobody() {
    auto identity = proc::identityOfUser(quenlith::testing::processTestUser().uid());
    return identity ? std::optional(*identity) : std::nullopt;
}

} // namespace

TEST(Transport, CallsTravelBothWaysOnOneConnection) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);
    ASSERT_TRUE(service.running());
    auto connection = connectClient(socket);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->peer().pid, service.pid());
    EXPECT_EQ(connection->peer().uid, geteuid());

    const auto proxy = connection->remoteObjectProxy();
    ASSERT_TRUE(proxy.has_value());
    EXPECT_TRUE(proxy->conformsTo("_TtP20com_quenlith_policyd14TestServiceXPC_"));
    auto echo = proxy->callSync("echo:withReply:", "hello", 5s);
    ASSERT_TRUE(echo.has_value()) << echo.error().message;
    EXPECT_EQ(*echo, "hello");
    // The service calls the client back on the same connection while the client's call waits.
    auto back = proxy->callSync("callBack:withReply:", "there", 5s);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, "client answered pong there");

    // The service saw one client, identified before its first call.
    const auto accepted = linesWith(service.events(), "accepted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_NE(accepted[0].find("pid=" + std::to_string(getpid()) + " "), std::string::npos);
    connection->invalidate();
}

// A burst of calls sent back to back arrives in receives that end anywhere inside a frame; each side
// reads what is there and leaves the rest to its socket's watch. Every call is answered, in order.
TEST(Transport, ABurstOfCallsOnOneConnectionIsAnsweredWholeAndInOrder) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);
    auto connection = connectClient(socket);
    ASSERT_TRUE(connection);
    constexpr int kCalls = 300;
    // Payloads of different sizes, so frame ends fall anywhere in a receive.
    const auto payload = [](int i) {
        return std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 5000), 'x');
    };
    Outcomes outcomes;
    for (int i = 0; i < kCalls; ++i) {
        connection->call("echo:withReply:", payload(i), 10s, outcomes.handler(i));
    }
    ASSERT_TRUE(outcomes.waitFor(kCalls));
    const auto results = outcomes.results();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(results[static_cast<std::size_t>(i)].first, i);
        ASSERT_TRUE(results[static_cast<std::size_t>(i)].second.has_value()) << i;
        EXPECT_EQ(*results[static_cast<std::size_t>(i)].second, payload(i));
    }
    EXPECT_TRUE(connection->isValid());
    connection->invalidate();
}

TEST(Transport, AReplyAfterTheDeadlineIsDroppedAndTheCallerTimedOut) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);
    auto connection = connectClient(socket);
    ASSERT_TRUE(connection);
    Outcomes outcomes;
    connection->call("delayedEcho:withReply:", "150", 20ms, outcomes.handler(1));
    ASSERT_TRUE(outcomes.waitFor(1));
    // Answered after the late reply was sent on the same stream, so that reply has arrived by now.
    const auto later = connection->callSync("delayedEcho:withReply:", "250", 10s);
    ASSERT_TRUE(later.has_value());
    const auto results = outcomes.results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].second.has_value());
    EXPECT_EQ(results[0].second.error().kind, x::CallError::Kind::timedOut);
    EXPECT_EQ(results[0].second.error().code, x::error_code::timedOut);
    EXPECT_TRUE(connection->isValid());
    connection->invalidate();
}

TEST(Transport, InvalidationFailsEveryPendingCallOnce) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);

    // Invalidated here.
    Outcomes local;
    auto connection = connectClient(socket, &local);
    ASSERT_TRUE(connection);
    for (int i = 0; i < 3; ++i) {
        connection->call("never:withReply:", "x", std::nullopt, local.handler(i));
    }
    ASSERT_TRUE(eventually([&] { return linesWith(service.events(), "call selector=never").size() == 3; }));
    connection->invalidate();
    ASSERT_TRUE(local.waitFor(3, 1));
    connection->invalidate();
    connection->call("echo:withReply:", "late", 5s, local.handler(3));
    ASSERT_TRUE(local.waitFor(4, 1));
    std::vector<int> seen;
    for (const auto& [index, result] : local.results()) {
        seen.push_back(index);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, x::CallError::Kind::invalidated);
        EXPECT_EQ(result.error().code, x::error_code::invalid);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(local.notes(), std::vector<std::string>{"invalidated"});
    EXPECT_FALSE(connection->isValid());

    // The service goes away: the calls are interrupted, then the connection is invalidated.
    Outcomes remote;
    auto second = connectClient(socket, &remote);
    ASSERT_TRUE(second);
    second->call("never:withReply:", "a", std::nullopt, remote.handler(0));
    second->call("never:withReply:", "b", 60s, remote.handler(1));
    ASSERT_TRUE(eventually([&] { return linesWith(service.events(), "call selector=never").size() == 5; }));
    service.kill();
    ASSERT_TRUE(remote.waitFor(2, 2));
    for (const auto& [index, result] : remote.results()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, x::CallError::Kind::interrupted);
        EXPECT_EQ(result.error().code, x::error_code::interrupted);
    }
    EXPECT_EQ(remote.notes(), (std::vector<std::string>{"interrupted", "invalidated"}));
}

TEST(Transport, ArgumentsTheServiceCannotDecodeAreAnsweredAtOnce) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);
    auto connected = x::connectToService(socket, {});
    ASSERT_TRUE(connected.has_value());
    auto connection = *connected;
    connection->setRemoteInterface(mismatchedServiceInterface());
    connection->resume();

    struct Case {
        const char* selector;
        const char* message;
    };
    for (const Case& c : {Case{"size:withReply:", "the argument could not be decoded"},
                          Case{"unknown:withReply:", "no exported object answers unknown:withReply:"}}) {
        // The deadline is far away: the answer is the service's error reply, not the deadline.
        const auto result = connection->callSync(c.selector, "not a blob", 60s);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, x::CallError::Kind::remote) << c.selector;
        EXPECT_EQ(result.error().code, x::error_code::replyInvalid);
        EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_TRUE(linesWith(service.events(), "call selector=").empty()); // nothing reached the object
    EXPECT_TRUE(connection->isValid());

    // Refused here before sending: a selector or argument the remote interface does not admit.
    connection->setRemoteInterface(serviceInterface());
    auto refused = connection->callSync("size:withReply:", "not a blob", 60s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, x::CallError::Kind::invalidArgument);
    refused = connection->callSync("nothing:withReply:", "x", 60s);
    EXPECT_EQ(refused.error().kind, x::CallError::Kind::invalidArgument);

    // A handler that drops its reply still gives the caller its one outcome.
    const auto dropped = connection->callSync("dropReply:withReply:", "x", 60s);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind, x::CallError::Kind::remote);
    EXPECT_EQ(dropped.error().message, "the call was not answered");
    connection->invalidate();
}

TEST(Transport, AFrameOfTwoMebibytesPassesAndOneByteMoreClosesTheConnection) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);
    auto connection = connectClient(socket);
    ASSERT_TRUE(connection);

    // The largest blob whose call frame is exactly the limit.
    const std::size_t overhead =
        x::encodeFrame(x::Envelope{x::Envelope::Kind::call, 1, "size:withReply:", blob(0)})->size() - 4;
    std::size_t bytes = x::kMaximumFramePayload - overhead - 4; // the byte string's length grows by 4
    ASSERT_EQ(x::encodeFrame(x::Envelope{x::Envelope::Kind::call, 1, "size:withReply:", blob(bytes)})->size() - 4,
              x::kMaximumFramePayload);
    auto passed = connection->callSync("size:withReply:", blob(bytes), 30s);
    ASSERT_TRUE(passed.has_value()) << passed.error().message;
    EXPECT_EQ(*passed, std::to_string(bytes));
    // One byte more is refused before it is sent; the connection stays.
    auto refused = connection->callSync("size:withReply:", blob(bytes + 1), 30s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, x::CallError::Kind::invalidArgument);
    EXPECT_TRUE(connection->callSync("echo:withReply:", "still", 5s).has_value());
    connection->invalidate();

    // A peer that announces a frame one byte over the limit is cut off.
    const int raw = rawConnect(socket);
    ASSERT_GE(raw, 0);
    char greeting[8];
    ASSERT_EQ(::recv(raw, greeting, sizeof greeting, MSG_WAITALL), 8);
    const std::uint32_t over = x::kMaximumFramePayload + 1;
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(over), static_cast<std::uint8_t>(over >> 8),
                                    static_cast<std::uint8_t>(over >> 16), static_cast<std::uint8_t>(over >> 24)};
    ASSERT_EQ(::send(raw, header, sizeof header, MSG_NOSIGNAL), 4);
    char byte;
    EXPECT_EQ(::recv(raw, &byte, 1, 0), 0); // closed, nothing answered
    ::close(raw);
    EXPECT_TRUE(eventually([&] { return linesWith(service.events(), "invalidated").size() == 2; }));
}

TEST(Transport, TheAcceptHookRefusesAPeerOfTheWrongUidBeforeAnyMessage) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket, {"--require-uid", "0"});
    const auto refused = runClient(root, XPC_TEST_UNSIGNED, socket, {}, nobody());
    EXPECT_EQ(refused.terminationStatus(), 2);
    EXPECT_EQ(refused.output, "error=4099\n");

    // A peer that sends a call at once, without waiting for the greeting: it is closed unread.
    const auto& user = quenlith::testing::processTestUser();
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0) {
            _exit(3);
        }
        const int raw = rawConnect(socket);
        const auto frame = *x::encodeFrame(x::Envelope{x::Envelope::Kind::call, 1, "echo:withReply:", "sneak"});
        if (raw < 0) {
            _exit(4);
        }
        if (::send(raw, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 6); // already closed
        }
        // Closed with the call unread: an end of stream, or a reset because the call was never read.
        char byte;
        const ssize_t n = ::recv(raw, &byte, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(linesWith(service.events(), "refused").size(), 2u);
    EXPECT_EQ(linesWith(service.events(), "refused")[0].find("uid=" + std::to_string(user.uid())) != std::string::npos, true);
    EXPECT_TRUE(linesWith(service.events(), "call selector=").empty());
    EXPECT_TRUE(linesWith(service.events(), "accepted").empty());

    const auto admitted = runClient(root, XPC_TEST_UNSIGNED, socket);
    EXPECT_EQ(admitted.output, "reply=hello\n");
}

TEST(Transport, TheAcceptHookRefusesAPeerWhoseSignatureDoesNotFit) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_SERVICE, socket, {"--require-code", productRequirement("com.quenlith.app")});
    ASSERT_TRUE(service.running());
    EXPECT_EQ(runClient(root, XPC_TEST_UNSIGNED, socket).output, "error=4099\n"); // not signed
    EXPECT_EQ(runClient(root, XPC_TEST_SERVICE, socket).output, "error=4099\n");  // signed, other identifier
    EXPECT_EQ(runClient(root, XPC_TEST_APP, socket).output, "reply=hello\n");     // the application
    EXPECT_EQ(linesWith(service.events(), "refused").size(), 2u);
    EXPECT_EQ(linesWith(service.events(), "call selector=").size(), 1u);
}

TEST(Transport, AClientThatRequiresTheServersSignatureRefusesOtherServers) {
    TransportRoot root;
    const auto requirement = productRequirement("com.quenlith.policyd");
    auto options = [&](std::optional<uid_t> uid) {
        x::ConnectOptions o;
        o.server = x::ServerRequirement{uid, false, requirement, x::codeSigningPeerVerifier(root.layout())};
        return o;
    };

    {
        const auto socket = root.sockets() / "unsigned.sock";
        ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);
        const auto refused = x::connectToService(socket, options(geteuid()));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, x::error_code::codeSigningRequirementFailure);
        EXPECT_TRUE(eventually([&] { return linesWith(service.events(), "invalidated").size() == 1; }));
        EXPECT_TRUE(linesWith(service.events(), "call selector=").empty());
    }
    {
        const auto socket = root.sockets() / "signed.sock";
        ServiceProcess service(root, XPC_TEST_SERVICE, socket);
        auto accepted = x::connectToService(socket, options(geteuid()));
        ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
        (*accepted)->setRemoteInterface(serviceInterface());
        (*accepted)->resume();
        EXPECT_EQ((*accepted)->callSync("echo:withReply:", "signed", 5s), x::CallResult("signed"));
        (*accepted)->invalidate();
        // The right code running as another user than required.
        const auto wrongUser = x::connectToService(socket, options(geteuid() + 1));
        ASSERT_FALSE(wrongUser.has_value());
        EXPECT_EQ(wrongUser.error().code, x::error_code::codeSigningRequirementFailure);
    }
    if (geteuid() == 0) {
        // The daemon's requirement: uid 0 and a root-owned folder. A signed server running as a user,
        // listening in a folder of its own, fits neither.
        const auto folder = root.root().path() / "nobody-run";
        std::filesystem::create_directories(folder);
        const auto& user = quenlith::testing::processTestUser();
        ASSERT_EQ(::chown(folder.c_str(), user.uid(), user.gid()), 0);
        const auto socket = folder / "service.sock";
        ServiceProcess service(root, XPC_TEST_SERVICE, socket, {}, nobody());
        ASSERT_TRUE(service.running());
        auto root0 = options(0);
        const auto wrongUser = x::connectToService(socket, root0);
        ASSERT_FALSE(wrongUser.has_value());
        EXPECT_EQ(wrongUser.error().code, x::error_code::codeSigningRequirementFailure);
        root0.server->rootOwnedFolder = true;
        const auto wrongFolder = x::connectToService(socket, root0);
        ASSERT_FALSE(wrongFolder.has_value());
        EXPECT_EQ(wrongFolder.error().message, "the service's socket folder is not owned by root");
    }
}

// A socket address holds about a hundred bytes of path; a service's folder may lie deeper (a long
// home folder), and the service still listens and its clients still reach it, also a client that
// requires a root-owned folder.
TEST(Transport, AServiceFolderOfAnyPathLengthWorks) {
    TransportRoot root;
    std::string deep(200, 'd');
    for (std::size_t at = 60; at + 1 < deep.size(); at += 61) {
        deep[at] = '/';
    }
    const auto socket = root.sockets() / deep / "service.sock";
    ASSERT_GT(socket.string().size(), 200u);
    std::filesystem::create_directories(socket.parent_path().parent_path());
    ServiceProcess service(root, XPC_TEST_SERVICE, socket);
    ASSERT_TRUE(service.running());
    x::ConnectOptions options;
    options.server = x::ServerRequirement{geteuid(), geteuid() == 0, {}, {}};
    auto connected = x::connectToService(socket, options);
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    (*connected)->setRemoteInterface(serviceInterface());
    (*connected)->resume();
    EXPECT_EQ((*connected)->callSync("echo:withReply:", "deep", 5s), x::CallResult("deep"));
    (*connected)->invalidate();
}

TEST(Transport, ConnectingToAMissingServiceFailsAtOnce) {
    TransportRoot root;
    const auto missing = x::connectToService(root.layout(), "com.quenlith.absent", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, x::error_code::invalid);
}

// A verified peer is pinned to the image it ran when verified: after it execs another program on the
// same connection, its next call is not delivered and the connection is closed.
TEST(Transport, APinnedPeerThatExecsAnotherProgramIsCutOff) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_SERVICE, socket, {"--require-code", productRequirement("com.quenlith.app")});
    proc::ChildOptions options;
    options.environment = root.environment();
    options.output = proc::ChildOutput::capture;
    options.timeLimit = 30s;
    const auto probe =
        proc::runChild(XPC_TEST_APP, {"pin-probe", "--socket", socket.string(), "--then", XPC_TEST_UNSIGNED}, options);
    EXPECT_EQ(probe.output, "closed\n");
    EXPECT_EQ(probe.terminationStatus(), 0);
    const auto calls = linesWith(service.events(), "call selector=");
    EXPECT_EQ(calls.size(), 1u); // the call made before the exec only
    EXPECT_EQ(linesWith(service.events(), "accepted").size(), 1u);
    EXPECT_TRUE(eventually([&] { return linesWith(service.events(), "invalidated").size() == 1; }));
}

// The client pins its server the same way: a verified server that hands its connection to an unsigned
// child it forked is refused on the child's first frame, and the call never gets the child's answer.
TEST(Transport, AClientRefusesAFrameOfAProcessTheServerHandedItsConnectionTo) {
    TransportRoot root;
    const auto socket = root.sockets() / "handed.sock";
    const auto events = root.shared() / "hand-over-events";
    proc::ChildOptions spawn;
    spawn.environment = root.environment();
    spawn.output = proc::ChildOutput::inherit;
    auto server = proc::spawnChild(
        XPC_TEST_SERVICE,
        {"hand-over", "--socket", socket.string(), "--then", XPC_TEST_UNSIGNED, "--events", events.string()}, spawn);
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(eventually([&] { return !linesWith(events, "listening").empty(); }));

    x::ConnectOptions options;
    options.server = x::ServerRequirement{geteuid(), false, productRequirement("com.quenlith.policyd"),
                                          x::codeSigningPeerVerifier(root.layout())};
    auto connection = x::connectToService(socket, options);
    ASSERT_TRUE(connection.has_value()) << "the forking server itself is verified: " << connection.error().message;
    (*connection)->setRemoteInterface(serviceInterface());
    (*connection)->resume();
    const auto reply = (*connection)->callSync("echo:withReply:", "to the server", 10s);
    ASSERT_FALSE(reply.has_value()) << "the child's answer was taken: " << reply->dump();
    EXPECT_EQ(reply.error().kind, x::CallError::Kind::invalidated);
    const auto failure = (*connection)->trustFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason, x::PeerRefusal::otherSender) << failure->detail;
    EXPECT_TRUE(eventually([&] { return linesWith(events, "answered_by_child").size() == 1; }))
        << "the child did answer";
    EXPECT_TRUE(eventually([&] { return !linesWith(events, "client_closed").empty(); }));
    server->wait(10s);
}

// An ordinary user's client cannot read a root service's running image; it trusts a root server in a
// root-owned folder whose installed program carries the required signature, and nothing less.
TEST(Transport, AnUnprivilegedClientVerifiesARootServerByItsInstalledProgram) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the service as root and the client as another user";
    }
    TransportRoot root;
    const auto installed = root.layout().resolve("/Library/PrivilegedHelperTools/com.quenlith.policyd");
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(XPC_TEST_SERVICE, installed);
    std::filesystem::permissions(installed, std::filesystem::perms(0755));
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, installed.string(), socket);
    ASSERT_TRUE(service.running());
    const std::vector<std::string> requirement{"--require-uid", "0", "--require-code",
                                               productRequirement("com.quenlith.policyd")};

    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), requirement.begin(), requirement.end());
        return runClient(root, XPC_TEST_UNSIGNED, socket, extra, nobody()).output;
    };
    EXPECT_EQ(with({}), "error=4102\n"); // the image cannot be read and no installed program is named
    EXPECT_EQ(with({"--installed", installed.string()}), "reply=hello\n");
    EXPECT_EQ(with({"--installed", XPC_TEST_UNSIGNED}), "error=4102\n");
}

TEST(Transport, AReplyHandlerMayCallSynchronouslyOnItsConnection) {
    TransportRoot root;
    const auto socket = root.sockets() / "service.sock";
    ServiceProcess service(root, XPC_TEST_UNSIGNED, socket);
    auto connection = connectClient(socket);
    ASSERT_TRUE(connection);
    Outcomes outcomes;
    auto nested = outcomes.handler(1);
    connection->call("echo:withReply:", "first", 5s, [&, nested](x::CallResult first) {
        EXPECT_EQ(first, x::CallResult("first"));
        nested(connection->callSync("echo:withReply:", "second", 5s));
    });
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.results()[0].second, x::CallResult("second"));
    connection->invalidate();
}
