#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/http_sink.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::http {

// How long a transfer may take. Each is a parameter so tests shorten them.
struct TimeLimits {
    std::chrono::milliseconds connect{60'000}; // to establish the connection (TCP and TLS)
    std::chrono::milliseconds idle{60'000};    // without receiving a single byte
    std::chrono::milliseconds request{120'000}; // for the whole request, from its start
    friend bool operator==(const TimeLimits&, const TimeLimits&) = default;
};

struct ClientConfiguration {
    // Certificates (PEM) trusted in place of the system's store. Only tests set it, for a server whose
    // certificate authority they made themselves.
    std::optional<std::filesystem::path> certificateAuthorities;
    TimeLimits limits;
    friend bool operator==(const ClientConfiguration&, const ClientConfiguration&) = default;
};

// Bytes `first` to `last` of the resource, both included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct Request {
    std::string url; // https only, without user name or password
    std::optional<ByteRange> range;
    // Body bytes accepted. The transfer ends as soon as the body grows past it, or before the body
    // when the answer declares a longer one, so an oversized answer is never held: the sink sees at
    // most this many bytes.
    std::uint64_t maximumBytes = 0;
    // Sent as If-Range with the range: the validator of the representation the range continues, so a
    // server whose representation changed answers the whole new one rather than a piece of it.
    std::optional<std::string> ifRange;
};

struct Response {
    long status = 0;                // the final HTTP status (after redirects); 0: no HTTP response
    std::uint64_t bodyBytes = 0;    // bytes handed to the sink
    bool exceededMaximum = false;   // the body was longer than maximumBytes and the transfer was stopped
    friend bool operator==(const Response&, const Response&) = default;
};

struct Failure {
    enum class Kind {
        invalidRequest, // not an https URL, or one that names credentials
        transport,      // connection, TLS or protocol error (message: the transport's own text)
        idleTimeout,    // nothing arrived for TimeLimits::idle
        requestTimeout, // TimeLimits::request passed
        sinkFailed,     // the sink refused the body
        refusedHead,    // the sink refused the response before its body (Sink::begin)
        cancelled,      // the client was invalidated
    };
    Kind kind = Kind::transport;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// One blocking GET at a time over libcurl: TLS verified (peer and host name), https only (redirects
// too), no cookies, no credentials, no content decoding, the User-Agent "Quenlith". Connections are
// kept for the next request of the same client, and so are its TLS sessions. `get` may be called from any thread; concurrent
// calls run one after the other. `invalidate` may be called from any other thread: it ends the
// transfer in flight at once (its connection is closed) and every later `get` fails as cancelled.
class Client {
public:
    explicit Client(ClientConfiguration configuration = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::expected<Response, Failure> get(const Request& request, Sink& sink);

    void invalidate();
    bool invalidated() const { return invalidated_.load(); }

    const ClientConfiguration& configuration() const { return configuration_; }

private:
    struct Transfer;
    std::expected<Response, Failure> run(const Request& request, Sink& sink);
    // The transfer's options that every request has: TLS, redirects, limits and the callbacks.
    void setTransferOptions(Transfer& state, const Request& request);
    // Drives the added transfer until it ends; why it was stopped, none when it ended on its own.
    std::optional<Failure> perform(Transfer& state);
    void closeConnections();

    ClientConfiguration configuration_;
    platform::locks::CheckedMutex transferMutex_; // one transfer at a time; guards multi_ against teardown
    platform::locks::CheckedMutex wakeMutex_;     // guards multi_ for invalidate's wake-up
    void* multi_ = nullptr;    // CURLM*: the connection cache of this client
    // CURLSH*: the TLS sessions of this client's transfers, so a connection made again after one was
    // lost resumes its session instead of a whole handshake. Used by one transfer at a time.
    void* share_ = nullptr;
    std::atomic<bool> invalidated_{false};
};

inline constexpr const char* kUserAgent = "Quenlith";

// Whether `url` is one a Client fetches: an absolute https URL with a host and without a user name or
// password.
bool isFetchableURL(const std::string& url);

} // namespace quenlith::platform::http
