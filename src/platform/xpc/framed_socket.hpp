#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/peer_trust.hpp"

namespace quenlith::platform::xpc {

// Every framed socket of the product carries the same frames: a 4-byte little-endian length, then that
// many bytes. What a protocol chooses is its size cap and whether a frame may be empty. This is the
// only place that writes or reads that length: the transport, the supervisor's control socket, the
// agent's control socket and the browser socket all go through it.
inline constexpr std::size_t kFrameHeaderBytes = 4;

struct FrameRules {
    std::size_t maximumPayload = 0;
    bool emptyAllowed = false;
    friend bool operator==(const FrameRules&, const FrameRules&) = default;
};

// The transport's rules: at most 2 MiB of CBOR after the length, never an empty frame.
inline constexpr FrameRules kTransportFrameRules{2 * 1024 * 1024, false};

struct FrameError {
    std::string message;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Writes the length header of a `length`-byte payload at `header`.
void putFrameHeader(std::span<std::uint8_t, kFrameHeaderBytes> header, std::uint32_t length);
// The whole frame in one buffer (so a socket gets it by one write); refused over the cap, or empty
// where the rules do not allow it.
std::expected<std::string, FrameError> frameBytes(std::string_view payload, const FrameRules& rules);
// The payload length of the frame at the start of `buffered`: no value while its header is
// incomplete; an error, decided on the header alone, for a length the rules refuse.
std::expected<std::optional<std::size_t>, FrameError> frameLength(std::span<const std::uint8_t> buffered,
                                                                  const FrameRules& rules);

// Cuts a byte stream into frames. A refused length is refused as soon as its four bytes arrive, before
// any payload is buffered. The buffer grows to the frame it holds and is never zero-filled.
class FrameReader {
public:
    FrameReader() : FrameReader(kTransportFrameRules) {}
    explicit FrameReader(FrameRules rules) : rules_(rules) {}

    const FrameRules& rules() const { return rules_; }
    void append(std::span<const std::uint8_t> bytes);
    // Room for at least `bytes` more at the end of the buffer, for reading straight into it; commit()
    // then keeps the `bytes` that were written there.
    std::span<std::uint8_t> prepare(std::size_t bytes);
    void commit(std::size_t bytes);
    // How much to read next to complete the frame in progress: its missing bytes (the header's while
    // that is incomplete), never past it.
    std::size_t missing() const;
    // The next complete payload; no value while incomplete; an error for a refused length (the stream
    // cannot be read further).
    std::expected<std::optional<std::vector<std::uint8_t>>, FrameError> next();
    // The same without copying: the payload stays valid until the reader is next changed.
    std::expected<std::optional<std::span<const std::uint8_t>>, FrameError> nextView();
    std::size_t buffered() const { return end_ - begin_; }

private:
    FrameRules rules_;
    std::unique_ptr<std::uint8_t[]> buffer_; // bytes [begin_, end_) are buffered; up to capacity_ is room
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// How a framed socket takes its peer's bytes, and what each whole frame must still pass: through the
// transport's peer trust where the socket has one (forTrust), else plain receives and no check.
struct FramePeerCheck {
    std::function<std::expected<std::size_t, ReceiveFailure>(int socket, std::span<std::uint8_t> buffer, int flags)>
        receive;
    std::function<std::expected<void, PeerTrustError>()> checkFrame;
    // Every chunk through `trust` (another writer's bytes are a refusal); after each whole frame its
    // message checks (still alive, same image, untraced). `trust` must outlive the check.
    static FramePeerCheck forTrust(const PeerTrust& trust);
};

// Why a framed read or write did not complete.
struct FrameIoError {
    enum class Kind {
        closed,   // the peer closed the stream (or, writing, is gone)
        timedOut, // the deadline came first
        refused,  // a length the rules refuse, or bytes or a peer the peer check refuses (`refusal`)
        failed,   // the socket failed (`error`)
    };
    Kind kind = Kind::failed;
    int error = 0;
    std::optional<PeerTrustError> refusal;
    std::string message;
    friend bool operator==(const FrameIoError&, const FrameIoError&) = default;
};

// Writes all of `bytes` before `deadline` (a write that cannot finish by then fails); never raises
// SIGPIPE and never leaves the socket blocking a thread past the deadline.
std::expected<void, FrameIoError> sendAll(int socket, std::span<const std::uint8_t> bytes,
                                          std::chrono::steady_clock::time_point deadline);

// One connected stream socket of frames. The blocking calls take a deadline each. The socket stays the
// caller's; it may be blocking or not.
class FramedSocket {
public:
    using Clock = std::chrono::steady_clock;

    FramedSocket(int socket, FrameRules rules, FramePeerCheck peer = {});

    int descriptor() const { return socket_; }

    // One frame, waiting until `deadline`. Bytes of later frames that arrived with it stay buffered
    // for the next read (buffered() tells), so a caller that also waits for the socket's readiness
    // looks at those first.
    std::expected<std::string, FrameIoError> read(Clock::time_point deadline);
    // The frame (header and payload) by one write, before `deadline`.
    std::expected<void, FrameIoError> write(std::string_view payload, Clock::time_point deadline);

    // For a socket served on readiness: one receive of what is there, without waiting (sized to the
    // frame in progress, at least a small chunk, so several small frames arrive by one receive).
    // Answers the bytes received; 0 when nothing was there; `closed` at the stream's end.
    std::expected<std::size_t, FrameIoError> receiveAvailable();
    // Whether the last receiveAvailable filled all the room it asked for, so more may be waiting. When
    // it did not, the socket had nothing more then: a caller whose readiness watch is armed again
    // leaves the next bytes to it rather than trying a receive that would find nothing.
    bool mayHaveMore() const { return mayHaveMore_; }
    // The next whole frame already received, once the peer check passes it; no value while incomplete.
    // The payload stays valid until the socket is next read.
    std::expected<std::optional<std::span<const std::uint8_t>>, FrameIoError> nextFrame();
    std::size_t buffered() const { return reader_.buffered(); }

private:
    std::expected<std::size_t, FrameIoError> receiveInto(std::size_t bytes, int flags);

    int socket_;
    FramePeerCheck peer_;
    FrameReader reader_;
    bool mayHaveMore_ = false;
};

} // namespace quenlith::platform::xpc
