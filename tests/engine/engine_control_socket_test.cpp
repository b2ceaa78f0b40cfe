#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control_socket_support.hpp"
#include "engine/engine_contract.hpp"
#include "engine/engine_control_socket.hpp"
#include "platform/xpc/greeting.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace quenlith::engine::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The server's and the client's deadlines are the product's, which hold on a busy machine, unless a
// test means one to pass.
EngineControlSocket::Options optionsAt(const testing::TempRoot& root, const stdfs::path& path,
                                       std::chrono::milliseconds deadline = EngineControlSocket::defaultDeadline) {
    EngineControlSocket::Options options;
    options.socketPath = path;
    options.requestDeadline = deadline;
    options.verifyClient = identifiedPeer();
    options.layout = root.layout();
    return options;
}

// `length` characters of folder names joined by '/', none longer than a file name may be.
std::string deepFolder(std::size_t length) {
    std::string text(length, 'd');
    for (std::size_t at = 60; at + 1 < length; at += 61) {
        text[at] = '/';
    }
    return text;
}

EngineControlSocket::ClientOptions clientAt(const stdfs::path& path) {
    EngineControlSocket::ClientOptions options;
    options.socketPath = path;
    options.verifyPeer = identifiedPeer();
    return options;
}

// Answers every request with {"echo": <request>} at once.
EngineControlSocket::Handler echo() {
    return [](std::string request, EngineControlSocket::ReplyFunction reply) {
        reply(R"({"status":200,"payload":{"bytes":)" + std::to_string(request.size()) + "}}");
    };
}

struct stat statOf(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A Unix stream socket bound at `path`; -1 when it cannot be.
int boundAt(const stdfs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A server that is not the agent, listening at `path`; -1 when it cannot.
int listeningAt(const stdfs::path& path, bool passCredentials = false) {
    const int fd = boundAt(path);
    if (fd >= 0 && ((passCredentials && !platform::xpc::enablePassCredentials(fd)) || ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket file nobody listens on, left at `path` as by an earlier run.
void leaveSocket(const stdfs::path& path) {
    const int fd = boundAt(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(EngineControlSocket, StartReplacesOnlyAStaleSocketOfThisUser) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> place;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"nothing there", [](const stdfs::path&) {}, true},
        {"a stale socket of this user", [](const stdfs::path& p) { leaveSocket(p); }, true},
        {"a regular file", [](const stdfs::path& p) { std::ofstream(p) << "keep"; }, false},
        {"a link", [](const stdfs::path& p) { stdfs::create_symlink("/etc/hostname", p); }, false},
        {"another user's socket",
         [](const stdfs::path& p) {
             leaveSocket(p);
             ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
         },
         false},
        {"a socket with two links",
         [](const stdfs::path& p) {
             leaveSocket(p);
             ASSERT_EQ(::link(p.c_str(), (p.string() + ".second").c_str()), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        testing::TempRoot root;
        const auto folder = root.path() / "group";
        stdfs::create_directories(folder);
        const auto path = folder / "runtime-v1.sock";
        c.place(path);
        struct stat before {};
        ::lstat(path.c_str(), &before);

        EngineControlSocket server(optionsAt(root, path));
        const auto started = server.start(echo());
        if (c.starts) {
            ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().description();
            const auto st = statOf(path);
            EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
            EXPECT_EQ(statOf(folder).st_mode & 07777, 0700u) << c.name;
            EXPECT_TRUE(EngineControlSocket::request(R"({"path":"/api/session/status"})", clientAt(path)).has_value())
                << c.name;
            server.stop();
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << c.name << ": stop removes its own socket";
        } else {
            ASSERT_FALSE(started.has_value()) << c.name;
            EXPECT_EQ(started.error().code, EACCES) << c.name;
            const auto st = statOf(path);
            EXPECT_EQ(st.st_ino, before.st_ino) << c.name << ": left untouched";
            EXPECT_EQ(st.st_mode, before.st_mode) << c.name;
        }
    }
}

// A socket address holds about a hundred bytes of path; a long home folder puts the control socket
// far beyond that, and the server still listens and clients still reach it.
TEST(EngineControlSocket, PathsOfAnyLengthWork) {
    testing::TempRoot root;
    for (const std::size_t bytes : {std::size_t{103}, std::size_t{104}, std::size_t{300}}) {
        const auto folder = root.path() / std::to_string(bytes);
        const std::size_t prefix = (folder / "").string().size();
        const auto at = folder / deepFolder(bytes - prefix - 13) / "runtime.sock";
        ASSERT_EQ(at.string().size(), bytes);

        EngineControlSocket server(optionsAt(root, at));
        const auto started = server.start(echo());
        ASSERT_TRUE(started.has_value()) << bytes << ": " << started.error().description();
        EXPECT_TRUE(EngineControlSocket::request(R"({"path":"/x"})", clientAt(at)).has_value()) << bytes;
    }
}

TEST(EngineControlSocket, AnUnsafeFolderIsTheStorageError) {
    testing::TempRoot root;
    const auto folder = root.path() / "shared";
    stdfs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EngineControlSocket server(optionsAt(root, folder / "runtime-v1.sock"));
    const auto started = server.start(echo());
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().storage.has_value());
    EXPECT_FALSE(stdfs::exists(folder / "runtime-v1.sock"));
}

// Frames as a raw client writes them: sizes at and beyond the limit, and a frame left half-written.
TEST(EngineControlSocket, RequestFramesAreBoundedAndTimed) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    std::atomic<int> handled{0};
    // A generous deadline for the largest frame on a loaded machine; a short one for the half frame.
    EngineControlSocket server(optionsAt(root, path, 10000ms));
    ASSERT_TRUE(server
                    .start([&](std::string request, EngineControlSocket::ReplyFunction reply) {
                        ++handled;
                        reply(R"({"status":200,"payload":{"bytes":)" + std::to_string(request.size()) + "}}");
                    })
                    .has_value());

    {
        RawClient zero(path);
        ASSERT_TRUE(zero.greeted());
        ASSERT_TRUE(zero.sendAll(RawClient::header(0)));
        EXPECT_FALSE(zero.reply().has_value()) << "length 0 is refused";
    }
    {
        RawClient over(path);
        ASSERT_TRUE(over.greeted());
        ASSERT_TRUE(over.sendAll(RawClient::header(EngineContract::maximumBytes + 1)));
        EXPECT_FALSE(over.reply().has_value()) << "2,097,153 bytes are refused before they are read";
    }
    EXPECT_EQ(handled.load(), 0);
    {
        RawClient largest(path);
        ASSERT_TRUE(largest.greeted());
        std::string body = "{\"path\":\"" + std::string(EngineContract::maximumBytes - 11, 'x') + "\"}";
        ASSERT_EQ(body.size(), EngineContract::maximumBytes);
        std::thread writer([&] { largest.sendFrame(body); });
        const auto reply = largest.reply();
        writer.join();
        ASSERT_TRUE(reply.has_value()) << "2,097,152 bytes are served";
        EXPECT_EQ(*reply, R"({"status":200,"payload":{"bytes":2097152}})");
    }
    const auto shortPath = root.path() / "short" / "runtime-v1.sock";
    EngineControlSocket shortServer(optionsAt(root, shortPath, 300ms));
    ASSERT_TRUE(shortServer.start([&](std::string, EngineControlSocket::ReplyFunction reply) { ++handled; reply("{}"); }).has_value());
    {
        RawClient half(shortPath);
        ASSERT_TRUE(half.greeted());
        ASSERT_TRUE(half.sendAll(RawClient::header(10) + "{\"pa"));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(half.closedByServer());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "closed at the shortened deadline";
    }
    EXPECT_EQ(handled.load(), 1);
}

// The handler's reply slot: none, two, or one too late.
TEST(EngineControlSocket, TheReplySlotSendsWhatItHoldsWhenTheWorkerWakes) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    std::mutex mutex;
    std::vector<EngineControlSocket::ReplyFunction> kept;
    EngineControlSocket server(optionsAt(root, path, 300ms));
    ASSERT_TRUE(server
                    .start([&](const std::string& request, EngineControlSocket::ReplyFunction reply) {
                        if (request == "twice") {
                            reply("{\"first\":1}");
                            reply("{\"second\":2}");
                        } else if (request == "empty") {
                            reply("");
                        } else {
                            std::lock_guard guard(mutex);
                            kept.push_back(reply); // "never" and "late"
                        }
                    })
                    .has_value());
    auto exchange = [&](const std::string& request) {
        RawClient client(path);
        EXPECT_TRUE(client.greeted());
        client.sendFrame(request);
        return client.reply();
    };
    EXPECT_EQ(exchange("twice"), std::optional<std::string>("{\"second\":2}"));
    EXPECT_EQ(exchange("empty"), std::nullopt) << "an empty reply sends nothing";
    EXPECT_EQ(exchange("never"), std::nullopt) << "closed at the deadline";
    std::lock_guard guard(mutex);
    ASSERT_EQ(kept.size(), 1u);
    kept[0]("{\"late\":true}"); // after the connection timed out: stored harmlessly, never written
}

// Sixteen requests being handled hold every slot: a seventeenth connection waits, ungreeted, and is
// served once a slot frees; connections beyond those that may wait are closed at once.
TEST(EngineControlSocket, ConnectionsBeyondTheSlotsWaitTheirTurn) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool release = false;
    EngineControlSocket server(optionsAt(root, path, 10000ms));
    ASSERT_TRUE(server
                    .start([&](std::string request, EngineControlSocket::ReplyFunction reply) {
                        std::unique_lock guard(mutex);
                        if (request == "hold") {
                            ++waiting;
                            changed.notify_all();
                            changed.wait(guard, [&] { return release; });
                        }
                        reply("{\"ok\":true}");
                    })
                    .has_value());
    std::vector<std::unique_ptr<RawClient>> served;
    for (std::size_t i = 0; i < EngineControlSocket::maximumClients; ++i) {
        served.push_back(std::make_unique<RawClient>(path));
        ASSERT_TRUE(served.back()->greeted()) << i;
        served.back()->sendFrame("hold");
    }
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return waiting == 16; }));
    }
    // Those that may wait, then one more.
    std::vector<std::unique_ptr<RawClient>> queued;
    for (std::size_t i = 0; i <= EngineControlSocket::maximumWaiting; ++i) {
        queued.push_back(std::make_unique<RawClient>(path));
        ASSERT_TRUE(queued.back()->connected()) << i;
    }
    EXPECT_TRUE(queued.back()->closedByServer()) << "the one beyond the waiting connections is closed";
    queued.pop_back();
    pollfd first{queued.front()->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&first, 1, 200), 0) << "no greeting while every slot is held";
    {
        std::lock_guard guard(mutex);
        release = true;
        changed.notify_all();
    }
    for (auto& client : served) {
        EXPECT_EQ(client->reply(), std::optional<std::string>("{\"ok\":true}"));
    }
    for (auto& client : queued) {
        ASSERT_TRUE(client->greeted()) << "a waiting connection is served once a slot frees";
        client->sendFrame("{}");
        EXPECT_EQ(client->reply(), std::optional<std::string>("{\"ok\":true}"));
    }
}

// A connection that has its greeting and stalls in the middle of its request frame holds no slot:
// twice as many as may read at once, and requests are still answered at once; the readers that waited
// longest are closed to make room, the newest stay until their frame's deadline.
TEST(EngineControlSocket, StalledFramesHoldNoSlot) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    auto options = optionsAt(root, path, 60000ms);
    options.frameDeadline = 60000ms; // no deadline closes a stalled reader while the test runs
    EngineControlSocket server(options);
    ASSERT_TRUE(server.start(echo()).has_value());
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (std::size_t i = 0; i < 2 * EngineControlSocket::maximumReading; ++i) {
        stalled.push_back(std::make_unique<RawClient>(path));
        ASSERT_TRUE(stalled.back()->greeted()) << i;
        ASSERT_TRUE(stalled.back()->sendAll(RawClient::header(16) + "{\"pa"));
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(EngineControlSocket::request("{}", clientAt(path)), std::optional<std::string>(R"({"status":200,"payload":{"bytes":2}})"))
            << "request " << i;
    }
    // The oldest were closed to make room; the newest still wait for the rest of their frame.
    for (std::size_t i = 0; i < EngineControlSocket::maximumReading; ++i) {
        EXPECT_TRUE(stalled[i]->closedByServer()) << i;
    }
    pollfd newest{stalled.back()->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&newest, 1, 0), 0) << "the newest reader is still open";
    ASSERT_TRUE(stalled.back()->sendAll("th\":\"/x\"}   "));
    EXPECT_EQ(stalled.back()->reply(), std::optional<std::string>(R"({"status":200,"payload":{"bytes":16}})"));
}

// A refused peer is closed before anything is read; a refused server gets nothing written.
TEST(EngineControlSocket, RefusedPeersReadAndSendNothing) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    std::atomic<int> handled{0};
    auto options = optionsAt(root, path);
    options.verifyClient = refuseEveryPeer();
    EngineControlSocket refusing(options);
    ASSERT_TRUE(refusing.start([&](std::string, EngineControlSocket::ReplyFunction reply) { ++handled; reply("{}"); }).has_value());
    RawClient client(path);
    EXPECT_FALSE(client.greeted());
    EXPECT_FALSE(EngineControlSocket::request("{}", clientAt(path)).has_value());
    EXPECT_EQ(handled.load(), 0);
    refusing.stop();

    // A listener that is not the agent: the client closes without writing a byte. Its close is the
    // end of the stream, or a reset when the greeting was still unread in its socket: either way the
    // server reads no byte.
    const int listening = listeningAt(path);
    ASSERT_GE(listening, 0);
    ssize_t read = -1;
    int readError = 0;
    std::thread server([&] {
        const int accepted = ::accept(listening, nullptr, nullptr);
        platform::xpc::sendGreeting(accepted);
        char byte = 0;
        read = ::recv(accepted, &byte, 1, 0);
        readError = read < 0 ? errno : 0;
        ::close(accepted);
    });
    auto refuseServer = clientAt(path);
    refuseServer.verifyPeer = refuseEveryPeer();
    EXPECT_FALSE(EngineControlSocket::request("{\"path\":\"/x\"}", refuseServer).has_value());
    server.join();
    EXPECT_TRUE(read == 0 || (read == -1 && readError == ECONNRESET))
        << "the server read " << read << " (" << std::strerror(readError) << ")";
    ::close(listening);
}

// Every byte must come from the process checked: a child forked after the check is another writer.
TEST(EngineControlSocket, AFrameWrittenByAForkedChildClosesTheConnection) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    std::atomic<int> handled{0};
    EngineControlSocket server(optionsAt(root, path));
    ASSERT_TRUE(server.start([&](std::string, EngineControlSocket::ReplyFunction reply) { ++handled; reply("{}"); }).has_value());
    RawClient client(path);
    ASSERT_TRUE(client.greeted());
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string frame = RawClient::header(2) + "{}";
        const bool sent = ::send(client.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) == 6;
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(client.reply().has_value());
    EXPECT_EQ(handled.load(), 0);
}

// The client holds the server to the same rule: a reply written by a child the server forked is
// not the server's.
TEST(EngineControlSocket, AReplyWrittenByAForkedChildIsNoReply) {
    for (const bool forked : {false, true}) {
        testing::TempRoot root;
        const auto path = root.path() / "runtime-v1.sock";
        const int listening = listeningAt(path, true);
        ASSERT_GE(listening, 0);
        std::thread server([&] {
            const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            platform::xpc::sendGreeting(accepted);
            char request[64];
            ::recv(accepted, request, sizeof request, 0);
            const std::string frame = RawClient::header(2) + "{}";
            if (forked) {
                const pid_t child = ::fork();
                if (child == 0) {
                    ::_exit(::send(accepted, frame.data(), frame.size(), MSG_NOSIGNAL) == 6 ? 0 : 1);
                }
                ::waitpid(child, nullptr, 0);
            } else {
                ::send(accepted, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
            ::close(accepted);
        });
        const auto reply = EngineControlSocket::request("{}", clientAt(path));
        server.join();
        ::close(listening);
        EXPECT_EQ(reply.has_value(), !forked) << (forked ? "written by a child" : "written by the server");
    }
}

// The client checks the server while the server checks it, so the greeting may already be queued
// when the check ends; a reply queued behind it, before the server could have had a request, is bytes
// an unchecked image may have written: the client writes nothing and returns nothing.
TEST(EngineControlSocket, AReplyQueuedWithTheGreetingIsRefused) {
    testing::TempRoot root;
    const auto path = root.path() / "runtime-v1.sock";
    const int listening = listeningAt(path);
    ASSERT_GE(listening, 0);
    ssize_t read = -1;
    std::thread server([&] {
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        // One write: the greeting and the reply arrive together, before the client reads either.
        const std::string greetingAndReply = std::string("QXPC\x01\0\0\0", 8) + RawClient::header(2) + "{}";
        ::send(accepted, greetingAndReply.data(), greetingAndReply.size(), MSG_NOSIGNAL);
        const timeval limit{5, 0};
        ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 0;
        read = ::recv(accepted, &byte, 1, 0);
        ::close(accepted);
    });
    const auto reply = EngineControlSocket::request("{}", clientAt(path));
    server.join();
    ::close(listening);
    EXPECT_FALSE(reply.has_value());
    // The end of the stream, or a reset since the client left the reply unread: no byte of a request.
    EXPECT_LE(read, 0) << "the client closed without writing its request";
}

// A newer instance put its socket at the path: stopping the older one leaves that file alone.
TEST(EngineControlSocket, StopLeavesASocketAnotherInstancePlaced) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    EngineControlSocket older(optionsAt(root, path));
    ASSERT_TRUE(older.start(echo()).has_value());
    EngineControlSocket newer(optionsAt(root, path));
    ASSERT_TRUE(newer.start(echo()).has_value());
    const auto placed = statOf(path);
    older.stop();
    const auto after = statOf(path);
    EXPECT_EQ(after.st_ino, placed.st_ino);
    EXPECT_TRUE(EngineControlSocket::request("{}", clientAt(path)).has_value()) << "the newer one still serves";
}

// The server's threads never outlive it: once it is gone, nothing of it (here: the handler and what
// the handler holds) is left running on a connection thread or the accept loop, even with a
// connection still waiting for its reply when the owner lets go.
TEST(EngineControlSocket, NothingOfTheServerOutlivesItsOwner) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    std::atomic<bool> called{false};
    {
        EngineControlSocket server(optionsAt(root, path, 1500ms));
        ASSERT_TRUE(server
                        .start([held = std::move(held), &called](std::string, EngineControlSocket::ReplyFunction) {
                            called = true; // never replies: the connection waits for its deadline
                        })
                        .has_value());
        RawClient waiting(path);
        ASSERT_TRUE(waiting.greeted());
        waiting.sendFrame("{}");
        ASSERT_TRUE(testing::eventually([&] { return called.load(); }));
    }
    EXPECT_TRUE(watch.expired()) << "a thread of the server still held its handler after the owner went";
}

TEST(EngineContract, BodiesAreJSONObjects) {
    EXPECT_EQ(EngineContract::encode(platform::json::Value::object()), "{}");
    EXPECT_EQ(EngineContract::encode(platform::json::Value::array({1})), "{}") << "only an object is a body";
    EXPECT_EQ(EngineContract::encode(platform::json::Value{{"t", std::string("\xff")}}), "{}") << "not UTF-8";
    EXPECT_EQ(EngineContract::encode(platform::json::Value{{"path", "/api/x"}}), R"({"path":"/api/x"})");

    EXPECT_TRUE(EngineContract::decode(R"( {"a": [1, 2]} )").has_value());
    EXPECT_FALSE(EngineContract::decode("[1,2]").has_value()) << "an array is no reply";
    EXPECT_FALSE(EngineContract::decode("{").has_value());
    EXPECT_FALSE(EngineContract::decode("").has_value());
    std::string large = "{\"a\":\"" + std::string(EngineContract::maximumBytes, 'x') + "\"}";
    EXPECT_FALSE(EngineContract::decode(large).has_value());

    EXPECT_EQ(EngineContract::requirement("com.quenlith.app"),
              "anchor apple generic and certificate leaf[subject.OU] = \"7QK2M5ZR9W\" and identifier \"com.quenlith.app\"");
    testing::TempRoot root;
    EXPECT_EQ(EngineContract::socketPath(root.layout()).filename(), "runtime-v1.sock");
    EXPECT_EQ(EngineContract::directory(root.layout()).filename(), "group.com.quenlith.app");
}

// A reply whose JSON is an array comes back as bytes; only decoding refuses it.
TEST(EngineControlSocket, TheClientReturnsAnyReplyBody) {
    testing::TempRoot root;
    const auto path = root.path() / "group" / "runtime-v1.sock";
    EngineControlSocket server(optionsAt(root, path));
    ASSERT_TRUE(server.start([](std::string, EngineControlSocket::ReplyFunction reply) { reply("[1,2]"); }).has_value());
    const auto reply = EngineControlSocket::request("{}", clientAt(path));
    ASSERT_EQ(reply, std::optional<std::string>("[1,2]"));
    EXPECT_FALSE(EngineContract::decode(*reply).has_value());
}

} // namespace
} // namespace quenlith::engine::test
