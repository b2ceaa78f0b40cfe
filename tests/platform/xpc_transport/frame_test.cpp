/*
 * Exercises the frame codec in both directions: envelopes become a four-byte little-endian length
 * plus a CBOR payload, and that payload is decoded back. Whole frames go through encodeFrame and
 * decodeEnvelope, while FrameReader gets raw bytes by append and hands out payloads by next.
 * Malformed envelopes are built as plain maps, past the encoder, to reach the decoder's refusals.
 */
#include <gtest/gtest.h>

#include "platform/xpc/frame.hpp"

namespace x = quenlith::platform::xpc;

namespace {

std::vector<std::uint8_t> cbor(const x::ArchiveValue& value) { return x::ArchiveValue::to_cbor(value); }

// Only the kind is fixed as text; the other fields take any value, so a test can put a wrong type
// in one place and keep the rest valid.
x::ArchiveValue envelopeMap(const std::string& kind, x::ArchiveValue id, x::ArchiveValue selector, x::ArchiveValue value) {
    x::ArchiveValue map = x::ArchiveValue::object();
    map["kind"] = kind;
    map["id"] = std::move(id);
    map["selector"] = std::move(selector);
    map["value"] = std::move(value);
    return map;
}

// A blob value whose call envelope is exactly `payload` bytes of CBOR.
x::Envelope callOfPayloadSize(std::size_t payload) {
    x::Envelope envelope{x::Envelope::Kind::call, 1, "size:withReply:", x::ArchiveValue::binary({})};
    // Measured with an empty blob, less the four bytes of frame length. The result holds only if
    // the final blob reaches 65 536 bytes; a payload smaller than the overhead plus 4 would wrap
    // around.
    const std::size_t overhead = x::encodeFrame(envelope)->size() - 4;
    // A byte string's length prefix grows from 1 to 5 bytes once it holds 65 536 bytes or more.
    envelope.value = x::ArchiveValue::binary(std::vector<std::uint8_t>(payload - overhead - 4));
    return envelope;
}

} // namespace

TEST(Frame, EnvelopesRoundTripWithALittleEndianLength) {
    for (const x::Envelope& envelope : {
             x::Envelope{x::Envelope::Kind::call, 1, "echo:withReply:", "hello"},
             x::Envelope{x::Envelope::Kind::reply, (1ULL << 63) - 1, "", nullptr},
             x::Envelope{x::Envelope::Kind::error, 7, "echo:withReply:", x::errorValue(4101, "undecodable")},
         }) {
        const auto frame = x::encodeFrame(envelope);
        ASSERT_TRUE(frame.has_value());
        // The top byte is widened before its shift, since shifting it by 24 as an int could
        // overflow. Bytes 2c 01 00 00 give 44 + 256 = 300.
        const std::size_t length = (*frame)[0] | ((*frame)[1] << 8) | ((*frame)[2] << 16) |
                                   (static_cast<std::size_t>((*frame)[3]) << 24);
        EXPECT_EQ(length, frame->size() - 4);
        EXPECT_EQ(x::decodeEnvelope(std::span(*frame).subspan(4)), envelope);
    }
    EXPECT_EQ(x::readErrorValue(x::errorValue(4101, "m")), (std::pair<int, std::string>{4101, "m"}));
    EXPECT_FALSE(x::readErrorValue("text").has_value());
}

TEST(Frame, TwoMebibytesPassAndOneByteMoreIsRefused) {
    const auto exact = x::encodeFrame(callOfPayloadSize(x::kMaximumFramePayload));
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), x::kMaximumFramePayload + 4);
    EXPECT_FALSE(x::encodeFrame(callOfPayloadSize(x::kMaximumFramePayload + 1)).has_value());

    x::FrameReader reader;
    reader.append(*exact);
    auto payload = reader.next();
    // Two layers: the outer result fails on a refused length, the inner one is empty while a frame
    // is incomplete.
    ASSERT_TRUE(payload && *payload);
    EXPECT_EQ((*payload)->size(), x::kMaximumFramePayload);

    // One byte more is refused as soon as the length arrives, before any payload is kept.
    const std::uint32_t over = x::kMaximumFramePayload + 1;
    // With a cap of 2 097 152 the length is 2 097 153, sent as 01 00 20 00.
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(over), static_cast<std::uint8_t>(over >> 8),
                                    static_cast<std::uint8_t>(over >> 16), static_cast<std::uint8_t>(over >> 24)};
    x::FrameReader refusing;
    refusing.append(header);
    EXPECT_FALSE(refusing.next().has_value());
    x::FrameReader empty;
    empty.append(std::vector<std::uint8_t>{0, 0, 0, 0});
    EXPECT_FALSE(empty.next().has_value());
}

TEST(Frame, ReaderReassemblesFramesFromAnySplit) {
    std::vector<std::uint8_t> stream;
    for (int i = 1; i <= 3; ++i) {
        const auto frame = x::encodeFrame(x::Envelope{x::Envelope::Kind::call, static_cast<std::uint64_t>(i), "s", i});
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    // Pieces of 1 and 3 bytes split the length itself, 5 cuts just past it, and 1000 delivers all
    // three frames in one append.
    for (std::size_t chunk : {1u, 3u, 5u, 1000u}) {
        x::FrameReader reader;
        std::vector<std::uint64_t> ids;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.append(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
            // One append can complete several frames, so the reader is drained until it has no
            // whole frame left.
            for (auto next = reader.next(); next && *next; next = reader.next()) {
                ids.push_back(x::decodeEnvelope(**next)->id);
            }
        }
        EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3})) << chunk;
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(Frame, MalformedEnvelopesAreRefused) {
    // Each map below breaks a single rule: not an object, a key too many or too few, an unknown
    // kind, a negative or textual id, a numeric selector, a fractional value.
    x::ArchiveValue extra = envelopeMap("call", 1, "s", 1);
    extra["more"] = 1;
    x::ArchiveValue missing = envelopeMap("call", 1, "s", 1);
    missing.erase("value");
    for (const x::ArchiveValue& map : {
             x::ArchiveValue(x::ArchiveValue::array({1, 2})),
             extra,
             missing,
             envelopeMap("notify", 1, "s", 1),
             envelopeMap("call", -1, "s", 1),
             envelopeMap("call", "1", "s", 1),
             envelopeMap("call", 1, 5, 1),
             envelopeMap("call", 1, "s", 1.5),
         }) {
        EXPECT_FALSE(x::decodeEnvelope(cbor(map)).has_value()) << map.dump();
    }
    // The unaltered map decodes, so the refusals above come from the one change in each.
    EXPECT_TRUE(x::decodeEnvelope(cbor(envelopeMap("call", 1, "s", 1))).has_value());
    const std::vector<std::uint8_t> garbage{0xff, 0x00, 0x12};
    EXPECT_FALSE(x::decodeEnvelope(garbage).has_value());
    auto frame = *x::encodeFrame(x::Envelope{x::Envelope::Kind::call, 1, "s", "v"});
    frame.push_back(0x00); // trailing byte after the envelope
    EXPECT_FALSE(x::decodeEnvelope(std::span(frame).subspan(4)).has_value());
}
