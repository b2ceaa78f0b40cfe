/*
 * Moves payloads over a stream socket as length-prefixed frames. A write builds header and payload
 * in one buffer and sends it without blocking, polling up to the deadline when the socket is full.
 * A read cuts the next frame from the reader's buffer and puts it to the peer check; when none is
 * whole it polls and receives more into the same buffer. Payload views point into that buffer, so
 * they must be used or copied before the next receive. Failures come back as values that tell a
 * departed peer, a passed deadline, a refusal and a socket error apart.
 */
#include "platform/xpc/framed_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quenlith::platform::xpc {
namespace {

using Clock = std::chrono::steady_clock;

// A receive on readiness asks for at least this much, so a burst of small frames takes one receive.
constexpr std::size_t kReceiveChunk = 4096;
// An empty buffer larger than this (once a large frame passed) is given back rather than kept.
constexpr std::size_t kKeptCapacity = 65536;

FrameIoError ioError(FrameIoError::Kind kind, int error, std::string message) {
    return FrameIoError{kind, error, std::nullopt, std::move(message)};
}

// Waits until `socket` is ready for `events` or the deadline passes; true when ready (an error or
// hang-up counts: the next call on the socket reports it).
bool waitReady(int socket, short events, Clock::time_point deadline) {
    // The time left is worked out anew each round, so an interrupted poll does not stretch the
    // deadline. A deadline already past answers false without asking the socket.
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would poll for 0 and spin
        // until the deadline. A wait beyond INT_MAX milliseconds is cut short and the loop goes
        // on.
        const long long milliseconds = std::min<long long>((left + 999'999) / 1'000'000, INT_MAX);
        pollfd entry{.fd = socket, .events = events, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(milliseconds));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true; // let the socket call say what is wrong
        }
    }
}

} // namespace

void putFrameHeader(std::span<std::uint8_t, kFrameHeaderBytes> header, std::uint32_t length) {
    // Least significant byte first, whatever the host's own order: 300 is written as 2c 01 00 00.
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
        header[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
}

std::expected<std::string, FrameError> frameBytes(std::string_view payload, const FrameRules& rules) {
    if (payload.size() > rules.maximumPayload) {
        return std::unexpected(FrameError{"frame of " + std::to_string(payload.size()) + " bytes exceeds the limit"});
    }
    if (payload.empty() && !rules.emptyAllowed) {
        return std::unexpected(FrameError{"empty frame"});
    }
    std::string frame(kFrameHeaderBytes + payload.size(), '\0');
    putFrameHeader(std::span<std::uint8_t, kFrameHeaderBytes>(reinterpret_cast<std::uint8_t*>(frame.data()),
                                                              kFrameHeaderBytes),
                   static_cast<std::uint32_t>(payload.size()));
    std::memcpy(frame.data() + kFrameHeaderBytes, payload.data(), payload.size());
    return frame;
}

std::expected<std::optional<std::size_t>, FrameError> frameLength(std::span<const std::uint8_t> buffered,
                                                                  const FrameRules& rules) {
    if (buffered.size() < kFrameHeaderBytes) {
        return std::optional<std::size_t>{};
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
        // Widened before the shift: a byte promoted to int and shifted by 24 could reach the sign
        // bit.
        length |= static_cast<std::uint32_t>(buffered[i]) << (8 * i);
    }
    if ((length == 0 && !rules.emptyAllowed) || length > rules.maximumPayload) {
        return std::unexpected(FrameError{"frame length " + std::to_string(length) + " refused"});
    }
    return std::optional<std::size_t>{length};
}

// ---- FrameReader -----------------------------------------------------------------------------------

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    // `bytes` must not lie in the reader's own buffer, as a view from nextView() does, because
    // prepare() may move or free what is there.
    const auto room = prepare(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(room.data(), bytes.data(), bytes.size());
    }
    commit(bytes.size());
}

std::span<std::uint8_t> FrameReader::prepare(std::size_t bytes) {
    // With nothing buffered the next bytes can start at the front without a move, and a large
    // buffer can be dropped without copying, unless this request needs one that large.
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (capacity_ > kKeptCapacity && bytes <= kKeptCapacity) {
            buffer_.reset();
            capacity_ = 0;
        }
    }
    if (capacity_ - end_ < bytes) {
        if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < bytes) {
            // Doubling stops at one frame of the largest size, but the request wins: with a full
            // buffer of 4096 and 10000 more asked for, the choice is between 14096 and 8192, and
            // 14096 is taken.
            const std::size_t capacity = std::max(end_ + bytes, std::min(capacity_ * 2, rules_.maximumPayload + kFrameHeaderBytes));
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (end_ > 0) {
                std::memcpy(grown.get(), buffer_.get(), end_);
            }
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
    }
    return std::span(buffer_.get() + end_, capacity_ - end_);
}

// Held to the room there is, so end_ cannot pass capacity_.
void FrameReader::commit(std::size_t bytes) { end_ += std::min(bytes, capacity_ - end_); }

std::size_t FrameReader::missing() const {
    const std::size_t available = end_ - begin_;
    if (available < kFrameHeaderBytes) {
        return kFrameHeaderBytes - available;
    }
    // With a header saying 100 and 30 bytes buffered, header included, the answer is 104 - 30 =
    // 74. A refused length answers 0 and is left for nextView() to report.
    const auto length = frameLength(std::span(buffer_.get() + begin_, available), rules_);
    if (!length || !*length) {
        return 0;
    }
    const std::size_t whole = kFrameHeaderBytes + **length;
    return whole > available ? whole - available : 0;
}

std::expected<std::optional<std::span<const std::uint8_t>>, FrameError> FrameReader::nextView() {
    const std::size_t available = end_ - begin_;
    const std::uint8_t* start = buffer_.get() + begin_;
    const auto length = frameLength(std::span(start, available), rules_);
    if (!length) {
        return std::unexpected(length.error());
    }
    if (!*length || available < kFrameHeaderBytes + **length) {
        return std::optional<std::span<const std::uint8_t>>{};
    }
    // Cutting a frame moves begin_ and leaves the bytes in place, which keeps the view readable
    // until prepare() reuses the space. A refused length returns earlier without moving it, so
    // later calls meet the same error.
    begin_ += kFrameHeaderBytes + **length;
    return std::optional<std::span<const std::uint8_t>>{std::span(start + kFrameHeaderBytes, **length)};
}

std::expected<std::optional<std::vector<std::uint8_t>>, FrameError> FrameReader::next() {
    auto view = nextView();
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    if (!*view) {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>((*view)->begin(), (*view)->end())};
}

// ---- FramePeerCheck --------------------------------------------------------------------------------

FramePeerCheck FramePeerCheck::forTrust(const PeerTrust& trust) {
    return FramePeerCheck{
        [&trust](int socket, std::span<std::uint8_t> buffer, int flags) { return trust.receive(socket, buffer, flags); },
        [&trust] { return trust.checkMessage(); },
    };
}

// ---- Sending ---------------------------------------------------------------------------------------

std::expected<void, FrameIoError> sendAll(int socket, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    // Counts what the socket has taken, as one send may take just a part. A failure can come after
    // some bytes went out, which leaves the stream in the middle of a frame.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT keeps even a blocking socket from waiting here, so waiting is left to
        // waitReady(), which knows the deadline. MSG_NOSIGNAL turns the signal for a departed peer
        // into the EPIPE handled below.
        const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(socket, POLLOUT, deadline)) {
                return std::unexpected(ioError(FrameIoError::Kind::timedOut, ETIMEDOUT, "the write's deadline passed"));
            }
            continue;
        }
        const int error = n == 0 ? EPIPE : errno;
        if (error == EPIPE || error == ECONNRESET) {
            return std::unexpected(ioError(FrameIoError::Kind::closed, error, "the peer has gone"));
        }
        return std::unexpected(ioError(FrameIoError::Kind::failed, error, std::strerror(error)));
    }
    return {};
}

// ---- FramedSocket ----------------------------------------------------------------------------------

FramedSocket::FramedSocket(int socket, FrameRules rules, FramePeerCheck peer)
    : socket_(socket), peer_(std::move(peer)), reader_(rules) {}

std::expected<std::size_t, FrameIoError> FramedSocket::receiveInto(std::size_t bytes, int flags) {
    // prepare() may offer more than was asked for; the cut makes a full receive equal `bytes`,
    // which receiveAvailable() compares against.
    const auto room = reader_.prepare(bytes).first(bytes);
    for (;;) {
        std::expected<std::size_t, ReceiveFailure> got;
        if (peer_.receive) {
            got = peer_.receive(socket_, room, flags);
        } else {
            const ssize_t n = ::recv(socket_, room.data(), room.size(), flags);
            got = n >= 0 ? std::expected<std::size_t, ReceiveFailure>(static_cast<std::size_t>(n))
                         : std::unexpected(ReceiveFailure{errno, std::nullopt});
        }
        if (got) {
            // receiveAvailable() asks for at least kReceiveChunk, so 0 bytes means the end of the
            // stream and not an empty request.
            if (*got == 0) {
                return std::unexpected(ioError(FrameIoError::Kind::closed, 0, "the peer closed the stream"));
            }
            reader_.commit(*got);
            return *got;
        }
        if (got.error().refusal) {
            return std::unexpected(FrameIoError{FrameIoError::Kind::refused, 0, got.error().refusal,
                                                got.error().refusal->detail});
        }
        const int error = got.error().error;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return std::size_t{0};
        }
        if (error == ECONNRESET) {
            return std::unexpected(ioError(FrameIoError::Kind::closed, error, "the peer closed the stream"));
        }
        return std::unexpected(ioError(FrameIoError::Kind::failed, error, std::strerror(error)));
    }
}

std::expected<std::size_t, FrameIoError> FramedSocket::receiveAvailable() {
    // With 74 bytes missing this asks for 4096; with 1 MiB missing it asks for the whole 1 MiB, so
    // a large frame needs fewer receives.
    const std::size_t room = std::max(kReceiveChunk, reader_.missing());
    auto got = receiveInto(room, MSG_DONTWAIT);
    mayHaveMore_ = got && *got == room;
    return got;
}

std::expected<std::optional<std::span<const std::uint8_t>>, FrameIoError> FramedSocket::nextFrame() {
    auto view = reader_.nextView();
    if (!view) {
        return std::unexpected(ioError(FrameIoError::Kind::refused, 0, view.error().message));
    }
    // The check runs once per whole frame, not while one is incomplete. nextView() has already cut
    // the frame, so a refused one is not offered again.
    if (*view && peer_.checkFrame) {
        if (auto checked = peer_.checkFrame(); !checked) {
            return std::unexpected(FrameIoError{FrameIoError::Kind::refused, 0, checked.error(), checked.error().detail});
        }
    }
    return *view;
}

std::expected<std::string, FrameIoError> FramedSocket::read(Clock::time_point deadline) {
    for (;;) {
        // Buffered frames come first, so one that arrived with an earlier read is returned without
        // polling, even when the deadline has passed.
        auto frame = nextFrame();
        if (!frame) {
            return std::unexpected(std::move(frame.error()));
        }
        if (*frame) {
            return std::string(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
        }
        // A reply is rarely there already: waiting first saves a receive that would find nothing.
        if (!waitReady(socket_, POLLIN, deadline)) {
            return std::unexpected(ioError(FrameIoError::Kind::timedOut, ETIMEDOUT, "the read's deadline passed"));
        }
        // 0 bytes is no failure: the loop looks again, under the same deadline.
        if (const auto got = receiveAvailable(); !got) {
            return std::unexpected(got.error());
        }
    }
}

std::expected<void, FrameIoError> FramedSocket::write(std::string_view payload, Clock::time_point deadline) {
    // The rules are the reader's, so both directions share one cap; a refused payload sends
    // nothing.
    auto frame = frameBytes(payload, reader_.rules());
    if (!frame) {
        return std::unexpected(ioError(FrameIoError::Kind::refused, 0, frame.error().message));
    }
    return sendAll(socket_, std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()), deadline);
}

} // namespace quenlith::platform::xpc
