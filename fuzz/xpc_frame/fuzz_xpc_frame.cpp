// Frames and envelopes as a connection reads them from a peer: the byte stream is cut into frames,
// each payload decoded into an envelope, an error envelope's value read, and the value checked against
// an interface. Nothing may crash, and a frame the reader accepts never exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/xpc/frame.hpp"
#include "platform/xpc/interface_description.hpp"

namespace x = quenlith::platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const x::InterfaceDescription& interface = *new x::InterfaceDescription(
        "_TtP20com_quenlith_policyd18PolicyBootstrapXPC_",
        {{"negotiate:withReply:", x::ArgumentDescription::object("_TtC20com_quenlith_policyd19PolicyClientHelloV1"),
          x::ArgumentDescription::object("_TtC20com_quenlith_policyd20PolicyServiceHelloV1", true)},
         {"prepareForProductMaintenance:withReply:", x::ArgumentDescription::text(),
          x::ArgumentDescription::boolean()}});

    // The input as a stream, fed in two pieces to exercise reassembly.
    x::FrameReader reader;
    const std::size_t half = size / 2;
    reader.append(std::span(data, half));
    reader.append(std::span(data + half, size - half));
    for (int frames = 0; frames < 64; ++frames) {
        auto payload = reader.next();
        if (!payload || !*payload) {
            break;
        }
        if ((*payload)->size() > x::kMaximumFramePayload) {
            std::abort();
        }
        auto envelope = x::decodeEnvelope(**payload);
        if (!envelope) {
            continue;
        }
        if (envelope->kind == x::Envelope::Kind::error) {
            (void)x::readErrorValue(envelope->value);
        }
        if (const auto* method = interface.method(envelope->selector)) {
            (void)method->request.admits(envelope->value);
            (void)method->reply.admits(envelope->value);
        }
        // What decodes encodes again, within the limit it came in.
        if (!x::encodeFrame(*envelope)) {
            std::abort();
        }
    }
    // The input as one payload.
    (void)x::decodeEnvelope(std::span(data, size));
    return 0;
}
