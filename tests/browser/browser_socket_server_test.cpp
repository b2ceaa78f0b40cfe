#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <fstream>
#include <thread>

#include "browser/browser_protocol.hpp"
#include "browser/browser_socket_server.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/fs/socket_address.hpp"
#include "support/eventually.hpp"
#include "support/hostile_json.hpp"
#include "support/temp_root.hpp"

namespace quenlith::browser {
namespace {

using quenlith::testing::eventually;

const BrowserPeerIdentity kChrome{BrowserFamily::chromium, BrowserIdentity::chrome};

// `length` characters of folder names joined by '/', none longer than a file name may be.
std::string deepFolder(std::size_t length) {
    std::string text(length, 'd');
    for (std::size_t at = 60; at + 1 < length; at += 61) {
        text[at] = '/';
    }
    return text;
}

// One client end of the socket.
class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected_ = platform::fs::connectToSocketFile(fd_, path).has_value();
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    void sendRaw(const std::string& bytes) const { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void sendLength(std::uint32_t length) const {
        const char prefix[4] = {char(length), char(length >> 8), char(length >> 16), char(length >> 24)};
        sendRaw(std::string(prefix, 4));
    }
    void sendFrame(const std::string& body) const {
        sendLength(static_cast<std::uint32_t>(body.size()));
        sendRaw(body);
    }
    // A frame to a server that may close this connection at once: false when it did.
    bool trySendFrame(const std::string& body) const {
        const auto length = static_cast<std::uint32_t>(body.size());
        const char prefix[4] = {char(length), char(length >> 8), char(length >> 16), char(length >> 24)};
        const std::string bytes = std::string(prefix, 4) + body;
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next frame; none at the end of the stream or when nothing comes within `wait`.
    std::optional<std::string> readFrame(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        std::string prefix;
        if (!readExact(prefix, 4, wait)) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(prefix.data());
        const std::uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        std::string body;
        if (!readExact(body, length, wait)) {
            return std::nullopt;
        }
        return body;
    }
    // The server closed the connection (end of stream) within `wait`.
    bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return false;
        }
        // Closing with unread bytes resets the connection instead of ending the stream.
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Nothing arrives and the connection stays open for a short while.
    bool quiet() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 150) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;

    bool readExact(std::string& out, std::size_t size, std::chrono::milliseconds wait) const {
        out.resize(size);
        std::size_t got = 0;
        while (got < size) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
                return false;
            }
            const ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
};

JSONValue request(const std::string& op = "session_status") { return {{"v", 4}, {"op", op}, {"profile", "profile-1"}}; }

std::string framedEnvelope(const JSONValue& r = request(), const std::string& family = "chromium",
                     const std::string& browser = "chrome") {
    return JSONValue{{"family", family}, {"browser", browser}, {"request", r}}.dump();
}

BrowserUISnapshot idle() {
    BrowserUISnapshot s;
    s.theme = "dark";
    return s;
}

class SocketServer : public ::testing::Test {
protected:
    quenlith::testing::TempRoot root;
    std::filesystem::path path = root.path() / "group/browser-v1.sock";
    std::mutex mutex;
    std::vector<std::string> disconnects;
    std::vector<NativeHostRequest> handled;
    std::function<std::optional<BrowserPeerIdentity>(int)> verify = [](int) { return kChrome; };

    std::unique_ptr<BrowserSocketServer> makeServer(std::filesystem::path at = {},
                                                    std::chrono::milliseconds ackWait = std::chrono::seconds(1),
                                                    std::shared_ptr<platform::dispatch::Dispatcher> dispatcher = {}) {
        BrowserSocketServer::Options options;
        options.socketPath = at.empty() ? path : at;
        options.acknowledgementWait = ackWait;
        options.dispatcher = std::move(dispatcher);
        return std::make_unique<BrowserSocketServer>(
            options, plainPeerCheck([this](int fd) { return verify(fd); }),
            [this](const NativeHostRequest& r, const std::string&, BrowserSocketServer::Completion done) {
                {
                    std::lock_guard guard(mutex);
                    handled.push_back(r);
                }
                done(BrowserResponse::success(r.request.op, true, "sid"));
            },
            [this](const std::string& id) {
                std::lock_guard guard(mutex);
                disconnects.push_back(id);
            });
    }
    std::size_t disconnected() {
        std::lock_guard guard(mutex);
        return disconnects.size();
    }
    std::size_t handledCount() {
        std::lock_guard guard(mutex);
        return handled.size();
    }
};

// A socket address holds about a hundred bytes of path; the server's folder may be far deeper (a long
// home folder), and the server still listens and a client still reaches it.
TEST_F(SocketServer, AFolderPathOfAnyLengthWorks) {
    for (const std::size_t bytes : {std::size_t{103}, std::size_t{104}, std::size_t{300}}) {
        const auto base = root.path().string() + "/" + std::to_string(bytes) + "/";
        const std::string name = "s.sock";
        const std::size_t folderLength = bytes - base.size() - 1 - name.size();
        const std::filesystem::path at = base + deepFolder(folderLength) + "/" + name;
        ASSERT_EQ(at.string().size(), bytes);
        auto server = makeServer(at);
        const auto started = server->start();
        ASSERT_TRUE(started) << bytes << ": " << started.error().message();
        EXPECT_TRUE(Client(at).connected()) << bytes;
        server->stop();
        EXPECT_FALSE(std::filesystem::exists(at)) << bytes;
    }
}

TEST_F(SocketServer, SocketFileAndFolderModes) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    server->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SocketServer, RepliesInRequestOrder) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    Client client(path);
    ASSERT_TRUE(client.connected());
    client.sendFrame(framedEnvelope(request("session_status")));
    client.sendFrame(framedEnvelope(JSONValue{{"v", 4}, {"op", "set_theme"}, {"theme", "dark"}}));
    for (const auto op : {BrowserOperation::sessionStatus, BrowserOperation::setTheme}) {
        const auto frame = client.readFrame();
        ASSERT_TRUE(frame);
        const auto reply = fromJSON<BrowserResponse>(JSONValue::parse(*frame));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->op, op);
        EXPECT_EQ(reply->sessionID, "sid");
    }
}

TEST_F(SocketServer, ConnectionsEndedWithoutReply) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    struct Case {
        const char* name;
        std::function<void(const Client&)> send;
    };
    const Case cases[] = {
        {"length 0", [](const Client& c) { c.sendLength(0); }},
        {"length 5242881", [](const Client& c) { c.sendLength(5242881); }},
        {"undecodable body", [](const Client& c) { c.sendFrame("{\"v\":4}"); }},
        {"body not JSON", [](const Client& c) { c.sendFrame("hello"); }},
        {"family of another peer", [](const Client& c) { c.sendFrame(framedEnvelope(request(), "firefox", "firefox")); }},
        {"browser of the same family", [](const Client& c) { c.sendFrame(framedEnvelope(request(), "chromium", "brave")); }},
    };
    std::size_t expectedDisconnects = 0;
    for (const auto& c : cases) {
        Client client(path);
        ASSERT_TRUE(client.connected()) << c.name;
        c.send(client);
        EXPECT_TRUE(client.closedByServer()) << c.name;
        ++expectedDisconnects;
        EXPECT_TRUE(eventually([&] { return disconnected() == expectedDisconnects; }))
            << c.name << ": " << disconnected();
    }
    EXPECT_EQ(handledCount(), 0u);
}

// Nesting far deeper than any message, as the whole frame or as the request inside an envelope: the
// connection ends without a reply, and the server goes on serving.
TEST_F(SocketServer, DeepNestingEndsTheConnectionAndTheServerServesOn) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    for (const auto& c : quenlith::testing::hostileNesting(BrowserProtocol::maxMessageBytes - 64)) {
        for (const auto& frame : {c.text, R"({"family":"chromium","browser":"chrome","request":)" + c.text + "}"}) {
            SCOPED_TRACE(c.name);
            Client client(path);
            ASSERT_TRUE(client.connected());
            client.sendFrame(frame);
            EXPECT_TRUE(client.closedByServer());
        }
    }
    EXPECT_EQ(handledCount(), 0u);
    Client client(path);
    client.sendFrame(framedEnvelope());
    EXPECT_TRUE(client.readFrame());
}

TEST_F(SocketServer, LargestFrameIsRead) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    Client client(path);
    std::string body = framedEnvelope();
    body.append(BrowserProtocol::maxMessageBytes - body.size(), ' ');
    client.sendFrame(body);
    const auto reply = client.readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(JSONValue::parse(*reply)["ok"], true);
}

TEST_F(SocketServer, RefusedPeerIsDroppedUnread) {
    std::atomic<int> verifications{0};
    verify = [&](int) -> std::optional<BrowserPeerIdentity> {
        ++verifications;
        return std::nullopt;
    };
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    Client client(path);
    // The server may already have closed the connection when the frame goes out.
    (void)client.trySendFrame(framedEnvelope());
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(eventually([&] { return disconnected() == 1; }));
    EXPECT_EQ(handledCount(), 0u);
    EXPECT_EQ(verifications, 1);
}

TEST_F(SocketServer, PeerThatChangesIsDropped) {
    std::atomic<int> calls{0};
    verify = [&](int) -> std::optional<BrowserPeerIdentity> {
        // Verified at first, another browser at the second request's check.
        return ++calls <= 2 ? kChrome : BrowserPeerIdentity{BrowserFamily::chromium, BrowserIdentity::brave};
    };
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    Client client(path);
    client.sendFrame(framedEnvelope());
    EXPECT_TRUE(client.readFrame());
    client.sendFrame(framedEnvelope());
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(handledCount(), 1u);
}

TEST_F(SocketServer, The129thConnectionIsClosedAtOnce) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < BrowserSocketServer::maximumClients; ++i) {
        clients.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(clients.back()->connected());
    }
    // All 128 are registered once each is served: each answers.
    for (auto& c : clients) {
        c->sendFrame(framedEnvelope());
    }
    for (auto& c : clients) {
        ASSERT_TRUE(c->readFrame());
    }
    Client extra(path);
    EXPECT_TRUE(extra.closedByServer());
    clients.front()->sendFrame(framedEnvelope());
    EXPECT_TRUE(clients.front()->readFrame()) << "the others stay served";
    clients.pop_back();
    EXPECT_TRUE(eventually([&] {
        // Until the server has seen the freed place, a new connection is still closed at once.
        Client again(path);
        return again.trySendFrame(framedEnvelope()) && again.readFrame(std::chrono::milliseconds(500)).has_value();
    })) << "a place freed is taken again";
}

// Connections that say nothing hold no thread of the server (each used to keep one for its whole
// life): the process's threads stay within the global pool's cap, and a new client is still answered.
TEST_F(SocketServer, SilentConnectionsHoldNoThread) {
    auto threads = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            ++count;
        }
        return count;
    };
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    {
        Client warm(path);
        warm.sendFrame(framedEnvelope());
        ASSERT_TRUE(warm.readFrame());
    }
    // Until the server has seen the first client go, that one still holds a place, and the last of
    // the 128 below would be closed at once.
    ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
    const std::size_t before = threads();
    std::vector<std::unique_ptr<Client>> silent;
    for (std::size_t i = 0; i + 1 < BrowserSocketServer::maximumClients; ++i) {
        silent.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(silent.back()->connected());
    }
    Client asking(path);
    asking.sendFrame(framedEnvelope());
    EXPECT_TRUE(asking.readFrame()) << "answered beside " << silent.size() << " silent connections";
    EXPECT_LE(threads(), before + 64) << "the global pool's cap";
    EXPECT_EQ(disconnected(), 1u) << "only the first client has gone";
}

// The server stops while its connections are still being verified: each connection's close waits for
// its check, and the start that made the check then goes on after the close has let go of the server.
// That start touches nothing of the server any more (it used to read the session-end notice there, and
// crashed on a server already let go). All the connections end at once, so the starts and the closes
// meet on the server's registry.
TEST_F(SocketServer, StoppingWhileConnectionsAreVerifiedIsSafe) {
    constexpr std::size_t kConnections = 24;
    constexpr std::size_t kRounds = 10;
    // A worker for each check and each close at once: every close waits on its connection.
    platform::dispatch::SystemDispatcher::Options pool;
    pool.immediateWorkers = 4 * kConnections;
    pool.maximumWorkers = 4 * kConnections;
    auto dispatcher = std::make_shared<platform::dispatch::SystemDispatcher>(pool);
    for (std::size_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::mutex gateLock;
        std::condition_variable gate;
        bool open = false;
        std::atomic<std::size_t> checking{0};
        verify = [&](int) -> std::optional<BrowserPeerIdentity> {
            ++checking;
            std::unique_lock guard(gateLock);
            gate.wait(guard, [&] { return open; });
            return kChrome;
        };
        auto server = makeServer({}, std::chrono::seconds(1), dispatcher);
        ASSERT_TRUE(server->start());
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<Client>(path));
            ASSERT_TRUE(clients.back()->connected());
        }
        ASSERT_TRUE(eventually([&] { return checking == kConnections; }));
        server->stop(); // every connection's close is queued, and waits for its check
        ASSERT_TRUE(eventually([&] { return dispatcher->globalWorkerCount() >= 2 * kConnections; }));
        {
            std::lock_guard guard(gateLock);
            open = true;
        }
        gate.notify_all();
        server.reset();
        EXPECT_EQ(disconnected(), (round + 1) * kConnections) << "each connection is reported once";
    }
}

TEST_F(SocketServer, SessionEndNoticeAcknowledgementsAndReplay) {
    auto server = makeServer({}, std::chrono::seconds(20));
    ASSERT_TRUE(server->start());
    Client client(path);
    client.sendFrame(framedEnvelope());
    ASSERT_TRUE(client.readFrame());

    const auto started = std::chrono::steady_clock::now();
    auto ending = std::async(std::launch::async, [&] { server->sessionDidEnd("session-1", idle()); });
    const auto notice = client.readFrame();
    ASSERT_TRUE(notice);
    const auto decoded = BrowserRuntimeEnded::decode(*notice, false);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sessionID, "session-1");
    // A request after the notice gets no reply; the connection stays open.
    client.sendFrame(framedEnvelope());
    EXPECT_TRUE(client.quiet());
    // An acknowledgement of another session is ignored; the right one ends the wait early.
    client.sendFrame(toJSON(BrowserRuntimeEnded("session-0", std::nullopt)).dump());
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    client.sendFrame(toJSON(BrowserRuntimeEnded("session-1", std::nullopt)).dump());
    ending.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(disconnected(), 0u);

    // A later client gets the notice first, then no replies.
    Client later(path);
    later.sendFrame(framedEnvelope());
    const auto replayed = later.readFrame();
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(BrowserRuntimeEnded::decode(*replayed, false));
    EXPECT_TRUE(later.quiet());
    EXPECT_EQ(handledCount(), 1u);

    // The next start forgets the notice.
    ASSERT_TRUE(server->start());
    Client fresh(path);
    fresh.sendFrame(framedEnvelope());
    const auto reply = fresh.readFrame();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(BrowserRuntimeEnded::decode(*reply, false));
}

TEST_F(SocketServer, SessionEndWithoutClientsReturnsAtOnce) {
    auto server = makeServer({}, std::chrono::seconds(30));
    ASSERT_TRUE(server->start());
    const auto started = std::chrono::steady_clock::now();
    server->sessionDidEnd("session-1", idle());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A client still connecting and not yet verified is not waited for either.
    verify = [](int) -> std::optional<BrowserPeerIdentity> { return std::nullopt; };
    Client refused(path);
    server->sessionDidEnd("session-2", idle());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SocketServer, StopRemovesOnlyItsOwnSocket) {
    auto first = makeServer();
    auto second = makeServer();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(second->start()) << "an earlier socket of this user is replaced";
    first->stop();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the newer instance's socket survives";
    Client client(path);
    client.sendFrame(framedEnvelope());
    EXPECT_TRUE(client.readFrame());
    second->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    // A server that never started removes nothing.
    ASSERT_TRUE(first->start());
    makeServer()->stop();
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(SocketServer, StartReplacesOnlyASocketOfThisUser) {
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path) << "not a socket"; }
    auto server = makeServer();
    auto refused = server->start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::error_code(EACCES, std::generic_category()));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    std::filesystem::remove(path);

    ASSERT_TRUE(server->start());
    server->stop();
    auto other = makeServer();
    ASSERT_TRUE(other->start());
    const auto link = root.path() / "second-link";
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    auto linked = server->start();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), std::error_code(EACCES, std::generic_category()));
}

TEST_F(SocketServer, StopClosesConnectionsAndReportsThem) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    Client a(path);
    Client b(path);
    a.sendFrame(framedEnvelope());
    b.sendFrame(framedEnvelope());
    ASSERT_TRUE(a.readFrame());
    ASSERT_TRUE(b.readFrame());
    server->stop();
    EXPECT_TRUE(a.closedByServer());
    EXPECT_TRUE(b.closedByServer());
    EXPECT_TRUE(eventually([&] { return disconnected() == 2; }));
    EXPECT_FALSE(Client(path).connected());
}

} // namespace
} // namespace quenlith::browser
