#include "platform/http/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/https_server/https_test_server.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::http {
namespace {

using namespace std::chrono_literals;
using quenlith::testing::HttpReply;
using quenlith::testing::HttpRequest;
using quenlith::testing::HttpsTestServer;
using quenlith::testing::ReplyOutcome;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return bytes;
}

class HttpClientTest : public ::testing::Test {
public:
    HttpClientTest() {
        std::ofstream(root_.path() / "blob", std::ios::binary) << content_;
        server_.serveFolder("/files/", root_.path());
    }
    ClientConfiguration trusting() const {
        ClientConfiguration configuration;
        configuration.certificateAuthorities = server_.authorityFile();
        return configuration;
    }

    quenlith::testing::TempRoot root_;
    HttpsTestServer server_;
    const std::string content_ = pattern(300'000);
};

TEST_F(HttpClientTest, RangedAndWholeGetsCarryOnlyTheProductsHeadersOverOneConnection) {
    Client client(trusting());
    MemorySink sink;
    auto ranged = client.get({server_.url("/files/blob"), ByteRange{1000, 1999}, 1000}, sink);
    ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
    EXPECT_EQ(*ranged, (Response{206, 1000, false}));
    EXPECT_EQ(sink.body(), content_.substr(1000, 1000));

    MemorySink whole;
    auto full = client.get({server_.url("/files/blob"), std::nullopt, content_.size()}, whole);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(whole.body(), content_);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "bytes=1000-1999");
    EXPECT_FALSE(requests[1].header("range"));
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("user-agent"), "Quenlith");
        EXPECT_FALSE(request.header("cookie"));
        EXPECT_FALSE(request.header("authorization"));
        EXPECT_FALSE(request.header("accept-encoding"));
    }
    EXPECT_EQ(server_.connectionCount(), 1u) << "the second request reuses the connection";
}

TEST_F(HttpClientTest, AnswerDeclaredPastTheMaximumStopsBeforeItsBodyWithItsStatus) {
    server_.handle("/big", [&](const HttpRequest&) {
        HttpReply reply;
        reply.status = 206;
        reply.body = content_;
        return reply;
    });
    Client client(trusting());
    MemorySink sink;
    auto response = client.get({server_.url("/big"), ByteRange{0, 99}, 100}, sink);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 206);
    EXPECT_TRUE(response->exceededMaximum);
    EXPECT_EQ(sink.body(), "") << "its declared length alone refuses it";
    EXPECT_EQ(response->bodyBytes, 0u);
}

TEST_F(HttpClientTest, RefusesUntrustedServersAndUnsafeAddressesWithoutSendingARequest) {
    HttpsTestServer stranger;
    stranger.serveFolder("/files/", root_.path());
    MemorySink sink;
    // A certificate from another authority, and the test authority under the system's own store.
    for (const auto& configuration : {trusting(), ClientConfiguration{}}) {
        Client client(configuration);
        const auto url = configuration.certificateAuthorities ? stranger.url("/files/blob") : server_.url("/files/blob");
        auto refused = client.get({url, std::nullopt, content_.size()}, sink);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, Failure::Kind::transport);
        EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
    }
    Client client(trusting());
    const std::string port = std::to_string(server_.port());
    for (const std::string& url : {"http://127.0.0.1:" + port + "/files/blob",
                                  "https://user:secret@127.0.0.1:" + port + "/files/blob", std::string("not a url"),
                                  "ftp://127.0.0.1:" + port + "/files/blob"}) {
        auto refused = client.get({url, std::nullopt, 10}, sink);
        ASSERT_FALSE(refused.has_value()) << url;
        EXPECT_EQ(refused.error().kind, Failure::Kind::invalidRequest) << url;
    }
    EXPECT_EQ(stranger.requestCount() + server_.requestCount(), 0u);
    EXPECT_TRUE(sink.body().empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttps) {
    server_.handle("/moved", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::text(302, "");
        reply.headers.emplace_back("Location", "/files/blob");
        return reply;
    });
    server_.handle("/downgrade", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::text(302, "");
        reply.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(server_.port()) + "/files/blob");
        return reply;
    });
    Client client(trusting());
    MemorySink sink;
    auto moved = client.get({server_.url("/moved"), ByteRange{0, 9}, 10}, sink);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->status, 206);
    EXPECT_EQ(sink.body(), content_.substr(0, 10));
    EXPECT_EQ(server_.requests().back().header("range"), "bytes=0-9");

    auto downgraded = client.get({server_.url("/downgrade"), std::nullopt, 10}, sink);
    ASSERT_FALSE(downgraded.has_value());
    EXPECT_EQ(downgraded.error().kind, Failure::Kind::transport);
}

TEST_F(HttpClientTest, TimeLimitsEndStalledAndSlowTransfers) {
    server_.handle("/stall", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::fromFile(root_.path() / "blob", std::nullopt);
        reply.stallAfter = 1000;
        return reply;
    });
    server_.handle("/trickle", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::fromFile(root_.path() / "blob", std::nullopt);
        reply.pieceBytes = 100;
        reply.pieceDelay = 20ms;
        return reply;
    });
    ClientConfiguration idle = trusting();
    idle.limits.idle = 200ms;
    ClientConfiguration whole = trusting();
    whole.limits.request = 300ms;
    struct Case {
        const char* path;
        ClientConfiguration configuration;
        Failure::Kind kind;
    };
    for (const auto& [path, configuration, kind] : {Case{"/stall", idle, Failure::Kind::idleTimeout},
                                                    Case{"/trickle", whole, Failure::Kind::requestTimeout}}) {
        Client client(configuration);
        MemorySink sink;
        const auto start = std::chrono::steady_clock::now();
        auto result = client.get({server_.url(path), std::nullopt, content_.size()}, sink);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error().kind, kind) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << path;
    }
    EXPECT_TRUE(quenlith::testing::eventually([&] { return server_.outcome(0) == ReplyOutcome::peerClosed; }));
}

TEST_F(HttpClientTest, InvalidateEndsTheTransferInFlightAndEveryLaterOne) {
    server_.handle("/slow", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::fromFile(root_.path() / "blob", std::nullopt);
        reply.pieceBytes = 1000;
        reply.pieceDelay = 50ms;
        return reply;
    });
    Client client(trusting());
    MemorySink sink;
    std::thread stopper([&] {
        quenlith::testing::eventually([&] { return !sink.body().empty(); });
        client.invalidate();
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = client.get({server_.url("/slow"), std::nullopt, content_.size()}, sink);
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Failure::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(quenlith::testing::eventually([&] { return server_.outcome(0) == ReplyOutcome::peerClosed; }));

    auto later = client.get({server_.url("/files/blob"), std::nullopt, content_.size()}, sink);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, Failure::Kind::cancelled);
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(HttpClientTest, FileSinkStoresTheBodyAndAFailingSinkEndsTheTransfer) {
    Client client(trusting());
    const auto target = root_.path() / "copy";
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FileSink file(fd);
    auto stored = client.get({server_.url("/files/blob"), std::nullopt, content_.size()}, file);
    ::close(fd);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(file.written(), content_.size());
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);

    const int readOnly = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    FileSink failing(readOnly);
    auto refused = client.get({server_.url("/files/blob"), std::nullopt, content_.size()}, failing);
    ::close(readOnly);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Failure::Kind::sinkFailed);
    EXPECT_EQ(failing.error(), EBADF);
}

// The sink sees the final answer's status, ETag and Content-Range start before its body, and may
// refuse the body; If-Range goes out with the range.
TEST_F(HttpClientTest, TheSinkJudgesTheResponseHeadBeforeItsBody) {
    struct JudgingSink final : Sink {
        std::optional<ResponseHead> seen;
        bool accept = true;
        std::string body;
        bool begin(const ResponseHead& head) override {
            seen = head;
            return accept;
        }
        bool write(std::string_view bytes) override {
            body.append(bytes);
            return true;
        }
    };
    const auto blob = root_.path() / "blob";
    const std::string etag = HttpReply::entityTagOf(blob);
    Client client(trusting());
    JudgingSink ranged;
    Request request{server_.url("/files/blob"), ByteRange{1000, 1999}, 1000, etag};
    ASSERT_TRUE(client.get(request, ranged).has_value());
    EXPECT_EQ(ranged.seen, (ResponseHead{206, etag, 1000}));
    EXPECT_EQ(ranged.body, content_.substr(1000, 1000));
    EXPECT_EQ(server_.requests().back().header("if-range"), etag);

    // A validator the server no longer has: the whole file, which this sink refuses unread.
    JudgingSink refusing;
    refusing.accept = false;
    request.ifRange = "\"stale\"";
    request.maximumBytes = content_.size();
    const auto refused = client.get(request, refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Failure::Kind::refusedHead);
    EXPECT_EQ(refusing.seen, (ResponseHead{200, etag, std::nullopt}));
    EXPECT_EQ(refusing.body, "");

    request.ifRange = "\"a\"\r\nX-Injected: 1";
    const auto injected = client.get(request, refusing);
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().kind, Failure::Kind::invalidRequest);
}

TEST_F(HttpClientTest, AConnectionCutMidBodyIsATransportFailure) {
    server_.handle("/cut", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::fromFile(root_.path() / "blob", std::nullopt);
        reply.closeAfter = 5000;
        return reply;
    });
    Client client(trusting());
    MemorySink sink;
    auto result = client.get({server_.url("/cut"), std::nullopt, content_.size()}, sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Failure::Kind::transport);
    EXPECT_FALSE(result.error().message.empty());
}

} // namespace
} // namespace quenlith::platform::http
