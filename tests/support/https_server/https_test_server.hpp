#pragma once

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/https_server/http_request.hpp"
#include "support/https_server/test_certificates.hpp"

namespace quenlith::testing {

// An HTTPS/1.1 server on 127.0.0.1 (a free port) for one test. Its certificate comes from a
// certificate authority made when it starts; the authority's PEM file is what a client under test
// trusts (another server's authority makes its certificate untrusted). It keeps connections open
// between requests, records every request with how its answer ended, and answers from per-path
// handlers first, then from folders mounted under URL prefixes, else 404.
//
// Handlers run on the connection's own thread, one thread per connection, so a handler may block
// (for example until the test releases it). A reply's misbehaviour fields (see HttpReply) make the
// server trickle, stall or cut an answer. Writing to a closed connection never raises SIGPIPE: the
// server ignores that signal in the whole process.
class HttpsTestServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpsTestServer();
    ~HttpsTestServer(); // stop()
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string origin() const;
    // The origin followed by `path` (which starts with "/").
    std::string url(std::string_view path) const;
    // The PEM file of the server's certificate authority (in a temporary folder of the server's own).
    const std::filesystem::path& authorityFile() const { return authorityFile_; }
    const TestCertificates& certificates() const { return certificates_; }

    // GET <prefix><name> answers the file <folder>/<name> (ranges as HttpReply::fromFile). The prefix
    // starts and ends with "/"; a name with a ".." component answers 404.
    void serveFolder(std::string urlPrefix, std::filesystem::path folder);
    // Requests of exactly this path (the target without its query) go to `handler`, any method.
    // Replaces an earlier handler of the path.
    void handle(std::string path, Handler handler);
    void removeHandler(const std::string& path);

    // Requests so far (all, or those of one path), in the order they arrived.
    std::size_t requestCount() const;
    std::size_t requestCount(std::string_view path) const;
    std::vector<HttpRequest> requests() const;
    // How the answer to request `index` ended (pending while it is being sent).
    ReplyOutcome outcome(std::size_t index) const;
    std::size_t connectionCount() const;

    // Closes every connection, ends every thread and stops listening. Idempotent.
    void stop();

private:
    struct Connection;
    void acceptLoop();
    // A worker: serves accepted connections one after the other until the server stops.
    void work();
    void serve(const std::shared_ptr<Connection>& connection);
    HttpReply answer(const HttpRequest& request);
    ReplyOutcome send(Connection& connection, const HttpReply& reply);
    ReplyOutcome holdUntilClosed(Connection& connection);
    bool pause(std::chrono::milliseconds delay);
    std::size_t record(HttpRequest& request);
    void finish(std::size_t index, ReplyOutcome outcome);

    TestCertificates certificates_;
    std::filesystem::path folder_;
    std::filesystem::path authorityFile_;
    void* context_ = nullptr; // SSL_CTX*
    int listener_ = -1;
    int wake_ = -1; // eventfd
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::map<std::string, std::filesystem::path, std::less<>> folders_;
    std::vector<HttpRequest> requests_;
    std::vector<ReplyOutcome> outcomes_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    // Accepted connections no worker has taken yet, and the workers waiting for one: a connection
    // goes to a waiting worker, as a web server's running workers take it, and only when none waits
    // is another started (a thread started under load waits for the processor longer than the others).
    std::deque<std::shared_ptr<Connection>> queued_;
    std::size_t idleWorkers_ = 0;
    std::condition_variable work_;
};

} // namespace quenlith::testing
