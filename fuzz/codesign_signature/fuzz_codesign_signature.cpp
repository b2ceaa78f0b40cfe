// Signatures are read from bundles and executables on disk: any bytes either fail to decode or are
// exactly the canonical document of the signature they decode to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/signature_envelope.hpp"

namespace cs = quenlith::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto envelope = cs::parseSignatureEnvelope(bytes);
    if (!envelope) {
        return 0;
    }
    if (cs::signatureEnvelopeDocument(*envelope) != bytes) {
        std::abort();
    }
    // Nothing verifies without an anchor.
    if (cs::verifySignatureEnvelope(*envelope, {})) {
        std::abort();
    }
    return 0;
}
