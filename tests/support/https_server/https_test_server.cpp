/*
 * Runs an HTTPS server on the loopback address for tests, keeping a record of each request and of
 * how its reply ended. One acceptor thread queues connections, and worker threads take them one at
 * a time through handshake, reading, record(), answer(), send() and finish(). mutex_ guards the
 * handlers, folders, queue, connections and records, and it is released while a handler runs or
 * bytes travel, so a test can change or inspect the server meanwhile. stop() sets stopping_, wakes
 * the waiting threads and joins the acceptor before the workers; the destructor relies on it
 * before freeing what they use.
 */
#include "support/https_server/https_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quenlith::testing {
namespace {

// The limit is checked before each read, so `pending` can pass it by one read of up to 16 KiB
// before the connection is dropped.
constexpr std::size_t kMaximumHead = 64 * 1024;

void require(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("https test server: " + what);
    }
}

std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Compares whole segments between slashes: "a/../b" is caught, "a..b" is not. The loop runs while
// start <= size so that a last segment, even an empty one, is looked at too.
bool hasDotDot(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

// One accepted client. `pending` holds bytes received but not yet used, which may already include
// the start of the next request, so it must survive from one request to the next. The object stays
// in connections_ after the socket is closed.
struct HttpsTestServer::Connection {
    std::size_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    bool open = true; // under the server's mutex: fd may still be shut down by stop()
    std::string pending;

    // Up to 16 KiB more into `pending`; false when the connection ended.
    bool readMore() {
        char buffer[16384];
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // SSL_write takes its length as an int, so long input goes out in slices of at most 1 GiB.
    // Empty input succeeds without a call.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

// SIGPIPE is ignored for the whole process, so writing to a client that has gone gives an error
// instead of ending the test program. The acceptor thread starts last because it uses the listener
// and the eventfd at once.
HttpsTestServer::HttpsTestServer() {
    ::signal(SIGPIPE, SIG_IGN);
    certificates_ = TestCertificates::create();

    // mkdtemp replaces the X's in place, so it needs a writable string, and folder_ can take the
    // name only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlith-https-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
    folder_ = pattern;
    authorityFile_ = folder_ / "authority.pem";
    {
        std::ofstream out(authorityFile_, std::ios::binary);
        out << certificates_.authorityPem;
        require(static_cast<bool>(out), "cannot write the authority file");
    }

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    require(context != nullptr, "cannot make a TLS context");
    context_ = context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    BIO* certBio = BIO_new_mem_buf(certificates_.certificatePem.data(), static_cast<int>(certificates_.certificatePem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(certificates_.privateKeyPem.data(), static_cast<int>(certificates_.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(context, key) == 1;
    // The context keeps its own references to the certificate and key, so the local ones are
    // released here, before the check that may throw. Both functions accept null, which covers a
    // failed parse.
    X509_free(cert);
    EVP_PKEY_free(key);
    require(loaded, "cannot load the server certificate");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listener_ >= 0, "cannot make a socket");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers running side by side do not collide;
    // getsockname below reads back the one chosen.
    address.sin_port = 0;
    require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "cannot bind");
    require(::listen(listener_, 64) == 0, "cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The acceptor sleeps in poll, which a condition variable cannot wake; stop() writes to this
    // descriptor instead.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    require(wake_ >= 0, "cannot make an eventfd");
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Stopping comes first because workers create their sessions from context_ until they are joined.
// The folder is removed with an error code so that a failure does not throw out of the destructor.
HttpsTestServer::~HttpsTestServer() {
    stop();
    if (context_ != nullptr) {
        SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string HttpsTestServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsTestServer::url(std::string_view path) const { return origin() + std::string(path); }

void HttpsTestServer::serveFolder(std::string urlPrefix, std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folders_[std::move(urlPrefix)] = std::move(folder);
}

// The path is matched exactly and without the query. A second handler for the same path replaces
// the first, and a handler takes precedence over a served folder.
void HttpsTestServer::handle(std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::move(path)] = std::move(handler);
}

// A call already under way is not affected, since answer() works on its own copy of the handler.
void HttpsTestServer::removeHandler(const std::string& path) {
    std::lock_guard lock(mutex_);
    handlers_.erase(path);
}

std::size_t HttpsTestServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// The query is not part of the comparison: a request for "/a?x=1" counts for "/a".
std::size_t HttpsTestServer::requestCount(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

std::vector<HttpRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// An index that has not been recorded yet also answers pending, so a test may ask before the
// request arrives.
ReplyOutcome HttpsTestServer::outcome(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < outcomes_.size() ? outcomes_[index] : ReplyOutcome::pending;
}

// Counts accepted connections, including closed ones and those whose TLS handshake failed, because
// entries are not removed.
std::size_t HttpsTestServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// The order matters: the flag and wake-ups come first, then the acceptor is joined so that no
// further worker can be started, then the workers. The joins happen without the mutex, which the
// threads need in order to finish.
void HttpsTestServer::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // A call after a completed stop finds the acceptor already joined and has nothing left to
        // do.
        if (stopping_ && !acceptor_.joinable()) {
            return;
        }
        stopping_ = true;
        const std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) {
            // The acceptor also notices stopping_ at its next wake-up.
        }
        // A worker may be blocked reading from or writing to its client; shutting the socket down
        // makes that call return. The descriptor itself is left for the worker to close.
        for (const auto& connection : connections_) {
            if (connection->open) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    // stopped_ wakes workers pausing between pieces of a reply, and work_ wakes those waiting for
    // a connection.
    stopped_.notify_all();
    work_.notify_all();
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The descriptors are closed only now because the acceptor polls both until it has ended.
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
    if (wake_ >= 0) {
        ::close(wake_);
        wake_ = -1;
    }
}

void HttpsTestServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the listener, so a stop wins over a client that is waiting to be
        // accepted. The eventfd is not read, so it stays signalled.
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Replies go out as written: a short one would otherwise wait for the client's delayed ack.
        const int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        std::lock_guard lock(mutex_);
        // stop() may have gone through connections_ between the poll and this lock. A connection
        // added after that would miss its shutdown, so it is closed here instead.
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto connection = std::make_shared<Connection>();
        connection->id = connections_.size();
        connection->fd = fd;
        connections_.push_back(connection);
        queued_.push_back(connection);
        // A worker stays with its connection until that ends, so a new thread starts when the
        // queue outgrows the idle workers. With one idle worker, a first connection only notifies
        // it; if a second arrives before it wakes, 2 > 1 starts another thread, and neither client
        // waits for the other.
        if (queued_.size() > idleWorkers_) {
            threads_.emplace_back([this] { work(); });
        } else {
            work_.notify_one();
        }
    }
}

// The mutex is held throughout except during serve(), which locks it again itself. That keeps
// idleWorkers_ and queued_ consistent for the comparison in acceptLoop().
void HttpsTestServer::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        work_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        --idleWorkers_;
        // The wait ends with an empty queue only when stopping. Connections still queued at that
        // point are taken first, so that serve() closes their sockets.
        if (queued_.empty()) {
            return; // stopping
        }
        const auto connection = queued_.front();
        queued_.pop_front();
        lock.unlock();
        serve(connection);
        lock.lock();
    }
}

// Both lists grow under one lock, so an index means the same request in each. It is also written
// into the caller's request, where the handler can read it.
std::size_t HttpsTestServer::record(HttpRequest& request) {
    std::lock_guard lock(mutex_);
    request.index = requests_.size();
    requests_.push_back(request);
    outcomes_.push_back(ReplyOutcome::pending);
    return request.index;
}

void HttpsTestServer::finish(std::size_t index, ReplyOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_[index] = outcome;
}

// True when the full delay passed, false when the server is stopping, whether that began before or
// during the wait.
bool HttpsTestServer::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

// The handler is copied under the lock and called after its release, so a slow one does not hold
// up other connections and it may itself call methods such as requests() or handle().
HttpReply HttpsTestServer::answer(const HttpRequest& request) {
    Handler handler;
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = handlers_.find(request.path); found != handlers_.end()) {
            handler = found->second;
        } else {
            // The longest mounted prefix wins.
            for (const auto& [prefix, folder] : folders_) {
                // A later match overwrites an earlier one, so folders_ must be walked with longer
                // prefixes after shorter ones: for "/a/" and "/a/b/", the path "/a/b/c" has to end
                // with the second. A path equal to the prefix names no file and does not match.
                if (request.path.starts_with(prefix) && request.path.size() > prefix.size()) {
                    const std::string name = request.path.substr(prefix.size());
                    // A name with a ".." segment leaves an empty path, which is answered with 404
                    // below like a path that is not served.
                    file = hasDotDot(name) ? std::filesystem::path() : folder / name;
                }
            }
        }
    }
    if (handler) {
        return handler(request);
    }
    if (!file || file->empty()) {
        return HttpReply::text(404, "not found\n");
    }
    // Only served folders are limited to GET; a handler has already been called whatever the
    // method.
    if (request.method != "GET") {
        return HttpReply::text(405, "method not allowed\n");
    }
    return HttpReply::fromFile(*file, request);
}

ReplyOutcome HttpsTestServer::holdUntilClosed(Connection& connection) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return ReplyOutcome::stopped;
            }
        }
        pollfd fd{connection.fd, POLLIN | POLLRDHUP, 0};
        // The 20 ms limit brings the loop back to stopping_ while the client is silent. Bytes the
        // client sends are read and dropped; a read that fails ends the hold.
        const int ready = ::poll(&fd, 1, 20);
        if (ready > 0) {
            char byte[4096];
            if (SSL_read(connection.ssl, byte, sizeof byte) <= 0) {
                return ReplyOutcome::peerClosed;
            }
        }
    }
}

// Content-Length announces the full body size even when stallAfter or closeAfter will end it
// early, which is how a client comes to see a truncated body. A length set by the handler goes out
// unchanged, so it may differ from what is sent.
ReplyOutcome HttpsTestServer::send(Connection& connection, const HttpReply& reply) {
    const std::uint64_t size = reply.bodySize();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool lengthGiven = false;
    for (const auto& [name, value] : reply.headers) {
        lengthGiven = lengthGiven || lower(name) == "content-length";
        head += name + ": " + value + "\r\n";
    }
    if (!lengthGiven) {
        head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    head += "\r\n";
    if (!connection.write(head)) {
        return ReplyOutcome::peerClosed;
    }
    int fileFd = -1;
    if (reply.file) {
        fileFd = ::open(reply.file->file.c_str(), O_RDONLY | O_CLOEXEC);
        // The head has already gone out, so a file that cannot be opened can no longer change the
        // status; the connection is cut instead.
        if (fileFd < 0) {
            return ReplyOutcome::cut;
        }
    }
    // Closes the file on every return from the loop below; a reply without a file leaves fd at -1.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } closer{fileFd};
    // At least one byte, so that a pieceBytes of 0 still makes progress.
    std::vector<char> buffer(std::max<std::size_t>(reply.pieceBytes, 1));
    std::uint64_t sent = 0;
    for (;;) {
        // The limits are tested before completion, so one equal to the body size still applies:
        // the whole body goes out and the connection is then held or cut. A limit of 0 sends the
        // head alone. If both are reached together, the stall wins.
        if (reply.stallAfter && sent >= *reply.stallAfter) {
            return holdUntilClosed(connection);
        }
        if (reply.closeAfter && sent >= *reply.closeAfter) {
            return ReplyOutcome::cut;
        }
        if (sent >= size) {
            return ReplyOutcome::sent;
        }
        std::uint64_t piece = std::min<std::uint64_t>(buffer.size(), size - sent);
        // Shortens the piece to land exactly on a limit: with 1000 bytes, pieces of 400 and
        // stallAfter 500, it sends 400 and then 100. The subtraction cannot wrap, because a limit
        // already reached has returned above.
        for (const auto& limit : {reply.stallAfter, reply.closeAfter}) {
            if (limit) {
                piece = std::min(piece, *limit - sent);
            }
        }
        if (reply.pieceDelay.count() > 0 && !pause(reply.pieceDelay)) {
            return ReplyOutcome::stopped;
        }
        std::string_view bytes;
        if (reply.file) {
            // `sent` advances by what was actually read, so a short read is simply continued. A
            // file that has shrunk since the reply was built gives 0 and ends in a cut.
            const ssize_t n = ::pread(fileFd, buffer.data(), piece, static_cast<off_t>(reply.file->offset + sent));
            if (n <= 0) {
                return ReplyOutcome::cut;
            }
            bytes = std::string_view(buffer.data(), static_cast<std::size_t>(n));
        } else {
            bytes = std::string_view(reply.body).substr(sent, piece);
        }
        if (!connection.write(bytes)) {
            // stop() shuts sockets down as well, so a failed write alone does not show who ended
            // the connection; stopping_ decides.
            std::lock_guard lock(mutex_);
            return stopping_ ? ReplyOutcome::stopped : ReplyOutcome::peerClosed;
        }
        sent += bytes.size();
    }
}

// Serves requests on one connection until the client leaves, a request cannot be read, or a reply
// ends as anything but sent. A failed handshake goes straight to the clean-up at the end.
void HttpsTestServer::serve(const std::shared_ptr<Connection>& connection) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    connection->ssl = ssl;
    if (ssl != nullptr && SSL_set_fd(ssl, connection->fd) == 1 && SSL_accept(ssl) == 1) {
        for (;;) {
            std::size_t end;
            bool ok = true;
            // The search runs before any read, since `pending` may already hold the next request
            // in full.
            while ((end = connection->pending.find("\r\n\r\n")) == std::string::npos) {
                if (connection->pending.size() > kMaximumHead || !connection->readMore()) {
                    ok = false;
                    break;
                }
            }
            if (!ok) {
                break;
            }
            const std::string head = connection->pending.substr(0, end);
            connection->pending.erase(0, end + 4);
            HttpRequest request;
            request.connection = connection->id;
            std::size_t lineEnd = head.find("\r\n");
            const std::string first = head.substr(0, lineEnd);
            const auto space1 = first.find(' ');
            const auto space2 = first.find(' ', space1 == std::string::npos ? 0 : space1 + 1);
            if (space1 == std::string::npos || space2 == std::string::npos) {
                break;
            }
            // "GET /a?b=1 HTTP/1.1" gives the method "GET", the target "/a?b=1" and the path "/a".
            // The version is not looked at.
            request.method = first.substr(0, space1);
            request.target = first.substr(space1 + 1, space2 - space1 - 1);
            request.path = request.target.substr(0, request.target.find('?'));
            // The head was cut before its blank line, so the last header has no line end; npos
            // then ends the loop after that line is handled. Lines without a colon are skipped,
            // and a repeated name keeps its last value.
            while (lineEnd != std::string::npos) {
                const std::size_t start = lineEnd + 2;
                lineEnd = head.find("\r\n", start);
                const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    request.headers[lower(line.substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
                }
            }
            if (const auto length = request.header("content-length")) {
                const std::size_t bytes = std::strtoull(length->c_str(), nullptr, 10);
                while (connection->pending.size() < bytes && ok) {
                    ok = connection->readMore();
                }
                if (!ok) {
                    break;
                }
                request.body = connection->pending.substr(0, bytes);
                // Only the announced bytes are taken; what follows them belongs to the next
                // request.
                connection->pending.erase(0, bytes);
            }
            // Recorded before it is answered, so a test can see the request while its reply is
            // still delayed or stalled. A request whose body did not arrive in full is not
            // recorded.
            const std::size_t index = record(request);
            const HttpReply reply = answer(request);
            const ReplyOutcome outcome = send(*connection, reply);
            finish(index, outcome);
            // After an incomplete reply the client could not tell where the next one begins, so
            // the connection is not reused.
            if (outcome != ReplyOutcome::sent || lower(request.header("connection").value_or("")) == "close") {
                break;
            }
        }
    }
    {
        // Cleared under the mutex before the descriptor is closed; otherwise stop() could shut
        // down an unrelated socket that had been given the same number.
        std::lock_guard lock(mutex_);
        connection->open = false;
    }
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
    ::close(connection->fd);
}

} // namespace quenlith::testing
