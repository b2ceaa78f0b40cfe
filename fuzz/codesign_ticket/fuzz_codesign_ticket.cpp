// Notarisation tickets are read from bundles on disk: any bytes either fail to decode or are exactly
// the canonical document of the ticket they decode to, and none vouches for code without an anchor.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/notarisation_ticket.hpp"

namespace cs = quenlith::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto ticket = cs::parseNotarisationTicket(bytes);
    if (!ticket) {
        return 0;
    }
    if (cs::notarisationTicketDocument(*ticket) != bytes) {
        std::abort();
    }
    cs::CodeInformation code;
    code.format = cs::CodeFormat::bundle;
    code.cdhash = ticket->cdhash;
    code.teamIdentifier = ticket->teamIdentifier;
    if (cs::checkNotarisationTicket(bytes, code, {})) {
        std::abort();
    }
    return 0;
}
