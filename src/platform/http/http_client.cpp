/*
 * Fetches https URLs with libcurl and streams each body into the caller's sink, one transfer at a
 * time per client. The public call takes the transfer mutex, checks the request, sets up a fresh
 * easy handle and drives it on the shared multi handle, which keeps connections for later
 * requests. The callbacks run on that same thread, inside curl_multi_perform, and note in the
 * transfer's state why they stopped it; the notes are turned into a response or a failure at the
 * end. Cancelling may come from another thread: it sets a flag that the loop reads and wakes its
 * poll.
 */
#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

void initialiseOnce() {
    // The function-local static lets the first caller run the set-up while concurrent callers wait
    // for it; later calls find it done.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct PartFree {
    void operator()(char* part) const { curl_free(part); }
};

// The part of a parsed URL, or none when it is absent.
std::unique_ptr<char, PartFree> urlPart(CURLU* url, CURLUPart which) {
    char* part = nullptr;
    if (curl_url_get(url, which, &part, 0) != CURLUE_OK) {
        return nullptr;
    }
    return std::unique_ptr<char, PartFree>(part);
}

} // namespace

bool isFetchableURL(const std::string& text) {
    initialiseOnce();
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    const auto host = urlPart(url.get(), CURLUPART_HOST);
    return scheme && std::string_view(scheme.get()) == "https" && host && host.get()[0] != '\0' &&
           !urlPart(url.get(), CURLUPART_USER) && !urlPart(url.get(), CURLUPART_PASSWORD);
}

// The state the callbacks share with the transfer loop.
struct Client::Transfer {
    Sink* sink = nullptr;
    CURL* easy = nullptr;
    std::uint64_t maximum = 0;
    // Counts what the sink has taken. It never passes `maximum`, so the subtraction in onBody
    // cannot wrap.
    std::uint64_t received = 0;
    // This flag and the next two record why onBody returned 0. libcurl reports the same write
    // error for all three, so run needs them to tell the cases apart.
    bool exceeded = false;
    bool sinkFailed = false;
    bool headRefused = false;
    bool begun = false;
    ResponseHead head; // of the latest response; a redirect's headers are dropped at the next status line
    Clock::time_point lastActivity = Clock::now();
    // How the transfer ended, once libcurl said so.
    std::optional<CURLcode> finished;
    char errorText[CURL_ERROR_SIZE] = {};

    // Returning anything but the length given makes libcurl end the transfer. The sink is shown
    // the head once, at the first call, and can refuse it before any of the body is written.
    static size_t onBody(char* data, size_t size, size_t count, void* context) {
        auto* self = static_cast<Transfer*>(context);
        const std::uint64_t length = size * count;
        self->lastActivity = Clock::now();
        if (!self->begun) {
            self->begun = true;
            // noteHeader does not read the status out of the status line, so it is filled in here,
            // before the sink judges the head.
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &self->head.status);
            if (!self->sink->begin(self->head)) {
                self->headRefused = true;
                return 0;
            }
        }
        // With a maximum of 100 and 90 received, a piece of 25 bytes has room for 10: those are
        // written, `exceeded` is set and the transfer ends. A body of exactly 100 bytes passes.
        // With a maximum of 0 the first byte already exceeds.
        const std::uint64_t room = self->maximum - self->received;
        const std::uint64_t accepted = std::min(length, room);
        if (accepted > 0) {
            if (!self->sink->write(std::string_view(data, accepted))) {
                self->sinkFailed = true;
                return 0;
            }
            self->received += accepted;
        }
        if (accepted < length) {
            self->exceeded = true;
            return 0; // ends the transfer with a write error
        }
        return length;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* context) {
        auto* self = static_cast<Transfer*>(context);
        self->lastActivity = Clock::now();
        self->noteHeader(std::string_view(data, size * count));
        return size * count;
    }

    void noteHeader(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            head = ResponseHead{};
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        std::string name(line.substr(0, colon));
        // Header names are case-insensitive, so "ETag" and "etag" must compare equal. The lambda
        // takes unsigned char because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (name == "etag") {
            head.entityTag = std::string(value);
        } else if (name == "content-range" && value.starts_with("bytes ")) {
            value.remove_prefix(6);
            std::uint64_t first = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), first);
            if (error == std::errc() && end != value.data() && end < value.data() + value.size() && *end == '-') {
                head.rangeFirst = first;
            }
        }
    }
};

Client::Client(ClientConfiguration configuration) : configuration_(std::move(configuration)) {
    initialiseOnce();
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) {
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
    }
    multi_ = multi;
    CURLSH* share = curl_share_init();
    if (share != nullptr) {
        // Each request has a new easy handle, so TLS sessions are kept in the share for later ones
        // to resume. No lock callbacks are set: the transfers that use the share run one at a time
        // under transferMutex_.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    share_ = share;
}

// The order matters: invalidate stops a running transfer, the lock waits until it has left get,
// and the share is released only after the handles that used it.
Client::~Client() {
    invalidate();
    platform::locks::LockGuard transfer(transferMutex_);
    closeConnections();
    if (share_ != nullptr) {
        curl_share_cleanup(static_cast<CURLSH*>(share_));
    }
}

// The caller must hold transferMutex_, because perform uses multi_ without wakeMutex_. The second
// lock keeps the handle from being freed while invalidate is waking it. A repeated call finds null
// and does nothing.
void Client::closeConnections() {
    platform::locks::LockGuard wake(wakeMutex_);
    if (multi_ != nullptr) {
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
        multi_ = nullptr;
    }
}

void Client::invalidate() {
    // Set before the wake-up, so that the loop finds the flag when its poll returns.
    invalidated_.store(true);
    {
        // This scope must end before closeConnections below, which takes the same mutex.
        platform::locks::LockGuard wake(wakeMutex_);
        if (multi_ != nullptr) {
            curl_multi_wakeup(static_cast<CURLM*>(multi_));
        }
    }
    // Without a transfer in flight, the kept connections close now; otherwise the transfer closes
    // them when it ends.
    if (transferMutex_.try_lock()) {
        platform::locks::LockGuard transfer(transferMutex_, std::adopt_lock);
        closeConnections();
    }
}

std::expected<Response, Failure> Client::get(const Request& request, Sink& sink) {
    platform::locks::LockGuard transfer(transferMutex_);
    auto result = run(request, sink);
    if (invalidated_.load()) {
        closeConnections();
    }
    return result;
}

void Client::setTransferOptions(Transfer& state, const Request& request) {
    CURL* e = state.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // Without this a redirect could lead from https to another protocol, since isFetchableURL sees
    // just the first address.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (share_ != nullptr) {
        curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
    }
    if (configuration_.certificateAuthorities) {
        curl_easy_setopt(e, CURLOPT_CAINFO, configuration_.certificateAuthorities->c_str());
        // Clearing the default folder keeps its authorities from being accepted beside those in
        // the given file.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(configuration_.limits.connect.count()));
    // An answer that declares a body longer than accepted is refused before its body is read.
    if (request.maximumBytes > 0) {
        // The clamp keeps a limit above curl_off_t's range from turning negative in the cast. A
        // limit of 0 is not passed on, because libcurl reads it as no limit; onBody enforces it
        // instead, as it does for bodies of undeclared length.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                                           request.maximumBytes, std::numeric_limits<curl_off_t>::max())));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, state.errorText);
}

// Returns a failure when this loop gives up on the transfer, and no value when the transfer ended
// by itself, with its result in `state.finished`.
std::optional<Failure> Client::perform(Transfer& state) {
    auto* multi = static_cast<CURLM*>(multi_);
    const auto start = Clock::now();
    const auto deadline = start + configuration_.limits.request;
    state.lastActivity = start;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            return Failure{Failure::Kind::transport, "the transfer failed"};
        }
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == state.easy) {
                state.finished = message->data.result;
            }
        }
        // Tested before cancellation and the deadlines, so a transfer that completed in this round
        // counts as finished even if its time has just run out.
        if (state.finished || running == 0) {
            return std::nullopt;
        }
        if (invalidated_.load()) {
            return Failure{Failure::Kind::cancelled, "cancelled"};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Failure{Failure::Kind::requestTimeout, "timeout"};
        }
        // Both callbacks move lastActivity forward. Until the first header arrives nothing does,
        // so connecting and waiting for the answer count as idle time.
        const auto idleDeadline = state.lastActivity + configuration_.limits.idle;
        if (now >= idleDeadline) {
            return Failure{Failure::Kind::idleTimeout, "The request timed out."};
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, idleDeadline) - now);
        // The cast to milliseconds rounds down, so 0.4 ms left would give a wait of 0 and a busy
        // loop; the added one makes it 1. With 5 s left the wait is capped at 1000 ms.
        const int waitMs = static_cast<int>(std::clamp<long long>(wait.count() + 1, 1, 1000));
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
}

std::expected<Response, Failure> Client::run(const Request& request, Sink& sink) {
    if (invalidated_.load() || multi_ == nullptr) {
        return std::unexpected(Failure{Failure::Kind::cancelled, "cancelled"});
    }
    if (!isFetchableURL(request.url)) {
        return std::unexpected(Failure{Failure::Kind::invalidRequest, "unsupported URL"});
    }
    // Both ends are inclusive: 0 to 0 asks for one byte.
    if (request.range && request.range->last < request.range->first) {
        return std::unexpected(Failure{Failure::Kind::invalidRequest, "empty byte range"});
    }
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(Failure{Failure::Kind::transport, "cannot set up the transfer"});
    }
    auto* multi = static_cast<CURLM*>(multi_);
    Transfer state;
    state.sink = &sink;
    state.easy = easy.get();
    state.maximum = request.maximumBytes;
    const std::string range =
        request.range ? std::to_string(request.range->first) + "-" + std::to_string(request.range->last) : "";

    CURL* e = easy.get();
    setTransferOptions(state, request);
    // libcurl keeps a pointer to this list instead of copying it, so it has to live until the
    // transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    if (request.range) {
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
        if (request.ifRange) {
            // A line break in the validator would end the header and begin another one.
            if (request.ifRange->find_first_of("\r\n") != std::string::npos) {
                return std::unexpected(Failure{Failure::Kind::invalidRequest, "invalid If-Range validator"});
            }
            headers.reset(curl_slist_append(nullptr, ("If-Range: " + *request.ifRange).c_str()));
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        }
    }

    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        return std::unexpected(Failure{Failure::Kind::transport, "cannot start the transfer"});
    }
    const auto stopped = perform(state);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(multi, e);

    if (stopped) {
        return std::unexpected(*stopped);
    }
    // The callback's notes are examined before libcurl's code, which would otherwise turn a
    // refusal by the sink into a transport failure.
    if (state.headRefused) {
        return std::unexpected(Failure{Failure::Kind::refusedHead, "the response was not the one asked for"});
    }
    if (state.sinkFailed) {
        return std::unexpected(Failure{Failure::Kind::sinkFailed, "the response body could not be stored"});
    }
    // Too long a body is a response marked as such, not a failure; the sink already holds the
    // first `received` bytes.
    if (state.exceeded) {
        return Response{status, state.received, true};
    }
    const CURLcode code = state.finished.value_or(CURLE_OK);
    if (code == CURLE_FILESIZE_EXCEEDED) {
        return Response{status, state.received, true};
    }
    if (code != CURLE_OK) {
        return std::unexpected(
            Failure{Failure::Kind::transport,
                    state.errorText[0] != '\0' ? std::string(state.errorText) : curl_easy_strerror(code)});
    }
    // An HTTP error such as 404 also arrives here as a response, so callers must look at the
    // status.
    return Response{status, state.received, false};
}

} // namespace quenlith::platform::http
